/*
 * Opens first and then checks the open descriptor, not the path, so the file cannot be swapped
 * between check and use. Non-blocking mode serves only the open and is cleared once the file is
 * known to be regular.
 */
#include "common/readable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/error.hpp"

namespace dovrel {

namespace {

[[noreturn]] void fail(const std::string& reason) {
    throw Error(ErrorKind::Io, reason);
}

}  // namespace

ReadableFile::ReadableFile(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) fail(std::strerror(errno));
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        // Saved because close may change errno. The descriptor is closed by hand, since a throwing
        // constructor does not run the destructor.
        const int err = errno;
        ::close(fd_);
        fail(std::strerror(err));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd_);
        fail(S_ISDIR(info.st_mode)    ? "it is a folder"
             : S_ISFIFO(info.st_mode) ? "it is a named pipe, not a regular file"
                                      : "it is a device or socket, not a regular file");
    }
    size_ = static_cast<std::uint64_t>(info.st_size);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
}

ReadableFile::~ReadableFile() {
    ::close(fd_);
}

// May return fewer than `n` bytes before the end, so callers repeat until 0.
std::size_t ReadableFile::read(char* buffer, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) fail(std::strerror(errno));
    }
}

}  // namespace dovrel
