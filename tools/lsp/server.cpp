/*
 * Serves an editor over a pair of file descriptors with one message loop and, beside it, at most
 * one thread for a command. serve() feeds bytes to the frame reader, and each frame goes through
 * handle, handle_frame and handle_message, which sorts it into request, notification or response.
 * Edits change the open documents and set a due time; the loop sleeps no longer than the earliest
 * of these and then publishes. A render or play takes its own copy of the text to the command
 * thread, so documents are touched by the loop alone. The two threads share the writer, the player
 * and the command_running_ flag.
 */
#include "tools/lsp/server.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <new>

#include "pipeline/song.hpp"
#include "playback/live_player.hpp"
#include "score/text_file.hpp"
#include "synth/mix.hpp"
#include "synth/render.hpp"

namespace dovrel::lsp {

namespace fs = std::filesystem;

namespace {

// JSON-RPC and protocol error codes.
constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;
constexpr int INTERNAL_ERROR = -32603;
// This code and the next belong to the language server protocol; those above are JSON-RPC's own.
constexpr int SERVER_NOT_INITIALIZED = -32002;
// For a request that is well formed but cannot be carried out now, such as a play without audio
// output or a render that throws.
constexpr int REQUEST_FAILED = -32803;

// Announces that edits may come as ranges; did_change takes a whole text as well, when a change
// has no range.
constexpr int SYNC_INCREMENTAL = 2;

constexpr const char* RENDER_COMMAND = "dovrel.render";
constexpr const char* PLAY_COMMAND = "dovrel.play";
constexpr const char* STOP_COMMAND = "dovrel.stop";

// Not derived from std::exception, so a catch of that type lets it through. Code that calls the
// helpers below must run under a catch of RequestError, as in handle_request and
// handle_notification.
struct RequestError {
    int code;
    std::string message;
};

[[noreturn]] void bad_params(const std::string& message) {
    throw RequestError{INVALID_PARAMS, message};
}

// Returns a reference into `object`, valid as long as the parsed message lives; an absent key or a
// value that is no object becomes an INVALID_PARAMS error instead of a library exception.
const Json& member(const Json& object, const char* key) {
    if (!object.is_object())
        bad_params(std::string("params must be an object holding '") + key + "'");
    const auto it = object.find(key);
    if (it == object.end()) bad_params(std::string("'") + key + "' is missing");
    return *it;
}

const std::string& string_member(const Json& object, const char* key) {
    const Json& v = member(object, key);
    if (!v.is_string()) bad_params(std::string("'") + key + "' must be a string");
    return v.get_ref<const std::string&>();
}

std::size_t count_member(const Json& object, const char* key) {
    const Json& v = member(object, key);
    // The parser stores 3 as unsigned, but a value built in code may be signed, hence the second
    // test. Both -1 and 2.0 are refused.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
        bad_params(std::string("'") + key + "' must be a whole number, 0 or more");
    return v.get<std::size_t>();
}

Position position_member(const Json& params) {
    const Json& p = member(params, "position");
    return {count_member(p, "line"), count_member(p, "character")};
}

const std::string& uri_of(const Json& params) {
    return string_member(member(params, "textDocument"), "uri");
}

// Goes to standard error, so that log lines stay out of the framed messages on the output
// descriptor.
void log(const std::string& what) {
    std::cerr << "dovrel-tool lsp: " << what << std::endl;
}

// The path of a file: URI ("file:///home/a%20b/song.dovrel"), or empty for any other URI.
std::string path_of_uri(std::string_view uri) {
    constexpr std::string_view SCHEME = "file://";
    if (uri.substr(0, SCHEME.size()) != SCHEME) return {};
    uri.remove_prefix(SCHEME.size());
    const std::size_t slash = uri.find('/');
    if (slash == std::string_view::npos) return {};
    const std::string_view host = uri.substr(0, slash);
    if (!host.empty() && host != "localhost") return {};
    uri.remove_prefix(slash);
    std::string path;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        const auto hex = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        };
        // An escape needs two hex digits after the percent sign: "%20" gives 2 * 16 + 0 = 32, a
        // space. A percent sign without them stays in the path as it is.
        if (uri[i] == '%' && i + 2 < uri.size() && hex(uri[i + 1]) >= 0 && hex(uri[i + 2]) >= 0) {
            path += static_cast<char>(hex(uri[i + 1]) * 16 + hex(uri[i + 2]));
            // With the loop's own step this passes all three characters of the escape.
            i += 2;
        } else {
            path += uri[i];
        }
    }
    return path;
}

}  // namespace

LspServer::LspServer(MessageWriter& out, ServerOptions options)
    : out_(out), options_(std::move(options)) {}

// The command thread uses this object's members, so it must end before they are destroyed;
// destroying a std::thread that is still joinable would also end the process.
LspServer::~LspServer() {
    wait_for_command();
}

void LspServer::wait_for_command() {
    // After a join the thread is no longer joinable, so further calls return at once. Must not be
    // called from the command thread itself.
    if (command_thread_.joinable()) command_thread_.join();
}

// ---- messages ----

void LspServer::reply(const Json& id, Json result) {
    out_.send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void LspServer::reply_error(const Json& id, int code, const std::string& message) {
    out_.send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

// Called from the loop for findings and from the command thread for progress, so it relies on the
// writer taking one message at a time.
void LspServer::notify(const std::string& method, Json params) {
    out_.send({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

void LspServer::handle(const Frame& frame) {
    try {
        handle_frame(frame);
    } catch (const std::bad_alloc&) {
        // A message too large for the memory left (each answerable request has its own catch).
        reply_error(nullptr, INTERNAL_ERROR, "Out of memory while reading a message");
    } catch (const std::exception& e) {
        // The id is unknown at this level, so the error carries null, as JSON-RPC asks.
        reply_error(nullptr, INTERNAL_ERROR, e.what());
    }
}

void LspServer::handle_frame(const Frame& frame) {
    if (frame.kind != Frame::Kind::Message) {
        log(frame.fault);
        reply_error(nullptr, INVALID_REQUEST, "Cannot read the message: " + frame.fault);
        return;
    }
    // The reader is not recursive, so no nesting depth can overflow the stack.
    const Json message = Json::parse(frame.body, nullptr, false);
    // With exceptions turned off in the call above, a syntax error shows as a discarded value.
    if (message.is_discarded()) {
        reply_error(nullptr, PARSE_ERROR, "The message is no JSON text");
        return;
    }
    handle_message(message);
}

void LspServer::handle_message(const Json& message) {
    // A JSON-RPC batch is an array, so it is refused here as a whole with one error.
    if (!message.is_object()) {
        reply_error(nullptr, INVALID_REQUEST, "A message must be a JSON object");
        return;
    }
    const auto id_it = message.find("id");
    const bool has_id = id_it != message.end();
    // An id that is null or a fraction such as 1.5 counts as present but not good: the message is
    // then neither a request that can be answered nor a notification, and gets an error below.
    const bool good_id = has_id && (id_it->is_string() || id_it->is_number_integer());
    const Json id = good_id ? *id_it : Json(nullptr);
    const auto version = message.find("jsonrpc");
    if (version == message.end() || *version != "2.0") {
        reply_error(id, INVALID_REQUEST, "The message is no JSON-RPC 2.0 message");
        return;
    }
    const auto method_it = message.find("method");
    if (method_it == message.end()) {
        // No method but an id with a result or an error: the client's answer to a request of ours.
        if (good_id && (message.contains("result") || message.contains("error"))) {
            handle_response(message);
            return;
        }
        reply_error(id, INVALID_REQUEST, "The message has no method");
        return;
    }
    if (!method_it->is_string()) {
        reply_error(id, INVALID_REQUEST, "The method must be a string");
        return;
    }
    if (has_id && !good_id) {
        reply_error(nullptr, INVALID_REQUEST, "The id must be a number or a string");
        return;
    }
    const std::string& method = method_it->get_ref<const std::string&>();
    // Static, so that the reference taken below stays valid and no message without params needs an
    // object of its own.
    static const Json NO_PARAMS = Json::object();
    const auto params_it = message.find("params");
    const Json& params = params_it == message.end() ? NO_PARAMS : *params_it;
    if (has_id)
        handle_request(method, id, params);
    else
        handle_notification(method, params);
}

void LspServer::handle_request(const std::string& method, const Json& id, const Json& params) {
    try {
        if (method == "initialize") {
            // Repeating initialize is an error, whereas a failed one may be tried again, since
            // initialize() sets the flag after its checks.
            if (initialized_)
                throw RequestError{INVALID_REQUEST, "The server is initialized already"};
            reply(id, initialize(params));
            return;
        }
        if (!initialized_)
            throw RequestError{SERVER_NOT_INITIALIZED, "The server is not initialized"};
        // After shutdown each further request is refused, a second shutdown included; what still
        // has an effect is the exit notification.
        if (shut_down_) throw RequestError{INVALID_REQUEST, "The server is shut down"};
        if (method == "shutdown") {
            shut_down_ = true;
            reply(id, nullptr);
            return;
        }
        if (method == "workspace/executeCommand") {
            // Sends its own reply, for a render or play from the command thread once the work is
            // done, so it cannot return a result as answer() does.
            execute_command(id, params);
            return;
        }
        reply(id, answer(method, params));
    } catch (const RequestError& e) {
        reply_error(id, e.code, e.message);
    } catch (const nlohmann::json::exception& e) {
        // The library's exceptions derive from std::exception, so this clause must stand before
        // the general one to report bad params rather than an internal error.
        reply_error(id, INVALID_PARAMS, std::string("Cannot use the params: ") + e.what());
    } catch (const std::bad_alloc&) {
        reply_error(id, INTERNAL_ERROR, "Out of memory");
    } catch (const std::exception& e) {
        reply_error(id, INTERNAL_ERROR, e.what());
    }
}

Json LspServer::answer(const std::string& method, const Json& params) {
    if (method == "textDocument/hover") {
        const Open& open = document(params);
        return hover_json(open.doc, offset_at(open, params));
    }
    if (method == "textDocument/completion") {
        const Open& open = document(params);
        return completion_json(open.doc, offset_at(open, params));
    }
    if (method == "textDocument/definition") {
        const Open& open = document(params);
        const Json range = definition_json(open.doc, offset_at(open, params));
        // Null tells the client that there is no definition at this place; otherwise the range is
        // in the same document, so the request's own URI completes the location.
        if (range.is_null()) return nullptr;
        return {{"uri", uri_of(params)}, {"range", range}};
    }
    if (method == "textDocument/documentSymbol") return symbols_json(document(params).doc);
    throw RequestError{METHOD_NOT_FOUND, "Unknown method: " + method};
}

void LspServer::handle_notification(const std::string& method, const Json& params) {
    // Tested before the lifecycle check, because exit must work both before initialize and after
    // shutdown.
    if (method == "exit") {
        exited_ = true;
        return;
    }
    // A notification has no id to answer, so one that comes outside the initialized phase is
    // dropped silently.
    if (!initialized_ || shut_down_) return;
    try {
        if (method == "textDocument/didOpen")
            did_open(params);
        else if (method == "textDocument/didChange")
            did_change(params);
        else if (method == "textDocument/didClose")
            did_close(params);
        // Everything else ("initialized", "$/cancelRequest", saves, settings) needs nothing.
    } catch (const RequestError& e) {
        log(method + ": " + e.message);
    } catch (const std::exception& e) {
        log(method + ": " + e.what());
    }
}

// Resumes the command that waits for its progress token. Our ids are strings, so a numeric id
// finds nothing in the map, and an answer to an unknown id is ignored.
void LspServer::handle_response(const Json& message) {
    const Json& id = message.at("id");
    const std::string key = id.is_string() ? id.get<std::string>() : id.dump();
    const auto it = awaiting_token_.find(key);
    if (it == awaiting_token_.end()) return;
    Command command = std::move(it->second);
    // Taken off the map before the start, so the entry no longer counts as a running command; from
    // then on command_running_ does.
    awaiting_token_.erase(it);
    if (message.contains("error")) command.token = nullptr;  // the client refused the token
    start_command(std::move(command));
}

// ---- lifecycle and documents ----

Json LspServer::initialize(const Json& params) {
    if (!params.is_object()) bad_params("params must be an object");
    const Json* caps = params.contains("capabilities") ? &params["capabilities"] : nullptr;
    if (caps && caps->is_object() && caps->contains("window") && (*caps)["window"].is_object()) {
        const Json& window = (*caps)["window"];
        // value() throws if the member is there but no boolean. As initialized_ is set after this,
        // such a request fails and leaves the server uninitialized.
        client_progress_ = window.value("workDoneProgress", false) == true;
    }
    initialized_ = true;
    return {{"capabilities",
             {{"positionEncoding", "utf-16"},
              {"textDocumentSync", {{"openClose", true}, {"change", SYNC_INCREMENTAL}}},
              {"hoverProvider", true},
              {"completionProvider", {{"triggerCharacters", {":", ","}}}},
              {"documentSymbolProvider", true},
              {"definitionProvider", true},
              {"executeCommandProvider",
               {{"commands", {RENDER_COMMAND, PLAY_COMMAND, STOP_COMMAND}}}}}},
            {"serverInfo", {{"name", "dovrel-tool lsp"}, {"version", options_.version}}}};
}

void LspServer::did_open(const Json& params) {
    const Json& item = member(params, "textDocument");
    const std::string& uri = string_member(item, "uri");
    const std::string& text = string_member(item, "text");
    const Json& version = member(item, "version");
    if (!version.is_number_integer()) bad_params("'version' must be a whole number");
    // emplace keeps an existing entry, so without this erase a document opened a second time would
    // keep its old text and version.
    documents_.erase(uri);
    Open& open = documents_.emplace(uri, Open{ScoreDocument(text, version.get<std::int64_t>()), {}})
                     .first->second;
    // Due at once rather than after the delay: the loop publishes right after this message has
    // been handled.
    open.due = Clock::now();
}

// Applies the changes in the order sent. Each range counts in the text that the changes before it
// have left, so the map is asked anew for every offset and the offsets cannot be worked out
// beforehand.
void LspServer::did_change(const Json& params) {
    Open& open = document(params);
    const Json& item = member(params, "textDocument");
    const Json& version = member(item, "version");
    if (!version.is_number_integer()) bad_params("'version' must be a whole number");
    const Json& changes = member(params, "contentChanges");
    if (!changes.is_array()) bad_params("'contentChanges' must be an array");
    for (const Json& change : changes) {
        const std::string& text = string_member(change, "text");
        if (!change.contains("range")) {
            open.doc.replace(text);
            continue;
        }
        const Json& range = member(change, "range");
        const Json& s = member(range, "start");
        const Json& e = member(range, "end");
        const auto from =
            open.doc.map().offset_of({count_member(s, "line"), count_member(s, "character")});
        const auto to =
            open.doc.map().offset_of({count_member(e, "line"), count_member(e, "character")});
        // A range past the end (an editor out of step) reaches to the end of the text.
        const std::size_t end_of_text = open.doc.text().size();
        if (!from || !to) log("an edit reaches past the end of " + uri_of(params));
        open.doc.edit(from.value_or(end_of_text), to.value_or(end_of_text), text);
    }
    open.doc.set_version(version.get<std::int64_t>());
    // Each edit moves the due time on, so steady typing puts the check off. With a delay of 200
    // ms, edits at 0 and 150 ms lead to one check at 350 ms.
    open.due = Clock::now() + options_.diagnostics_delay;
}

void LspServer::did_close(const Json& params) {
    const std::string& uri = uri_of(params);
    // Erasing also drops a pending due time, so no findings can follow the empty list below, which
    // clears those the editor still shows.
    if (documents_.erase(uri) == 0) return;
    notify("textDocument/publishDiagnostics", {{"uri", uri}, {"diagnostics", Json::array()}});
}

// The reference points into a std::map, so it holds until this document is closed or opened again,
// whatever happens to others.
LspServer::Open& LspServer::document(const Json& params) {
    const std::string& uri = uri_of(params);
    const auto it = documents_.find(uri);
    if (it == documents_.end()) bad_params("The document is not open: " + uri);
    return it->second;
}

std::size_t LspServer::offset_at(const Open& open, const Json& params) const {
    const Position p = position_member(params);
    const auto offset = open.doc.map().offset_of(p);
    if (!offset)
        bad_params("Line " + std::to_string(p.line) + " is past the end of the document (" +
                   std::to_string(open.doc.map().line_count()) + " lines)");
    return *offset;
}

// Empty when no document waits for a check, which lets serve() sleep until input comes.
std::optional<Clock::time_point> LspServer::next_due() const {
    std::optional<Clock::time_point> first;
    for (const auto& [uri, open] : documents_)
        if (open.due && (!first || *open.due < *first)) first = open.due;
    return first;
}

void LspServer::publish_due(Clock::time_point now) {
    for (auto& [uri, open] : documents_) {
        if (!open.due || *open.due > now) continue;
        // Cleared before publishing, so that a check that fails is not tried again until the next
        // edit. A due time left in the past would make the loop wake without pause.
        open.due.reset();
        publish(uri, open);
    }
}

void LspServer::publish(const std::string& uri, const Open& open) {
    Json diagnostics;
    try {
        diagnostics = diagnostics_json(open.doc);
    } catch (const std::exception& e) {
        // Nothing is sent in this case, so the client keeps the findings it had.
        log("cannot check " + uri + ": " + e.what());
        return;
    }
    // The version lets the client tell which state of the text the findings belong to.
    notify(
        "textDocument/publishDiagnostics",
        {{"uri", uri}, {"version", open.doc.version()}, {"diagnostics", std::move(diagnostics)}});
}

// ---- commands ----

void LspServer::execute_command(const Json& id, const Json& params) {
    const std::string& name = string_member(params, "command");
    if (name != RENDER_COMMAND && name != PLAY_COMMAND && name != STOP_COMMAND)
        throw RequestError{INVALID_PARAMS, "Unknown command: " + name};
    if (name == STOP_COMMAND) {
        if (command_running_) throw RequestError{REQUEST_FAILED, "A render is running"};
        // The flag is cleared before the thread has sent its answer. Joining here puts that answer
        // ahead of this reply and ends the thread's use of player_.
        wait_for_command();
        if (player_) player_->stop();
        reply(id, nullptr);
        return;
    }
    // Asked before the render, so that no long work is done for a sound that cannot be played.
    if (name == PLAY_COMMAND && !LivePlayer::available())
        throw RequestError{REQUEST_FAILED, "Cannot play: no audio output is available here"};
    // A command that waits for its token has not set the flag yet but takes the one place all the
    // same.
    if (command_running_ || !awaiting_token_.empty())
        throw RequestError{REQUEST_FAILED, "A render is running; try again when it has ended"};
    // The argument: the document's URI, alone or as {"uri": ...}.
    const Json& args = member(params, "arguments");
    if (!args.is_array() || args.empty()) bad_params("'arguments' must hold the document's URI");
    const Json& arg = args[0];
    std::string uri;
    if (arg.is_object())
        uri = string_member(arg, "uri");
    else if (arg.is_string())
        uri = arg.get<std::string>();
    else
        bad_params("The argument must be the document's URI");
    Command command{name, {}, path_of_uri(uri), id, nullptr};
    // An unsaved buffer has a URI that is no file: URI, so it gives an empty path; the score's
    // path is needed to name the song and the title of the progress.
    if (command.path.empty())
        throw RequestError{REQUEST_FAILED, "Only a score saved as a file can be rendered: " + uri};
    const auto open = documents_.find(uri);
    if (open != documents_.end()) {
        command.text = open->second.doc.text();  // as the editor shows it, saved or not
    } else {
        try {
            command.text = read_text_file(command.path);
        } catch (const std::exception& e) {
            throw RequestError{REQUEST_FAILED, e.what()};
        }
    }
    // Three ways to report progress: the client's own token, a token of ours that the client must
    // first create, or none, where the command runs without reports.
    if (params.contains("workDoneToken")) {
        command.token = params["workDoneToken"];
        start_command(std::move(command));
    } else if (client_progress_) {
        // The client makes the token ours first; the command starts on its answer.
        const std::string key = "dovrel-progress-" + std::to_string(next_request_++);
        // One string serves as request id, token and map key, so the id of the client's answer
        // leads straight to the command. The first is "dovrel-progress-1".
        command.token = key;
        out_.send({{"jsonrpc", "2.0"},
                   {"id", key},
                   {"method", "window/workDoneProgress/create"},
                   {"params", {{"token", key}}}});
        // Storing after sending loses no answer, because answers are read by this same thread,
        // after this function has returned.
        awaiting_token_.emplace(key, std::move(command));
    } else {
        start_command(std::move(command));
    }
}

void LspServer::start_command(Command command) {
    // The last command may have cleared its flag while its thread is still sending. Assigning to a
    // thread that is still joinable would end the process.
    wait_for_command();
    // Set before the thread exists; set afterwards, it could overwrite the false of a command that
    // ended quickly and leave the server busy for good.
    command_running_ = true;
    command_thread_ = std::thread([this, command = std::move(command)] {
        const Json answer = run_command(command);
        // Free before the answer goes, so a client may send the next command on it.
        command_running_ = false;
        out_.send(answer);
    });
}

// Runs on the command thread and works from its own Command, never from documents_. It returns the
// answer instead of sending it, so that start_command can clear the flag first.
Json LspServer::run_command(const Command& c) {
    const auto progress = [&](Json value) {
        // A null token means that no progress was agreed, so the reports below are dropped here.
        if (!c.token.is_null())
            notify("$/progress", {{"token", c.token}, {"value", std::move(value)}});
    };
    const bool play = c.name == PLAY_COMMAND;
    const fs::path score(c.path);
    progress({{"kind", "begin"},
              {"title", (play ? "Playing " : "Rendering ") + score.filename().string()},
              {"cancellable", false},
              {"percentage", 0}});
    try {
        const ParsedScore parsed = load_score(std::nullopt, c.text);
        RenderOptions options;
        // Equal to no percentage, so that 0 is reported too.
        int last = -1;
        options.progress = [&](std::size_t done, std::size_t total) {
            // 3 of 8 steps give 300 / 8 = 37, rounded down. A total of 0 counts as complete and
            // avoids a division by zero.
            const int pct = total == 0 ? 100 : static_cast<int>(done * 100 / total);
            // Called from the render's workers: the writer takes one message at a time.
            if (pct == last) return;
            last = pct;
            // Held at 99, because starting the player or saving the song still follows a finished
            // render.
            progress({{"kind", "report"}, {"percentage", std::min(pct, 99)}});
        };
        auto mix = std::make_shared<const Mix>(render_mix(parsed, options));
        Json result;
        std::string done;
        if (play) {
            // Made at the first play and kept, so a later play replaces the mix in the same player
            // and a stop command can reach it.
            if (!player_) player_ = std::make_unique<LivePlayer>();
            player_->stop();
            player_->swap(mix);
            player_->seek(0);
            player_->start();
            result = {{"playing", score.string()}};
            done = "Playing";
        } else {
            // The song goes beside the score: "/home/a/song.dovrel" gives "/home/a/song.mp3".
            fs::path song = score;
            song.replace_extension(".mp3");
            progress({{"kind", "report"},
                      {"message", "Saving " + song.filename().string()},
                      {"percentage", 99}});
            save_score_song(*mix, c.text, score, song, ExportChoices{});
            result = {{"song", song.string()}};
            done = "Wrote " + song.filename().string();
        }
        progress({{"kind", "end"}, {"message", done}});
        return {{"jsonrpc", "2.0"}, {"id", c.id}, {"result", std::move(result)}};
    } catch (const std::exception& e) {
        // The progress is ended on failure too, or the editor would go on showing the command as
        // running.
        progress({{"kind", "end"}, {"message", e.what()}});
        return {{"jsonrpc", "2.0"},
                {"id", c.id},
                {"error", {{"code", REQUEST_FAILED}, {"message", e.what()}}}};
    }
}

// ---- the loop ----

int serve(int in_fd, int out_fd, const ServerOptions& options) {
    // Declared before the server, hence destroyed after it: the server's destructor waits for a
    // command thread that may still be writing.
    MessageWriter writer(out_fd);
    FrameReader reader(options.max_message);
    LspServer server(writer, options);
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        // One read can bring several frames, and poll knows nothing of bytes already in the
        // reader, so all whole frames are handled before waiting again.
        while (std::optional<Frame> frame = reader.next()) {
            server.handle(*frame);
            if (server.exited()) break;
            server.publish_due(Clock::now());
        }
        if (server.exited() || writer.broken()) break;
        // Minus one makes poll wait without limit, for when no findings are pending.
        int timeout = -1;
        if (const auto due = server.next_due()) {
            // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the due time. A
            // time already past is raised to 0, and a long wait is split at 60 seconds.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
            timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60'000));
        }
        pollfd p{in_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeout);
        // A signal that interrupts the wait is no error: the loop goes on to the due findings and
        // waits again.
        if (ready < 0 && errno != EINTR) {
            log(std::string("cannot wait for input: ") + std::strerror(errno));
            break;
        }
        if (ready > 0) {
            const ssize_t n = ::read(in_fd, buffer.data(), buffer.size());
            if (n < 0 && errno != EINTR && errno != EAGAIN) {
                log(std::string("cannot read input: ") + std::strerror(errno));
                break;
            }
            if (n == 0) {
                if (reader.mid_frame()) log("the input ended inside a message");
                // What was typed last is still told before the end.
                server.publish_due(Clock::time_point::max());
                break;
            }
            // A negative count gets here after an interrupted read or one with nothing to take;
            // there is then nothing to feed.
            if (n > 0) reader.feed(buffer.data(), static_cast<std::size_t>(n));
        }
        // Reached after a timeout as well as after input, so findings come out on time even when
        // the editor is silent.
        server.publish_due(Clock::now());
    }
    // Lets a running command finish and send its answer before the status is returned.
    server.wait_for_command();
    return server.exit_status();
}

}  // namespace dovrel::lsp
