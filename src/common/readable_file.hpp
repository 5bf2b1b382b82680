#pragma once
// Reading a file that a user named, safely: a named pipe with no writer would keep a plain open
// waiting for ever, and a device such as /dev/zero would give bytes for ever. A ReadableFile is
// opened without waiting and only when it is a regular file.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace dovrel {

class ReadableFile {
  public:
    // Throws Error(Io) whose message is the reason alone, for the caller to put beside the
    // file's name: the system's description, or what kind of file it is instead.
    explicit ReadableFile(const std::filesystem::path& path);
    ~ReadableFile();
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;

    // The size when it was opened (it may still grow or shrink).
    std::uint64_t size() const { return size_; }

    // Reads up to `n` bytes into `buffer`; 0 at the end of the file. Throws Error(Io) with the
    // system's description.
    std::size_t read(char* buffer, std::size_t n);

  private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace dovrel
