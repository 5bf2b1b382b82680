// Whole-file reading with strict UTF-8 validation. Errors name the file and say why, so the
// command line can print them as they are.

#include "score/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/utf8.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/error.hpp"
#include "score/repeats.hpp"

namespace dovrel {

namespace {

std::string describe(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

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

std::string read_text_file(const std::filesystem::path& path) {
    // Opened without waiting: opening a named pipe that no program writes to would otherwise
    // block for ever. Only regular files are scores; a pipe, a device such as /dev/zero or a
    // folder gets a message instead of a hang or a read without end.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        throw Error(ErrorKind::Io,
                    "Cannot read file " + describe(path) + ": " + std::strerror(err));
    }
    std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "rb"));
    if (!file) {
        const int err = errno;
        ::close(fd);
        throw Error(ErrorKind::Io,
                    "Cannot read file " + describe(path) + ": " + std::strerror(err));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int err = errno;
        throw Error(ErrorKind::Io,
                    "Cannot read file " + describe(path) + ": " + std::strerror(err));
    }
    if (S_ISDIR(info.st_mode))
        throw Error(ErrorKind::Io,
                    "Cannot read file " + describe(path) + ": it is a folder, not a score file");
    if (!S_ISREG(info.st_mode))
        throw Error(ErrorKind::Io,
                    "Cannot read file " + describe(path) + ": it is " +
                        (S_ISFIFO(info.st_mode) ? "a named pipe" : "a device or socket") +
                        ", not a regular file");
    const auto too_large = [&] {
        throw Error(ErrorKind::Range, "Score file " + describe(path) +
                                          " is too large: a score may hold at most " +
                                          std::to_string(MAX_EXPANDED_TEXT >> 20) + " MiB (" +
                                          std::to_string(MAX_EXPANDED_TEXT) + " bytes)");
    };
    // The limit of the expanded text holds for the text as written too.
    const std::size_t bom = 3;
    if (static_cast<std::uintmax_t>(info.st_size) > MAX_EXPANDED_TEXT + bom) too_large();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
        bytes.append(buffer, got);
        if (bytes.size() > MAX_EXPANDED_TEXT + bom) too_large();  // it grew while we read
        if (got < sizeof buffer) {
            if (std::ferror(file.get())) {
                const int err = errno;
                throw Error(ErrorKind::Io,
                            "Cannot read file " + describe(path) + ": " + std::strerror(err));
            }
            break;
        }
    }
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);

    const std::size_t bad = find_invalid_utf8(bytes);
    if (bad != bytes.size()) {
        std::size_t line = 1;
        for (std::size_t i = 0; i < bad; ++i)
            if (bytes[i] == '\n') ++line;
        char detail[96];
        std::snprintf(detail, sizeof detail, "invalid byte 0x%02X at byte offset %zu (line %zu)",
                      static_cast<unsigned>(static_cast<unsigned char>(bytes[bad])), bad, line);
        throw Error(ErrorKind::Io,
                    "File " + describe(path) + " is not valid UTF-8 text: " + detail);
    }
    return bytes;
}

}  // namespace dovrel
