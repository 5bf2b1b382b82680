#pragma once
// Hand-built ID3v2 tags for tests: frames of versions 2.3 and 2.4, compressed with the real
// zlib, to put in front of a real MP3. The builders follow the tag format byte by byte, so a
// test states exactly what a hostile or unusual writer would have stored.

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dovrel::test {

inline std::string big_endian32(std::uint32_t v) {
    std::string s;
    for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

inline std::string syncsafe32(std::uint32_t v) {
    if (v >= (1u << 28)) throw std::invalid_argument("no syncsafe number");
    std::string s;
    for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (7 * i)) & 0x7F);
    return s;
}

// A frame of version 2.3 or 2.4 with format flags `format` (the second flag byte), its size
// written as that version writes sizes.
inline std::string id3_frame(int version, std::string_view id, unsigned format,
                             std::string_view data) {
    const auto size = static_cast<std::uint32_t>(data.size());
    return std::string(id) + (version == 4 ? syncsafe32(size) : big_endian32(size)) + '\0' +
           static_cast<char>(format) + std::string(data);
}

// A tag header of version 2.`version` with tag flags `flags` around `body` (the frames, and
// the extended header when the flags say there is one).
inline std::string id3_tag(int version, unsigned flags, std::string_view body) {
    return std::string("ID3") + static_cast<char>(version) + '\0' + static_cast<char>(flags) +
           syncsafe32(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// The fields of a user-text frame in UTF-8 (encoding 3): description, NUL, text.
inline std::string user_text_fields(std::string_view description, std::string_view text) {
    return '\x03' + std::string(description) + '\0' + std::string(text);
}

inline std::string score_fields(std::string_view text) {
    return user_text_fields("dovrel-score", text);
}

// Unsynchronisation as a writer may do it: a 00 after every FF.
inline std::string unsynchronised(std::string_view s) {
    std::string out;
    for (char c : s) {
        out += c;
        if (static_cast<unsigned char>(c) == 0xFF) out += '\0';
    }
    return out;
}

// The zlib stream of `bytes`.
inline std::string zlib_of(std::string_view bytes) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(size, '\0');
    if (compress(reinterpret_cast<Bytef*>(out.data()), &size,
                 reinterpret_cast<const Bytef*>(bytes.data()),
                 static_cast<uLong>(bytes.size())) != Z_OK)
        throw std::runtime_error("compress failed");
    out.resize(size);
    return out;
}

// A valid zlib stream that inflates to `mib` MiB of zero bytes, about a thousandth of that
// stored, made without ever holding the inflated bytes: one MiB deflated with a full flush
// (which leaves the stream byte-aligned and independent of what came before) is repeated, and
// the checksum of the whole is put at the end.
inline std::string zlib_of_zeros(unsigned mib) {
    const std::string zeros(1u << 20, '\0');
    z_stream z{};
    if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit failed");
    auto run = [&](int flush, std::size_t in_size) {
        std::string out(1u << 16, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(in_size);
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, flush);
        if (z.avail_in != 0 || z.avail_out == 0) throw std::runtime_error("deflate fell short");
        out.resize(out.size() - z.avail_out);
        return out;
    };
    std::string stream = run(Z_FULL_FLUSH, zeros.size());  // the two-byte header and one MiB
    const std::string next_mib = run(Z_FULL_FLUSH, zeros.size());
    std::string end = run(Z_FINISH, 0);
    deflateEnd(&z);
    for (unsigned i = 1; i < mib; ++i) stream += next_mib;
    const uLong one = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(zeros.data()),
                              static_cast<uInt>(zeros.size()));
    uLong sum = one;
    for (unsigned i = 1; i < mib; ++i) sum = adler32_combine(sum, one, zeros.size());
    end.resize(end.size() - 4);
    return stream + end + big_endian32(static_cast<std::uint32_t>(sum));
}

// A compressed frame: version 2.3 sets its compression flag and states the inflated size in
// four plain bytes; version 2.4 sets compression and the data length indicator, whose four
// bytes are syncsafe. `stated` is what the frame says, `zlib` what it holds.
inline std::string compressed_frame(int version, std::string_view id, std::uint32_t stated,
                                    std::string_view zlib) {
    const std::string size = version == 4 ? syncsafe32(stated) : big_endian32(stated);
    return id3_frame(version, id, version == 4 ? 0x09 : 0x80, size + std::string(zlib));
}

// `mp3` with its own ID3v2 tag (if any) replaced by `tag`.
inline std::string with_tag(std::string_view mp3, std::string_view tag) {
    std::size_t audio = 0;
    if (mp3.size() >= 10 && mp3.substr(0, 3) == "ID3") {
        std::size_t size = 0;
        for (std::size_t i = 6; i < 10; ++i) size = (size << 7) | (mp3[i] & 0x7F);
        audio = 10 + size + ((mp3[5] & 0x10) ? 10 : 0);
    }
    return std::string(tag) + std::string(mp3.substr(audio));
}

}  // namespace dovrel::test
