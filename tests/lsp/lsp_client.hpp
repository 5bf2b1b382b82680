#pragma once
// A client of the real `dovrel-tool lsp`: the server runs as a second process on two pipes, and
// the client writes framed messages and reads them back as an editor does. Every read waits at
// most a generous time, so a server that never answers fails the test instead of hanging it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dovrel::test {

using Json = nlohmann::json;

// The frame of one message.
inline std::string lsp_frame(const Json& message) {
    const std::string body = message.dump();
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Splits a stream of frames into messages (throws for anything that is no frame of JSON).
inline std::vector<Json> lsp_messages(const std::string& stream) {
    std::vector<Json> out;
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::size_t end = stream.find("\r\n\r\n", at);
        const std::string header = stream.substr(at, end - at);
        if (end == std::string::npos || header.rfind("Content-Length: ", 0) != 0)
            throw std::runtime_error("no frame at byte " + std::to_string(at));
        const std::size_t n = std::stoul(header.substr(16));
        out.push_back(Json::parse(stream.substr(end + 4, n)));
        at = end + 4 + n;
    }
    return out;
}

class LspClient {
  public:
    explicit LspClient(const std::string& program) {
        int to_server[2], from_server[2];
        if (pipe(to_server) != 0 || pipe(from_server) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            dup2(to_server[0], 0);
            dup2(from_server[1], 1);
            close(to_server[1]);
            close(from_server[0]);
            execl(program.c_str(), program.c_str(), "lsp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to_server[0]);
        close(from_server[1]);
        in_ = to_server[1];
        out_ = from_server[0];
        signal(SIGPIPE, SIG_IGN);
    }
    ~LspClient() {
        if (in_ >= 0) close(in_);
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    LspClient(const LspClient&) = delete;
    LspClient& operator=(const LspClient&) = delete;

    void send(const Json& message) { write_all(lsp_frame(message)); }
    void write_all(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) throw std::runtime_error("the server does not read");
            done += static_cast<std::size_t>(n);
        }
    }

    // Sends a request and returns its answer (messages read on the way are kept).
    Json request(const std::string& method, const Json& params) {
        const int id = next_id_++;
        send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
        return wait_for([&](const Json& m) {
            return m.contains("id") && m["id"] == id && !m.contains("method");
        });
    }
    void notify(const std::string& method, const Json& params) {
        send({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
    }

    // The first message, kept or coming, for which `match` holds; it is taken from the kept ones.
    Json wait_for(const std::function<bool(const Json&)>& match) {
        for (;;) {
            for (auto it = kept_.begin(); it != kept_.end(); ++it)
                if (match(*it)) {
                    Json m = std::move(*it);
                    kept_.erase(it);
                    return m;
                }
            kept_.push_back(read_message());
        }
    }
    // Every message received so far and not taken.
    const std::deque<Json>& kept() const { return kept_; }

    // Closes the server's input and returns its exit status (-1 for a signal).
    int finish() {
        close(in_);
        in_ = -1;
        // Drain what is left so the server never blocks on a full pipe.
        while (auto m = try_read_message()) kept_.push_back(std::move(*m));
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    static constexpr auto PATIENCE = std::chrono::seconds(60);

    Json read_message() {
        auto m = try_read_message();
        if (!m) throw std::runtime_error("the server ended or sent nothing more");
        return *m;
    }
    std::optional<Json> try_read_message() {
        for (;;) {
            const std::size_t end = buffer_.find("\r\n\r\n");
            if (end != std::string::npos) {
                const std::size_t n = std::stoul(buffer_.substr(16, end - 16));
                if (buffer_.size() >= end + 4 + n) {
                    Json m = Json::parse(buffer_.substr(end + 4, n));
                    buffer_.erase(0, end + 4 + n);
                    return m;
                }
            }
            pollfd p{out_, POLLIN, 0};
            const int ready =
                poll(&p, 1, static_cast<int>(std::chrono::milliseconds(PATIENCE).count()));
            if (ready <= 0) throw std::runtime_error("no answer from the server");
            char chunk[65536];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool reaped_ = false;
    int next_id_ = 1;
    std::string buffer_;
    std::deque<Json> kept_;
};

}  // namespace dovrel::test
