#pragma once
// The base protocol of the Language Server Protocol: messages framed by a header block
// ("Content-Length: N", CR LF after every line, an empty line) followed by N bytes of JSON.
//
// FrameReader takes bytes as they come and hands out whole frames. A header block that is no
// header (no Content-Length, a length that is no number, a block longer than MAX_HEADER_BYTES)
// and a body longer than the reader's limit come out as faults, each answered by the server;
// the reader then finds the next frame: after a bad header block, at the next header; after a
// body over the limit, once its announced bytes have been passed over without being kept.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace dovrel::lsp {

// The largest message body the server reads, in bytes: a score is text far below this.
inline constexpr std::size_t MAX_MESSAGE_BYTES = std::size_t{64} << 20;  // 64 MiB
// The largest header block, in bytes: two short header lines are all a client sends.
inline constexpr std::size_t MAX_HEADER_BYTES = 8 * 1024;

struct Frame {
    enum class Kind {
        Message,    // `body` holds the message
        BadHeader,  // `fault` says what is wrong with the header block
        TooLarge,   // the body is over the limit and is passed over; `fault` says so
    };
    Kind kind = Kind::Message;
    std::string body;
    std::string fault;
};

class FrameReader {
  public:
    explicit FrameReader(std::size_t max_body = MAX_MESSAGE_BYTES) : max_body_(max_body) {}

    // Takes the next bytes of the stream.
    void feed(const char* data, std::size_t n);
    // The next whole frame or fault, if there is one yet.
    std::optional<Frame> next();
    // Whether bytes of a frame that is not complete are held: at the end of the stream they are
    // a truncated frame.
    bool mid_frame() const { return buffer_.size() > start_ || skip_ > 0; }

  private:
    void compact();

    std::size_t max_body_;
    std::string buffer_;
    std::size_t start_ = 0;                 // first byte not yet handed out
    std::size_t searched_ = 0;              // header terminator looked for up to here
    std::optional<std::size_t> body_size_;  // of the frame whose header has been read
    std::size_t skip_ = 0;                  // bytes of a body over the limit still to pass over
};

// Writes framed messages to a file descriptor; any thread may send. After a failed write (the
// client has gone) nothing more is written and `broken` turns true.
class MessageWriter {
  public:
    explicit MessageWriter(int fd) : fd_(fd) {}
    bool send(const nlohmann::json& message);
    bool broken() const;

  private:
    mutable std::mutex mutex_;
    int fd_;
    bool broken_ = false;
};

}  // namespace dovrel::lsp
