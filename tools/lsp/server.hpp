#pragma once
// The language server: the protocol's lifecycle (initialize, shutdown, exit), open documents
// kept in step with the editor (whole texts or edits), findings published a moment after the
// last edit, hover, completion, symbols and definitions from score_features, and the commands
// dovrel.render, dovrel.play and dovrel.stop, which run one at a time beside the message loop
// and report through $/progress.
//
// Faults in what the client sends are answered, never fatal: a frame or JSON that cannot be
// read gets an error with a null id, a request the server cannot answer an error with its id,
// and a notification that cannot be used is told on standard error and dropped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/lsp/framing.hpp"
#include "tools/lsp/score_features.hpp"

namespace dovrel {
class LivePlayer;
}

namespace dovrel::lsp {

using Clock = std::chrono::steady_clock;

struct ServerOptions {
    // Findings are published this long after the last edit of a document.
    std::chrono::milliseconds diagnostics_delay{200};
    std::size_t max_message = MAX_MESSAGE_BYTES;
    std::string version = "0";
};

class LspServer {
  public:
    LspServer(MessageWriter& out, ServerOptions options);
    ~LspServer();
    LspServer(const LspServer&) = delete;
    LspServer& operator=(const LspServer&) = delete;

    void handle(const Frame& frame);

    // When the next findings are due, if any are.
    std::optional<Clock::time_point> next_due() const;
    // Publishes the findings that are due at `now` (all pending ones with
    // Clock::time_point::max()).
    void publish_due(Clock::time_point now);

    bool exited() const { return exited_; }
    // The status the process ends with: 0 after shutdown then exit, else 1.
    int exit_status() const { return shut_down_ ? 0 : 1; }
    // Waits for a running command to end.
    void wait_for_command();

  private:
    struct Open {
        ScoreDocument doc;
        std::optional<Clock::time_point> due;
    };
    struct Command {
        std::string name;
        std::string text;
        std::string path;
        Json id;
        Json token;  // null for no progress
    };

    void handle_frame(const Frame& frame);
    void handle_message(const Json& message);
    void handle_request(const std::string& method, const Json& id, const Json& params);
    void handle_notification(const std::string& method, const Json& params);
    void handle_response(const Json& message);
    Json answer(const std::string& method, const Json& params);

    Json initialize(const Json& params);
    void did_open(const Json& params);
    void did_change(const Json& params);
    void did_close(const Json& params);
    Open& document(const Json& params);
    std::size_t offset_at(const Open& open, const Json& params) const;

    void execute_command(const Json& id, const Json& params);
    void start_command(Command command);
    // Runs the command and returns its answer.
    Json run_command(const Command& command);

    void reply(const Json& id, Json result);
    void reply_error(const Json& id, int code, const std::string& message);
    void notify(const std::string& method, Json params);
    void publish(const std::string& uri, const Open& open);

    MessageWriter& out_;
    ServerOptions options_;
    bool initialized_ = false;
    bool shut_down_ = false;
    bool exited_ = false;
    bool client_progress_ = false;  // the client takes window/workDoneProgress/create
    std::map<std::string, Open> documents_;

    // The command beside the loop: at most one at a time.
    std::thread command_thread_;
    std::atomic<bool> command_running_{false};
    std::map<std::string, Command> awaiting_token_;  // by the id of our create request
    std::uint64_t next_request_ = 1;
    std::unique_ptr<LivePlayer> player_;
};

// Serves the protocol on `in_fd` and `out_fd` until exit or the end of the input; returns the
// process's exit status.
int serve(int in_fd, int out_fd, const ServerOptions& options);

}  // namespace dovrel::lsp
