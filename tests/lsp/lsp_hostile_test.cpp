// Hostile input to the real server, each stream read from a file under CPU, memory and
// wall-clock bounds: broken frames, bodies that are no JSON-RPC, unknown methods, positions
// outside the document, a document of 50 MB and a body over the limit. The server answers each
// with an error, goes on to answer the request behind it, and ends by itself.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/hostile/bounded_run.hpp"
#include "tests/lsp/lsp_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace dovrel::test {
namespace {

const std::string SERVER = std::string(DOVREL_BIN_DIR) + "/dovrel-tool";

std::string message(const Json& m) {
    return lsp_frame(m);
}

std::string request(int id, const std::string& method, const Json& params) {
    return message({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
}

std::string notification(const std::string& method, const Json& params) {
    return message({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

const std::string URI = "file:///h.dovrel";

std::string opening(const std::string& text) {
    return request(1, "initialize", {{"capabilities", Json::object()}}) +
           notification(
               "textDocument/didOpen",
               {{"textDocument",
                 {{"uri", URI}, {"languageId", "dovrel"}, {"version", 1}, {"text", text}}}});
}

// A hover the server answers after the hostile part: it proves the server went on.
std::string last_hover() {
    return request(
        99, "textDocument/hover",
        {{"textDocument", {{"uri", URI}}}, {"position", {{"line", 0}, {"character", 8}}}});
}

std::string goodbye() {
    return request(100, "shutdown", nullptr) + notification("exit", nullptr);
}

const Json* answer_to(const std::vector<Json>& all, const Json& id) {
    for (const Json& m : all)
        if (m.contains("id") && m["id"] == id && !m.contains("method")) return &m;
    return nullptr;
}

struct Case {
    std::string name;
    std::string stream;
    // The error codes the stream must draw, in order (each answered to `id`).
    std::vector<int> codes;
    Json id = nullptr;
    bool ends_well = true;  // shutdown and exit reached: status 0
};

std::vector<Case> cases() {
    const std::string score = "TRACK Lead { C4:q }\n";
    const std::string start = opening(score);
    std::vector<Case> c;
    c.push_back({"invalid JSON",
                 start + "Content-Length: 9\r\n\r\n{\"a\": tru" + last_hover() + goodbye(),
                 {-32700}});
    c.push_back({"not an object",
                 start + "Content-Length: 7\r\n\r\n[1,2,3]" + last_hover() + goodbye(),
                 {-32600}});
    c.push_back(
        {"no JSON-RPC version",
         start + message({{"id", 5}, {"method", "textDocument/hover"}}) + last_hover() + goodbye(),
         {-32600},
         5});
    c.push_back({"id of the wrong type",
                 start + message({{"jsonrpc", "2.0"}, {"id", {{"a", 1}}}, {"method", "shutdown"}}) +
                     last_hover() + goodbye(),
                 {-32600}});
    c.push_back({"unknown method",
                 start + request(7, "textDocument/frobnicate", Json::object()) +
                     notification("dovrel/unknownNotification", Json::object()) + last_hover() +
                     goodbye(),
                 {-32601},
                 7});
    c.push_back(
        {"params of the wrong shape",
         start + request(8, "textDocument/hover", {{"textDocument", 3}}) + last_hover() + goodbye(),
         {-32602},
         8});
    c.push_back({"document never opened",
                 start +
                     request(9, "textDocument/hover",
                             {{"textDocument", {{"uri", "file:///nowhere"}}},
                              {"position", {{"line", 0}, {"character", 0}}}}) +
                     last_hover() + goodbye(),
                 {-32602},
                 9});
    c.push_back({"line past the end",
                 start +
                     request(10, "textDocument/hover",
                             {{"textDocument", {{"uri", URI}}},
                              {"position", {{"line", 1000000}, {"character", 0}}}}) +
                     last_hover() + goodbye(),
                 {-32602},
                 10});
    c.push_back({"negative character",
                 start +
                     request(11, "textDocument/completion",
                             {{"textDocument", {{"uri", URI}}},
                              {"position", {{"line", 0}, {"character", -4}}}}) +
                     last_hover() + goodbye(),
                 {-32602},
                 11});
    c.push_back(
        {"request before initialize",
         request(12, "textDocument/hover", Json::object()) + start + last_hover() + goodbye(),
         {-32002},
         12});
    c.push_back({"header without length",
                 start + "Content-Type: text/plain\r\n\r\n" + last_hover() + goodbye(),
                 {-32600}});
    // The length claims the next frame as well: the body read is no JSON, and the frame after
    // it is read as a frame again.
    const std::string short_body = R"({"jsonrpc":"2.0","method":"initialized"})";
    const std::string swallowed = request(98, "shutdown", nullptr);
    c.push_back({"length larger than the body",
                 start + "Content-Length: " + std::to_string(short_body.size() + swallowed.size()) +
                     "\r\n\r\n" + short_body + swallowed + last_hover() + goodbye(),
                 {-32700}});
    c.push_back({"nesting a million deep",
                 start + "Content-Length: 2000000\r\n\r\n" + std::string(1000000, '[') +
                     std::string(1000000, ']') + last_hover() + goodbye(),
                 {-32600}});
    const std::string beyond(std::size_t{64} << 20 | 1, ' ');
    c.push_back({"body over the limit",
                 start + "Content-Length: " + std::to_string(beyond.size()) + "\r\n\r\n" + beyond +
                     last_hover() + goodbye(),
                 {-32600}});
    c.push_back({"truncated frame",
                 start + "Content-Length: 100\r\n\r\n{\"jsonrpc\":",
                 {},
                 nullptr,
                 false});
    return c;
}

TEST(LspHostile, EachFaultIsAnsweredAndTheServerGoesOn) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto input = dir.write("input", c.stream);
        const BoundedResult r = run_bounded({SERVER, "lsp"}, dir.path(),
                                            Limits{10, 30, 1024}, std::nullopt, input.string());
        ASSERT_EQ(r.signal, 0) << r.err;
        EXPECT_FALSE(r.killed_for_wall_time);
        EXPECT_EQ(r.exit_code, c.ends_well ? 0 : 1) << r.err;
        std::vector<Json> all;
        ASSERT_NO_THROW(all = lsp_messages(r.out)) << "standard output holds more than protocol";
        std::vector<int> codes;
        for (const Json& m : all)
            if (m.contains("error") && m["id"] == c.id) codes.push_back(m["error"]["code"]);
        EXPECT_EQ(codes, c.codes);
        if (c.ends_well) {
            const Json* hover = answer_to(all, 99);
            ASSERT_NE(hover, nullptr);
            EXPECT_TRUE(hover->contains("result")) << hover->dump();
            ASSERT_NE(answer_to(all, 100), nullptr);
        } else {
            EXPECT_NE(r.err.find("ended inside a message"), std::string::npos) << r.err;
        }
    }
}

TEST(LspHostile, AFiftyMegabyteDocumentIsHeldButNotChecked) {
    // 50 MB of notes in one block: the server keeps it in step and answers, and says that it
    // does not check a score that size as it is typed.
    std::string text = "TRACK Big {\n";
    while (text.size() < std::size_t{50} << 20) text += "C4:q D4:e E4:s F4:q G4:h A4:q B4:w C5:q\n";
    text += "}\n";
    const std::string stream =
        opening(text) +
        // A character far past the end of its line stands for the line's end.
        request(20, "textDocument/completion",
                {{"textDocument", {{"uri", URI}}},
                 {"position", {{"line", 1}, {"character", 4000000000LL}}}}) +
        last_hover() + goodbye();
    TempDir dir;
    const auto input = dir.write("input", stream);
    const BoundedResult r = run_bounded({SERVER, "lsp"}, dir.path(),
                                        Limits{20, 60, 1536}, std::nullopt, input.string());
    ASSERT_EQ(r.signal, 0) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Several times the text at most: the frame, the JSON value and the document (a sanitizer
    // build takes about three times as much).
    RecordProperty("peak_rss_kib", std::to_string(r.peak_rss_kib));
    const long bound_kib = (LIMIT_ADDRESS_SPACE ? 400L : 1200L) << 10;
    EXPECT_LT(r.peak_rss_kib, bound_kib) << "peak " << r.peak_rss_kib << " KiB";
    const std::vector<Json> all = lsp_messages(r.out);
    const Json* completion = answer_to(all, 20);
    ASSERT_NE(completion, nullptr);
    EXPECT_FALSE((*completion)["result"]["items"].empty());
    bool told = false;
    for (const Json& m : all)
        if (m.value("method", "") == "textDocument/publishDiagnostics") {
            ASSERT_EQ(m["params"]["diagnostics"].size(), 1u);
            EXPECT_EQ(m["params"]["diagnostics"][0]["code"], "not-checked");
            told = true;
        }
    EXPECT_TRUE(told);
}

}  // namespace
}  // namespace dovrel::test
