#pragma once
// Writing a whole buffer to a file descriptor, across short writes and interrupted calls.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace dovrel {

// Writes all of `data` to `fd`. Returns 0 once every byte is written, or the errno of the
// write that failed.
inline int write_all(int fd, std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace dovrel
