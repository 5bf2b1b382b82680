// Whole-file reading with strict UTF-8 validation. Errors name the file and say why, so the
// command line can print them as they are.

#include "score/text_file.hpp"

#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/readable_file.hpp"
#include "score/repeats.hpp"

namespace dovrel {

namespace {

std::string describe(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

}  // namespace

std::size_t find_invalid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        UChar32 cp = 0;
        U8_NEXT(s, i, n, cp);  // rejects overlong forms, surrogates and code points past U+10FFFF
        if (cp < 0) return start;
    }
    return n;
}

std::string read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes) {
    ReadableFile file(path);
    const auto too_large = [] { throw Error(ErrorKind::Range, "too large"); };
    if (file.size() > max_bytes) too_large();
    std::string bytes;
    char buffer[1 << 16];
    while (const std::size_t got = file.read(buffer, sizeof buffer)) {
        bytes.append(buffer, got);
        if (bytes.size() > max_bytes) too_large();  // it grew while we read
    }
    return bytes;
}

std::string read_text_file(const std::filesystem::path& path) {
    // The limit of the expanded text holds for the text as written too.
    const std::size_t bom = 3;
    std::string bytes;
    try {
        bytes = read_file_bytes(path, MAX_EXPANDED_TEXT + bom);
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::Range)
            throw Error(ErrorKind::Range, "Score file " + describe(path) +
                                              " is too large: a score may hold at most " +
                                              std::to_string(MAX_EXPANDED_TEXT >> 20) + " MiB (" +
                                              std::to_string(MAX_EXPANDED_TEXT) + " bytes)");
        throw Error(ErrorKind::Io, "Cannot read file " + describe(path) + ": " + e.what());
    }
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);

    const std::size_t bad = find_invalid_utf8(bytes);
    if (bad != bytes.size()) {
        const TextPlace place = place_of(bytes, bad);
        char detail[128];
        std::snprintf(detail, sizeof detail,
                      "invalid byte 0x%02X at byte offset %zu (line %zu, column %zu)",
                      static_cast<unsigned>(static_cast<unsigned char>(bytes[bad])), bad,
                      place.line, place.column);
        throw InvalidTextError("File " + describe(path) + " is not valid UTF-8 text: " + detail,
                               bad, place);
    }
    return bytes;
}

}  // namespace dovrel
