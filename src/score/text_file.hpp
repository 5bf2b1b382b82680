#pragma once
// Reading a whole text file as UTF-8, for score files given on the command line or to the tool.

#include <filesystem>
#include <string>
#include <string_view>

namespace dovrel {

// Reads the whole file and returns its bytes as UTF-8 text. A leading UTF-8 byte order mark is
// dropped. Throws Error(Io) naming the file and the reason when the file cannot be opened or
// read, when it is no regular file (a folder, a named pipe, a device: never waits for a
// writer), or when its bytes are not valid UTF-8 (the message gives the byte offset and line);
// Error(Range) when it holds more than MAX_EXPANDED_TEXT bytes.
std::string read_text_file(const std::filesystem::path& path);

// Offset of the first byte that breaks UTF-8 validity (overlong forms, surrogates and code
// points above U+10FFFF are invalid), or text.size() when the whole text is valid.
std::size_t find_invalid_utf8(std::string_view text);

}  // namespace dovrel
