/*
 * Cuts a stream of bytes into framed messages, and writes messages out with their header. `feed`
 * appends to one buffer; `next` reads a header block, remembers the announced body size between
 * calls, and hands out the body once all of it is held, or a fault. One feed can complete several
 * frames, so `next` is to be called until it gives nothing. For a body over the limit, `skip_`
 * counts the bytes still to come, and `feed` drops them before they reach the buffer. The writer
 * sends each frame whole under its mutex.
 */
#include "tools/lsp/framing.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace dovrel::lsp {

namespace {

constexpr std::string_view TERMINATOR = "\r\n\r\n";

// Case-insensitive comparison of ASCII header names.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

struct HeaderRead {
    std::optional<std::size_t> length;
    bool over_limit = false;
    std::string fault;
};

// Lines other than Content-Length are passed over once they are seen to hold a colon. The same
// length given twice is accepted; two different ones are a fault.
HeaderRead read_header(std::string_view block) {
    HeaderRead h;
    while (!block.empty()) {
        const std::size_t eol = block.find("\r\n");
        const std::string_view line = block.substr(0, eol);
        // The last line has no CR LF here, because the caller cut the block off before the
        // terminator; then the whole rest is taken.
        block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            h.fault = "header line without ':'";
            return h;
        }
        if (!same_name(trim_blanks(line.substr(0, colon)), "Content-Length")) continue;
        const std::string_view value = trim_blanks(line.substr(colon + 1));
        std::size_t n = 0;
        // The number must fill the whole value: "12a" stops before the "a", and "-5" does not
        // start an unsigned number, so both are faults.
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (value.empty() || end != value.data() + value.size() ||
            (ec != std::errc() && ec != std::errc::result_out_of_range)) {
            h.fault = "Content-Length is no whole number";
            return h;
        }
        // A number too large for the type is still a whole number, so it is reported as a body
        // over the limit, not as a bad header. `from_chars` leaves `n` unchanged here, so the
        // largest value stands in for it.
        if (ec == std::errc::result_out_of_range) {
            h.over_limit = true;
            n = static_cast<std::size_t>(-1);
        }
        if (h.length && *h.length != n) {
            h.fault = "two different Content-Length headers";
            return h;
        }
        h.length = n;
    }
    if (!h.length) h.fault = "no Content-Length header";
    return h;
}

}  // namespace

void FrameReader::feed(const char* data, std::size_t n) {
    // With 10 bytes to pass over and 25 arriving, the first 10 are dropped and the other 15 begin
    // the next frame.
    if (skip_ > 0) {
        const std::size_t passed = std::min(skip_, n);
        skip_ -= passed;
        data += passed;
        n -= passed;
    }
    compact();
    buffer_.append(data, n);
}

void FrameReader::compact() {
    // The bytes already handed out are erased only once they make up about half of the buffer, so
    // many small frames do not each move the rest: 100 of 250 stay, 100 of 200 go.
    if (start_ == 0 || start_ < buffer_.size() / 2) {
        if (start_ == buffer_.size()) {
            buffer_.clear();
            searched_ = start_ = 0;
        }
        return;
    }
    buffer_.erase(0, start_);
    // The search mark moves down with the text; the minimum keeps it from wrapping below zero.
    searched_ -= std::min(searched_, start_);
    start_ = 0;
}

std::optional<Frame> FrameReader::next() {
    if (skip_ > 0) return std::nullopt;
    if (!body_size_) {
        const std::string_view pending = std::string_view(buffer_).substr(start_);
        // Up to three bytes of the terminator may have ended the part already searched, so the
        // search backs up by three: searched to 20, it starts again at 17.
        const std::size_t from = searched_ > start_ + 3 ? searched_ - start_ - 3 : 0;
        const std::size_t end = pending.find(TERMINATOR, from);
        if (end == std::string_view::npos) {
            searched_ = buffer_.size();
            if (pending.size() <= MAX_HEADER_BYTES) return std::nullopt;
            // No end of the header in sight: pass over what came, keeping a last CR LF CR that
            // may begin the terminator.
            const std::size_t keep = std::min<std::size_t>(3, pending.size());
            start_ = buffer_.size() - keep;
            searched_ = start_;
            return Frame{Frame::Kind::BadHeader,
                         {},
                         "header block longer than " + std::to_string(MAX_HEADER_BYTES) + " bytes"};
        }
        const HeaderRead h = read_header(pending.substr(0, end));
        // The block is passed over before its fault is looked at, so the next call goes on behind
        // it either way.
        start_ += end + TERMINATOR.size();
        searched_ = start_;
        if (!h.fault.empty()) return Frame{Frame::Kind::BadHeader, {}, h.fault};
        if (h.over_limit || *h.length > max_body_) {
            // Part of the body may be held already. Of 100 announced bytes with 30 held, 70 are
            // left to skip; with 120 held, the last 20 stay as the start of the next frame.
            const std::size_t held = buffer_.size() - start_;
            const std::string fault =
                "message of " +
                (h.over_limit ? std::string("too many") : std::to_string(*h.length)) +
                " bytes is over the limit of " + std::to_string(max_body_) + " bytes";
            if (h.over_limit) {
                // No stream could deliver such a body: nothing after it can be found again.
                skip_ = static_cast<std::size_t>(-1);
                buffer_.clear();
                start_ = searched_ = 0;
            } else if (held >= *h.length) {
                start_ += *h.length;
            } else {
                skip_ = *h.length - held;
                buffer_.clear();
                start_ = searched_ = 0;
            }
            return Frame{Frame::Kind::TooLarge, {}, fault};
        }
        // Kept for later calls, which then wait for the body without reading the header again. A
        // length of 0 is still a set value and gives a message with an empty body.
        body_size_ = h.length;
    }
    if (buffer_.size() - start_ < *body_size_) return std::nullopt;
    Frame f{Frame::Kind::Message, buffer_.substr(start_, *body_size_), {}};
    start_ += *body_size_;
    searched_ = start_;
    body_size_.reset();
    compact();
    return f;
}

bool MessageWriter::send(const nlohmann::json& message) {
    // Text from a document is valid UTF-8 (the JSON reader checks it); a file name need not be.
    const std::string body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // Held for the whole frame, so that frames sent from two threads cannot mix on the stream.
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    std::size_t done = 0;
    while (done < frame.size()) {
        // A write may take only part of the frame; the loop goes on from `done`, and a call
        // interrupted by a signal is tried again.
        const ssize_t n = ::write(fd_, frame.data() + done, frame.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Part of the frame may be out already, and a new header after it would be read as its
            // body, so the writer stays broken.
            broken_ = true;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool MessageWriter::broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
}

}  // namespace dovrel::lsp
