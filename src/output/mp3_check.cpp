/*
 * Hands an MP3 image in memory to libmpg123 through a read and a seek callback and returns its
 * rate, channels and length in samples. Both callbacks share a MemoryReader, whose position stays
 * between zero and the size of the image. A step that fails gives nothing, and the decoder handle
 * is freed on each way out.
 */
#include "output/mp3_check.hpp"

#include <mpg123.h>
#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace dovrel {

namespace {

// The image as a file for libmpg123: reads and seeks within the bytes.
struct MemoryReader {
    std::string_view bytes;
    std::size_t at = 0;
};

ssize_t read_memory(void* handle, void* out, size_t n) {
    auto* r = static_cast<MemoryReader*>(handle);
    // At the end this is 0, which libmpg123 takes as end of file. The subtraction cannot wrap,
    // because seek_memory refuses positions past the size.
    const std::size_t take = std::min(n, r->bytes.size() - r->at);
    std::memcpy(out, r->bytes.data() + r->at, take);
    r->at += take;
    return static_cast<ssize_t>(take);
}

off_t seek_memory(void* handle, off_t offset, int whence) {
    auto* r = static_cast<MemoryReader*>(handle);
    off_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<off_t>(r->at);
    if (whence == SEEK_END) base = static_cast<off_t>(r->bytes.size());
    const off_t to = base + offset;
    if (to < 0 || to > static_cast<off_t>(r->bytes.size())) return -1;
    r->at = static_cast<std::size_t>(to);
    return to;
}

struct HandleDeleter {
    void operator()(mpg123_handle* h) const {
        mpg123_close(h);
        mpg123_delete(h);
    }
};

}  // namespace

std::optional<Mp3Facts> scan_mp3(std::string_view bytes) {
    static std::once_flag init;
    std::call_once(init, [] { mpg123_init(); });

    int err = MPG123_OK;
    std::unique_ptr<mpg123_handle, HandleDeleter> h(mpg123_new(nullptr, &err));
    if (!h) return std::nullopt;
    // Gapless decoding makes the length below leave out the encoder's delay and padding where the
    // stream states them.
    mpg123_param(h.get(), MPG123_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0);
    MemoryReader reader{bytes, 0};
    if (mpg123_replace_reader_handle(h.get(), read_memory, seek_memory, nullptr) != MPG123_OK ||
        mpg123_open_handle(h.get(), &reader) != MPG123_OK)
        return std::nullopt;

    Mp3Facts facts;
    int encoding = 0;
    if (mpg123_getformat(h.get(), &facts.rate, &facts.channels, &encoding) != MPG123_OK)
        return std::nullopt;
    // The scan walks the whole stream before the length is asked for; without it mpg123_length may
    // return an estimate.
    if (mpg123_scan(h.get()) != MPG123_OK) return std::nullopt;
    const off_t length = mpg123_length(h.get());
    if (length < 0) return std::nullopt;
    facts.samples = length;
    return facts;
}

}  // namespace dovrel
