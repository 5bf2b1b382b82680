#pragma once
// Reading a whole text file as UTF-8, for score files given on the command line or to the tool.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "score/text_place.hpp"

namespace dovrel {

// The failure of a file whose bytes are not valid UTF-8 text: an Error(Io) that also tells where
// the first bad byte stands, so that a caller can show it at its place. The offset counts the
// bytes after a dropped byte order mark; line and column count as the score reader does (every
// line break of the language, columns in characters).
class InvalidTextError : public Error {
  public:
    InvalidTextError(const std::string& message, std::size_t offset, TextPlace place)
        : Error(ErrorKind::Io, message), offset_(offset), place_(place) {}
    std::size_t offset() const noexcept { return offset_; }
    const TextPlace& place() const noexcept { return place_; }

  private:
    std::size_t offset_;
    TextPlace place_;
};

// Reads the whole file and returns its bytes as UTF-8 text. A leading UTF-8 byte order mark is
// dropped. Throws Error(Io) naming the file and the reason when the file cannot be opened or
// read, when it is no regular file (a folder, a named pipe, a device: never waits for a
// writer); InvalidTextError when its bytes are not valid UTF-8 (the message gives the byte, its
// offset, line and column); Error(Range) when it holds more than MAX_EXPANDED_TEXT bytes.
std::string read_text_file(const std::filesystem::path& path);

// The whole file's bytes as they are, read only when it is a regular file (opening never waits
// for a writer, so a named pipe cannot block the caller). Throws Error(Io) whose message is the
// reason alone (the system's description, or what kind of file it is), for the caller to put
// beside the file's name; Error(Range) when the file holds more than `max_bytes`.
std::string read_file_bytes(const std::filesystem::path& path,
                            std::size_t max_bytes = static_cast<std::size_t>(-1));

// Offset of the first byte that breaks UTF-8 validity (overlong forms, surrogates and code
// points above U+10FFFF are invalid), or text.size() when the whole text is valid.
std::size_t find_invalid_utf8(std::string_view text);

}  // namespace dovrel
