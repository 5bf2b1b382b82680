#include "output/plain_tag.hpp"

#include <zlib.h>

#include <array>
#include <cstdint>

#include "common/error.hpp"
#include "output/tags.hpp"
#include "score/text_file.hpp"

namespace dovrel {

namespace {

unsigned byte_at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]);
}

std::uint32_t big_endian(std::string_view s, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | byte_at(s, at + static_cast<std::size_t>(i));
    return v;
}

// Four bytes of seven bits each. Some writers put a plain 32-bit number where a syncsafe one
// belongs; a byte with its top bit set tells, and the number is then read as plain, as the tag
// library reads it.
std::uint32_t syncsafe_or_plain(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        if (byte_at(s, i) & 0x80) return big_endian(s, at, 4);
        v = (v << 7) | byte_at(s, i);
    }
    return v;
}

void append_big_endian(std::string& out, std::uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void append_syncsafe(std::string& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (7 * i)) & 0x7F);
}

// Undoes unsynchronisation: every FF 00 pair was an FF alone.
std::string resynchronised(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        if (byte_at(s, i) == 0xFF && i + 1 < s.size() && s[i + 1] == '\0') ++i;
    }
    return out;
}

enum class Inflated { Whole, Damaged, PastCap };

// Inflates the zlib stream `in` into `out`, stopping before `out` would pass `cap` bytes, so
// no stream costs more than `cap` bytes of memory and the work to make them. A stream cut short
// gives what it holds, as the tag library reads it.
Inflated inflate_at_most(std::string_view in, std::size_t cap, std::string& out) {
    struct Stream {
        z_stream z{};
        bool ready = inflateInit(&z) == Z_OK;
        ~Stream() {
            if (ready) inflateEnd(&z);
        }
    } s;
    if (!s.ready) return Inflated::Damaged;
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.z.avail_in = static_cast<uInt>(in.size());  // a tag is far smaller than 4 GiB
    std::array<char, 1 << 16> buffer;
    for (;;) {
        s.z.next_out = reinterpret_cast<Bytef*>(buffer.data());
        s.z.avail_out = static_cast<uInt>(buffer.size());
        const int result = inflate(&s.z, Z_NO_FLUSH);
        const std::size_t got = buffer.size() - s.z.avail_out;
        if (got > cap - out.size()) return Inflated::PastCap;
        out.append(buffer.data(), got);
        if (result == Z_STREAM_END || result == Z_BUF_ERROR) return Inflated::Whole;
        if (result != Z_OK) return Inflated::Damaged;
        if (s.z.avail_in == 0 && s.z.avail_out != 0) return Inflated::Whole;  // cut short
    }
}

bool is_frame_id(std::string_view id) {
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// A user-text frame described as "dovrel-score" in UTF-8 (encoding 3) holds valid UTF-8; the
// tag library would turn bad bytes into an empty or cut text without a word.
void check_score_text(std::string_view id, std::string_view data, const std::string& name) {
    if ((id != "TXXX" && id != "TXX") || data.empty() || data[0] != '\x03') return;
    const std::size_t end = data.find('\0', 1);
    if (end == std::string_view::npos || data.substr(1, end - 1) != SCORE_TAG_DESCRIPTION) return;
    const std::string_view text = data.substr(end + 1);
    const std::size_t bad = find_invalid_utf8(text);
    if (bad != text.size()) {
        throw Error(ErrorKind::InvalidValue,
                    "The song " + name +
                        " holds a score that is not valid UTF-8 text (invalid byte at offset " +
                        std::to_string(bad) + " of the score)");
    }
}

std::string too_large(const std::string& name) {
    return "The tag of " + name + " is larger than any score Dovrel reads";
}

}  // namespace

std::size_t id3v2_tag_size(std::string_view head) {
    if (head.size() < 10 || head.substr(0, 3) != "ID3") return 0;
    const unsigned version = byte_at(head, 3);
    if (version < 2 || version > 4) return 0;
    std::size_t size = 0;
    for (std::size_t i = 6; i < 10; ++i) {
        if (byte_at(head, i) & 0x80) return 0;
        size = (size << 7) | byte_at(head, i);
    }
    const bool footer = version == 4 && (byte_at(head, 5) & 0x10);
    return 10 + size + (footer ? 10 : 0);
}

std::string plain_id3v2_tag(std::string_view tag, const std::string& name) {
    const std::size_t tag_size = id3v2_tag_size(tag);
    if (tag_size == 0) return {};
    const unsigned version = byte_at(tag, 3);
    const unsigned tag_flags = byte_at(tag, 5);
    const bool footer = version == 4 && (tag_flags & 0x10);
    const std::string_view stored = tag.substr(10, tag_size - (footer ? 20 : 10));
    const bool whole_tag_unsynchronised = (tag_flags & 0x80) != 0;
    // Versions 2.2 and 2.3 unsynchronise the whole tag, version 2.4 each frame.
    const std::string resync =
        version < 4 && whole_tag_unsynchronised ? resynchronised(stored) : "";
    const std::string_view body = version < 4 && whole_tag_unsynchronised ? resync : stored;

    // The header goes in front at the end, once the size of the frames is known.
    std::string out(10, '\0');
    std::size_t pos = 0;
    // Version 2.2 marks a compressed tag this way, with no scheme to read it by: nothing to read.
    if (version == 2 && (tag_flags & 0x40)) pos = body.size();
    if (version > 2 && (tag_flags & 0x40) && body.size() >= 4) {
        // The extended header's size counts itself in version 2.4, not in 2.3.
        pos = version == 4 ? syncsafe_or_plain(body, 0) : std::size_t{big_endian(body, 0, 4)} + 4;
    }

    const std::size_t id_size = version == 2 ? 3 : 4;
    const std::size_t header_size = version == 2 ? 6 : 10;
    while (pos < body.size() && body.size() - pos >= header_size && body[pos] != '\0') {
        const std::string_view id = body.substr(pos, id_size);
        const std::size_t size = version == 2   ? big_endian(body, pos + 3, 3)
                                 : version == 3 ? big_endian(body, pos + 4, 4)
                                                : syncsafe_or_plain(body, pos + 4);
        // Some 2.3 writers store 2.2 frame names, padded with a NUL.
        const std::string_view name_part = version == 3 && id[3] == '\0' ? id.substr(0, 3) : id;
        if (!is_frame_id(name_part) || size == 0 || size > body.size() - pos - header_size) break;
        std::string_view data = body.substr(pos + header_size, size);
        const unsigned status = version == 2 ? 0 : byte_at(body, pos + 8);
        unsigned format = version == 2 ? 0 : byte_at(body, pos + 9);
        pos += header_size + size;

        const unsigned compressed_flag = version == 4 ? 0x08 : version == 3 ? 0x80 : 0;
        const unsigned encrypted_flag = version == 4 ? 0x04 : version == 3 ? 0x40 : 0;
        if (format & encrypted_flag) continue;  // no key to read it with

        std::string plain;
        if (version == 4 && (whole_tag_unsynchronised || (format & 0x02))) {
            plain = resynchronised(data);
            data = plain;
            format &= ~0x02u;
        }
        const std::size_t budget = MAX_TAG_BYTES - (out.size() - 10);
        if (format & compressed_flag) {
            // Four bytes state the inflated size (syncsafe in 2.4, where they are the data
            // length indicator), then the zlib stream follows.
            if (data.size() < 4) continue;
            const std::size_t stated =
                version == 4 ? syncsafe_or_plain(data, 0) : big_endian(data, 0, 4);
            if (stated > budget) {
                throw Error(ErrorKind::Range, too_large(name) + ": a compressed frame in it " +
                                                  "would inflate to " + std::to_string(stated) +
                                                  " bytes");
            }
            std::string inflated;
            const Inflated result = inflate_at_most(data.substr(4), stated, inflated);
            if (result == Inflated::PastCap) {
                throw Error(ErrorKind::Range,
                            "The tag of " + name + " holds a compressed frame that inflates " +
                                "past the " + std::to_string(stated) + " bytes it states");
            }
            if (result == Inflated::Damaged) continue;
            plain = std::move(inflated);
            data = plain;
            format &= ~(compressed_flag | (version == 4 ? 0x01u : 0u));
        }
        if (data.size() + header_size > budget) {
            throw Error(ErrorKind::Range, too_large(name) + " once its frames are inflated");
        }
        // A data length indicator left in front of the text (2.4) is no part of it.
        const bool indicated = version == 4 && (format & 0x01) && data.size() >= 4;
        check_score_text(id, indicated ? data.substr(4) : data, name);

        out += id;
        const auto data_size = static_cast<std::uint32_t>(data.size());
        if (version == 2) append_big_endian(out, data_size, 3);
        if (version == 3) append_big_endian(out, data_size, 4);
        if (version == 4) append_syncsafe(out, data_size);
        if (version > 2) {
            out += static_cast<char>(status);
            out += static_cast<char>(format);
        }
        out += data;
    }

    std::string header = "ID3";
    header += static_cast<char>(version);
    header += '\0';  // revision
    header += '\0';  // no flags: no unsynchronisation, extended header or footer
    append_syncsafe(header, static_cast<std::uint32_t>(out.size() - 10));
    out.replace(0, 10, header);
    return out;
}

}  // namespace dovrel
