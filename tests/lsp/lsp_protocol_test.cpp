// The real server spoken to as an editor speaks to it: every answer is checked against the
// scanner's and the diagnostic pass's own view of the same text, with places converted to the
// protocol's lines and UTF-16 characters by this test's own count.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "score/diagnostics.hpp"
#include "score/scanner.hpp"
#include "score/score.hpp"
#include "score/tables.hpp"
#include "synth/instruments.hpp"
#include "tests/lsp/lsp_client.hpp"
#include "tests/support/null_alsa.hpp"
#include "tests/support/temp_dir.hpp"

namespace dovrel::test {
namespace {

// The path is fixed at build time through a macro and not looked up in PATH, so the tests talk to
// the `dovrel-tool` in that directory.
const std::string SERVER = std::string(DOVREL_BIN_DIR) + "/dovrel-tool";

// The clef (U+1D11E) is one code point but two UTF-16 units: every place behind it on its line
// is one character further on in the protocol than in the score's own count.
const std::string SCORE =
    "BPM 90\n"
    "TRACK DeepPad VOL 60 { C4:q Bb3:h3 [E4:e F#4:e] x3 # clef \xF0\x9D\x84\x9E\n"
    "  R:q K:e C4,E4,G4:w }\n"
    "TRACK Melody { \xF0\x9D\x84\x9E:q A4:q Zq C4:z }\n"
    "TRACK BeatBox { K:q S:q }\n";

// Line and UTF-16 character of a byte offset, lines split at LF (the fixtures hold no other
// line break).
Json position_json(std::string_view text, std::size_t offset) {
    // The walk starts at the beginning of the text and steps over whole characters, so `offset`
    // should be the start of a character. One inside a multi-byte character comes out as the place
    // behind it. It must not exceed the size of the text, which is not checked.
    std::size_t line = 0, character = 0;
    for (std::size_t i = 0; i < offset;) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            character = 0;
            ++i;
            continue;
        }
        // The first byte of a UTF-8 character gives its length, which holds only while `i` stands
        // on such a byte in well-formed text.
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // Characters of four bytes lie above U+FFFF and take two UTF-16 units. On the Melody line
        // the clef begins at byte 15 and the ":" behind it at byte 19, but that ":" is character
        // 17.
        character += len == 4 ? 2 : 1;
        i += len;
    }
    return {{"line", line}, {"character", character}};
}

// Both ends are byte offsets and `end` is exclusive, as in the protocol, so equal offsets give an
// empty range, which is what an insertion carries.
Json range_json(std::string_view text, std::size_t begin, std::size_t end) {
    return {{"start", position_json(text, begin)}, {"end", position_json(text, end)}};
}

Json document_id(const std::string& uri) {
    return {{"uri", uri}};
}

// A number as the server writes it: four decimals at most, no trailing zeros.
std::string number(double v) {
    // The precision must match the server's, since hover texts and completion details are searched
    // for these exact digits.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    // "%.4f" always writes a point, so the stripping of zeros stops there at the latest and zeros
    // before it stay: 0.66667 gives "0.6667", while 440 goes from "440.0000" through "440." to
    // "440".
    if (s.back() == '.') s.pop_back();
    return s;
}

// What the diagnostic pass finds, as the protocol should carry it.
Json expected_diagnostics(const std::string& text) {
    // Starts as an empty array because a default Json is null, and null would not equal the empty
    // list of a score without findings.
    Json list = Json::array();
    for (const Diagnostic& d : diagnose_score(text, surprising_voice_note)) {
        // The protocol numbers errors 1, warnings 2 and information 3; a severity that is neither
        // of the first two becomes 3 here.
        const DiagnosticSeverity s = diagnostic_severity(d.kind);
        // Arrays and objects are compared whole, so the server must publish the findings in the
        // pass's order and with no field beyond these four and `source`.
        list.push_back({{"range", range_json(text, d.offset, d.offset + d.size)},
                        {"severity", s == DiagnosticSeverity::Error     ? 1
                                     : s == DiagnosticSeverity::Warning ? 2
                                                                        : 3},
                        {"code", diagnostic_kind_name(d.kind)},
                        {"message", d.message}});
    }
    return list;
}

// The published findings, without the field every one of them shares.
Json published(Json message) {
    // Works on a copy, so the caller's message keeps its `source` fields.
    Json list = message["params"]["diagnostics"];
    for (Json& d : list) {
        EXPECT_EQ(d["source"], "dovrel");
        d.erase("source");
    }
    return list;
}

// Fixture that gives each test a new client which has already been through the handshake, so open
// documents and their versions do not carry over between tests. Tests normally call `open` first,
// which returns once the server has published findings for the text, and then ask about places in
// it through `at`.
class LspSession : public ::testing::Test {
  protected:
    void SetUp() override {
        client_ = std::make_unique<LspClient>(SERVER);
        // The client declares `workDoneProgress` because a server may ask for a progress token
        // only from a client that supports it; WithoutATokenTheServerAsksTheClientForOne depends
        // on this.
        const Json init = client_->request(
            "initialize", {{"processId", nullptr},
                           {"rootUri", nullptr},
                           {"capabilities", {{"window", {{"workDoneProgress", true}}}}}});
        // A fatal failure here keeps the test body from running, so no test goes on with a session
        // that did not start.
        ASSERT_TRUE(init.contains("result")) << init.dump();
        const Json& caps = init["result"]["capabilities"];
        // `position_json` counts UTF-16 units, so with another encoding the places behind the clef
        // would disagree.
        EXPECT_EQ(caps["positionEncoding"], "utf-16");
        // 2 is incremental sync: a change may carry just a range and its new text, as the
        // one-character edit below does.
        EXPECT_EQ(caps["textDocumentSync"]["change"], 2);
        client_->notify("initialized", Json::object());
    }

    // Documents always open as version 1, so later changes in a test must count on from 2. Waiting
    // for the findings also shows that the server has taken in the text before the next request.
    Json open(const std::string& uri, const std::string& text) {
        client_->notify(
            "textDocument/didOpen",
            {{"textDocument",
              {{"uri", uri}, {"languageId", "dovrel"}, {"version", 1}, {"text", text}}}});
        return diagnostics_of(uri, 1);
    }

    // Matching both URI and version keeps findings for an earlier text from being taken for those
    // of the latest edit. The method is tested first because answers have neither `method` nor
    // `params`, and looking up a missing key in a const Json is undefined.
    Json diagnostics_of(const std::string& uri, int version) {
        return client_->wait_for([&](const Json& m) {
            return m.value("method", "") == "textDocument/publishDiagnostics" &&
                   m["params"]["uri"] == uri && m["params"]["version"] == version;
        });
    }

    // Returns the whole answer and not just `result`, so that a test can tell a null result from
    // an error.
    Json at(const std::string& method, const std::string& uri, const Json& position) {
        return client_->request(method,
                                {{"textDocument", document_id(uri)}, {"position", position}});
    }

    std::unique_ptr<LspClient> client_;
};

TEST_F(LspSession, FindingsAreTheDiagnosticPassAtProtocolPlaces) {
    const Json first = open("file:///score.dovrel", SCORE);
    EXPECT_EQ(published(first), expected_diagnostics(SCORE));
    // Guards against an empty comparison: two empty lists would be equal too.
    EXPECT_GE(first["params"]["diagnostics"].size(), 3u);
}

TEST_F(LspSession, AnEditThatBreaksAndOneThatMendsEachGetTheirFindings) {
    const std::string uri = "file:///score.dovrel";
    open(uri, SCORE);
    // Break: the ":" of "A4:q" goes, so the token is dropped (an edit of one character, placed
    // behind the clef, so its UTF-16 place must be right for the right byte to go).
    const std::size_t colon = SCORE.find("A4:q") + 2;
    std::string broken = SCORE;
    broken.erase(colon, 1);
    // A one-character range with empty text is a deletion. The ":" is byte 24 of its line but
    // character 22, because the clef before it takes four bytes and two units.
    const Json cut = {{"range", range_json(SCORE, colon, colon + 1)}, {"text", ""}};
    client_->notify("textDocument/didChange", {{"textDocument", {{"uri", uri}, {"version", 2}}},
                                               {"contentChanges", Json::array({cut})}});
    const Json after_break = published(diagnostics_of(uri, 2));
    EXPECT_EQ(after_break, expected_diagnostics(broken));
    // Makes sure that the edit matters: if both texts had the same findings, a server that ignored
    // the change would pass the check above.
    EXPECT_NE(after_break, expected_diagnostics(SCORE));
    // Mend, by sending the whole text.
    const Json whole = {{"text", SCORE}};
    // A change without a range replaces the whole document, so this result does not depend on the
    // edit before it having landed in the right place.
    client_->notify("textDocument/didChange", {{"textDocument", {{"uri", uri}, {"version", 3}}},
                                               {"contentChanges", Json::array({whole})}});
    EXPECT_EQ(published(diagnostics_of(uri, 3)), expected_diagnostics(SCORE));
}

// The n-th item of a kind in the scan of SCORE.
ScanItem nth_item(const ScoreScan& scan, std::string_view written, ScanKind kind,
                  std::string_view text, int n = 0) {
    // The count goes down only on a full match, because `n--` stands last in the condition: with n
    // = 1 the first match lowers it to 0 and the second is returned. `text` must be the item's
    // whole spelling, so "q" does not match "q3".
    for (const ScanItem& it : scan.items)
        if (it.kind == kind && written.substr(it.begin, it.end - it.begin) == text && n-- == 0)
            return it;
    // Throwing makes a mistyped case fail the test instead of handing back some unrelated item.
    throw std::runtime_error("no such item");
}

TEST_F(LspSession, HoverTellsWhatEachKindOfItemIs) {
    const std::string uri = "file:///score.dovrel";
    open(uri, SCORE);
    const ScoreScan scan = scan_score(SCORE);
    // Seconds per beat at the score's BPM 90: 60 / 90 = 0.6667, so a whole note of 4 beats is told
    // as 2.6667 s.
    const double spb = 60.0 / 90.0;
    const auto freq = [](const char* n) { return number(note_to_freq(n)) + " Hz"; };
    // A duration is not a token by itself, so it is hung on a rest ("R:h3") and the score's own
    // parser gives the beats.
    const auto beats = [&](const char* d) { return parse_token(std::string("R:") + d).beats; };
    struct Case {
        ScanKind kind;
        std::string text;
        std::vector<std::string> says;
    };
    const std::string rhodes(instrument_for_upper_name("DEEPPAD").voice().name);
    const std::string fallback(fallback_instrument().voice().name);
    // Every string in `says` must occur in the hover text. The group [E4:e F#4:e] x3 has 2 steps,
    // so 3 copies make 6; at half a beat each that is 3 beats, or 2 s at 90 BPM. Its "[" and its
    // "x3" are separate items of the same kind and tell the same counts. Flats are answered in
    // sharps, hence A#3 for Bb3.
    const Case cases[] = {
        {ScanKind::TrackName, "DeepPad", {"**" + rhodes + "**", "keyword `EP`"}},
        {ScanKind::TrackName, "Melody", {"**" + fallback + "**", "\"lead\", the default"}},
        {ScanKind::TrackName, "BeatBox", {"drum track"}},
        {ScanKind::Note, "C4", {freq("C4"), "MIDI note 60", "pitch C4"}},
        {ScanKind::Note, "Bb3", {freq("Bb3"), "MIDI note 58", "pitch A#3"}},
        {ScanKind::Note, "F#4", {freq("F#4"), "MIDI note 66"}},
        {ScanKind::Duration, "q", {"1 beat (" + number(spb) + " s at 90 BPM)"}},
        {ScanKind::Duration,
         "h3",
         {number(beats("h3")) + " beats (" + number(beats("h3") * spb) + " s", "triplet"}},
        {ScanKind::Duration, "w", {"4 beats (" + number(4 * spb) + " s"}},
        {ScanKind::Duration, "z", {"no length letter"}},
        {ScanKind::Repeat, "[", {"**3** copies", "6 steps", "3 beats (" + number(3 * spb) + " s"}},
        {ScanKind::Repeat, "x3", {"**3** copies", "6 steps"}},
        {ScanKind::Drum, "K", {"Kick"}},
        {ScanKind::Drum, "S", {"Snare"}},
        {ScanKind::Rest, "R", {"Rest"}},
        {ScanKind::Keyword, "VOL", {"volume"}},
        {ScanKind::Keyword, "BPM", {"tempo"}},
        {ScanKind::Number, "90", {"**90** beats per minute", number(spb) + " s"}},
        {ScanKind::Number, "60", {"**60%**", "times 0.6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ScanItem item = nth_item(scan, SCORE, c.kind, c.text);
        // In the middle of the item, where a pointer rests.
        const std::size_t middle = item.begin + (item.end - item.begin) / 2;
        const Json answer = at("textDocument/hover", uri, position_json(SCORE, middle));
        ASSERT_TRUE(answer["result"].is_object()) << answer.dump();
        // The range must cover the whole item wherever in it the pointer rests: "DeepPad" is asked
        // about at its fourth letter, and a one-character item such as "[" at its start.
        EXPECT_EQ(answer["result"]["range"], range_json(SCORE, item.begin, item.end));
        const std::string said = answer["result"]["contents"]["value"];
        for (const std::string& s : c.says) EXPECT_NE(said.find(s), std::string::npos) << said;
    }
    // A dropped token tells why, in the words of the scan.
    for (const ScanItem& it : scan.items) {
        if (it.kind != ScanKind::Token || it.verdict != Verdict::Dropped) continue;
        const Json answer = at("textDocument/hover", uri, position_json(SCORE, it.begin));
        // Full equality, unlike the substring checks above, so the server may not add wording of
        // its own around the scan's reason.
        EXPECT_EQ(answer["result"]["contents"]["value"], it.reason);
    }
    // Between items there is nothing to tell.
    EXPECT_TRUE(
        at("textDocument/hover", uri, position_json(SCORE, SCORE.find("{ C4") + 1))["result"]
            .is_null());
}

TEST_F(LspSession, CompletionOffersWhatFitsWhereTheCursorIs) {
    // BEAT and DRUM are put in by hand and the rest is gathered from VOICES. Empty entries in a
    // voice's keyword list are skipped, or an empty label would be expected.
    std::set<std::string> keywords{"BEAT", "DRUM"};
    for (const Voice& v : VOICES)
        for (std::string_view k : v.keywords)
            if (!k.empty()) keywords.emplace(k);
    std::set<std::string> lengths;
    for (const DurationEntry& d : DURATION_MAP) lengths.emplace(1, d.letter);
    // With `among` empty the labels must equal `exactly`, even if that is empty too, as after "VOL
    // ", where nothing may be offered. Otherwise the labels need only include those in `among`.
    struct Case {
        std::string before;  // the text up to the cursor
        std::set<std::string> exactly;
        std::set<std::string> among;
    };
    // The offers are not narrowed to the typed prefix: "TRACK Deep" still expects every keyword,
    // and "E" still expects C4. Track options already given drop out, so after "VOL 50 " just LPF
    // and REVERB remain, even when the options stand on the next line.
    const Case cases[] = {
        {"BPM 90\n", {"TRACK", "BPM"}, {}},
        {"TRACK A { C4:", lengths, {}},
        {"TRACK A {\n  [C4:q D4:", lengths, {}},
        {"TRACK A { C4:q E", {}, {"E4", "Eb4", "C4", "R", "K", "S"}},
        {"TRACK A { C4,E", {}, {"E4", "G4"}},
        {"TRACK A { D5", {}, {"D5", "F#5"}},
        {"TRACK ", keywords, {}},
        {"TRACK Deep", keywords, {}},
        {"TRACK Pad ", {"VOL", "LPF", "REVERB"}, {}},
        {"TRACK Pad VOL 50 ", {"LPF", "REVERB"}, {}},
        {"TRACK Pad\n  VOL 50 LPF 0.5 ", {"REVERB"}, {}},
        {"TRACK Pad VOL ", {}, {}},
        {"TRACK A { C4:q }\n", {"TRACK", "BPM"}, {}},
    };
    // A new URI per case lets each text open as version 1 beside the earlier ones.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        const std::string uri = "file:///c" + std::to_string(n++) + ".dovrel";
        // The cursor stands at the end of its line with more text behind it, so the server must go
        // by the position and not by the end of the document.
        const std::string text = c.before + "\n}\n";
        open(uri, text);
        const Json answer =
            at("textDocument/completion", uri, position_json(text, c.before.size()));
        ASSERT_TRUE(answer["result"].is_object()) << answer.dump();
        std::set<std::string> labels;
        for (const Json& item : answer["result"]["items"]) {
            labels.insert(item["label"].get<std::string>());
            // The edit replaces the word typed so far (after any ":" or ","), up to the cursor.
            std::size_t from = c.before.size();
            // The cast matters because `isspace` is undefined for negative values, which bytes
            // above 0x7F can be where char is signed.
            while (from > 0 && !std::isspace(static_cast<unsigned char>(c.before[from - 1])) &&
                   c.before[from - 1] != ':' && c.before[from - 1] != ',' &&
                   c.before[from - 1] != '[' && c.before[from - 1] != '{')
                --from;
            // "TRACK A { C4,E" is 14 bytes long and the walk back stops behind the ",", so the
            // edit covers 13 to 14 and leaves "C4," alone. After "C4:" the walk does not move and
            // the range is empty.
            EXPECT_EQ(item["textEdit"]["range"], range_json(text, from, c.before.size()));
        }
        if (c.among.empty())
            EXPECT_EQ(labels, c.exactly);
        else
            for (const std::string& s : c.among) EXPECT_TRUE(labels.contains(s)) << s;
    }
}

TEST_F(LspSession, NoteCompletionsSayTheirFrequency) {
    const std::string text = "TRACK A { A\n}";
    open("file:///n.dovrel", text);
    // The text up to and including the typed "A" is 11 characters, so the cursor is right behind
    // it.
    const Json answer = at("textDocument/completion", "file:///n.dovrel", position_json(text, 11));
    bool seen = false;
    for (const Json& item : answer["result"]["items"])
        if (item["label"] == "A4") {
            EXPECT_EQ(item["detail"], number(note_to_freq("A4")) + " Hz, MIDI note 69");
            seen = true;
        }
    // Without this flag a list that lacks A4 would pass, since the loop would have compared
    // nothing.
    EXPECT_TRUE(seen);
}

TEST_F(LspSession, SymbolsAreTheTracksWhereTheScannerFindsThem) {
    const std::string uri = "file:///score.dovrel";
    // A block written once in a repeat group is one symbol.
    const std::string text = SCORE + "[TRACK Twice { C4:q }] x2\n";
    open(uri, text);
    const ScoreScan scan = scan_score(text);
    Json expected = Json::array();
    // No block can begin at SIZE_MAX, so the first one is kept even at offset 0.
    std::size_t last = SIZE_MAX;
    for (std::size_t i = 0; i < scan.items.size(); ++i) {
        const ScanItem& b = scan.items[i];
        // Copies of a repeated block share the offset where it is written, so an equal `begin`
        // marks a copy of the block just taken.
        if (b.kind != ScanKind::Block || b.begin == last) continue;
        last = b.begin;
        const ScanItem& name = scan.items[i + 2];  // after the block, its keyword, then its name
        ASSERT_EQ(name.kind, ScanKind::TrackName);
        expected.push_back({{"name", std::string(scan.text_of(name))},
                            {"range", range_json(text, b.begin, b.end)},
                            {"selectionRange", range_json(text, name.begin, name.end)}});
    }
    Json got = client_->request("textDocument/documentSymbol",
                                {{"textDocument", document_id(uri)}})["result"];
    // These two fields are left out of the comparison, which is about names and places; a further
    // unexpected field would still make it fail.
    for (Json& s : got) {
        s.erase("detail");
        s.erase("kind");
    }
    EXPECT_EQ(got, expected);
    // DeepPad, Melody, BeatBox and Twice, the last counted once despite its x2.
    EXPECT_EQ(got.size(), 4u);
}

TEST_F(LspSession, ANoteLeadsNowhere) {
    open("file:///score.dovrel", SCORE);
    const Json answer = at("textDocument/definition", "file:///score.dovrel",
                           position_json(SCORE, SCORE.find("C4")));
    // A null result is a valid answer meaning "no definition", whereas an error has no `result` at
    // all, so its presence is checked before its value.
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    EXPECT_TRUE(answer["result"].is_null());
}

TEST_F(LspSession, RenderWritesTheSongBesideTheScoreAndReportsProgress) {
    TempDir dir;
    const std::string score = "BPM 120\nTRACK Lead { C4:q E4:q }\n";
    const auto path = dir.write("my song.dovrel", "TRACK Old { C4:q }\n");
    // The space is percent-encoded as a file URI requires; the server has to decode it to write
    // "my song.mp3" beside the score.
    const std::string uri = "file://" + (dir.path() / "my%20song.dovrel").string();
    // The editor's text, not yet saved, is what is rendered.
    open(uri, score);
    const Json answer = client_->request(
        "workspace/executeCommand",
        {{"command", "dovrel.render"}, {"arguments", {uri}}, {"workDoneToken", "r1"}});
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    const std::filesystem::path song = dir.path() / "my song.mp3";
    EXPECT_EQ(answer["result"]["song"], song.string());
    std::ifstream in(song, std::ios::binary);
    // Filled with zero bytes first, so a missing or too short file fails the comparison with
    // "ID3", the opening of an ID3v2 tag.
    std::string head(3, '\0');
    in.read(head.data(), 3);
    EXPECT_EQ(head, "ID3");
    std::vector<std::string> kinds;
    for (const Json& m : client_->kept())
        if (m.value("method", "") == "$/progress" && m["params"]["token"] == "r1")
            kinds.push_back(m["params"]["value"]["kind"]);
    // Must be fatal, because `front` and `back` on an empty vector are undefined. How many reports
    // come between begin and end is left open.
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds.front(), "begin");
    EXPECT_EQ(kinds.back(), "end");
}

TEST_F(LspSession, WithoutATokenTheServerAsksTheClientForOne) {
    TempDir dir;
    const auto path = dir.write("s.dovrel", "TRACK Lead { C4:q }\n");
    const std::string uri = "file://" + path.string();
    // Sent by hand and not through `request`, since the server's own request for a token has to be
    // answered before the command's answer is awaited. The argument is an object with a `uri`
    // here, where the other render tests pass the bare URI.
    client_->send({{"jsonrpc", "2.0"},
                   {"id", 500},
                   {"method", "workspace/executeCommand"},
                   {"params", {{"command", "dovrel.render"}, {"arguments", {{{"uri", uri}}}}}}});
    const Json create = client_->wait_for(
        [](const Json& m) { return m.value("method", "") == "window/workDoneProgress/create"; });
    const Json token = create["params"]["token"];
    // The answer repeats the server's own request id, which is how the server matches it to its
    // question.
    client_->send({{"jsonrpc", "2.0"}, {"id", create["id"]}, {"result", nullptr}});
    // Notifications carry no id, so its presence is tested before it is read.
    const Json answer =
        client_->wait_for([](const Json& m) { return m.contains("id") && m["id"] == 500; });
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "s.mp3"));
    bool ended = false;
    for (const Json& m : client_->kept())
        if (m.value("method", "") == "$/progress" && m["params"]["token"] == token &&
            m["params"]["value"]["kind"] == "end")
            ended = true;
    EXPECT_TRUE(ended);
}

TEST_F(LspSession, ARefusedScoreIsAFailedCommandAndNoSong) {
    TempDir dir;
    const auto path = dir.write("z.dovrel", "BPM 0\nTRACK Lead { C4:q }\n");
    const std::string uri = "file://" + path.string();
    // The document is not opened first, so the server has to take the score from the file.
    const Json answer = client_->request(
        "workspace/executeCommand",
        {{"command", "dovrel.render"}, {"arguments", {uri}}, {"workDoneToken", "z"}});
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    // -32803 is the protocol's RequestFailed: the request was well formed but could not be carried
    // out.
    EXPECT_EQ(answer["error"]["code"], -32803);
    EXPECT_NE(answer["error"]["message"].get<std::string>().find("Tempo is 0"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "z.mp3"));
}

TEST_F(LspSession, ShutdownThenExitEndsWell) {
    EXPECT_TRUE(client_->request("shutdown", nullptr)["result"].is_null());
    // After shutdown the protocol allows just `exit`; other requests get -32600, InvalidRequest,
    // so the missing params do not matter here.
    EXPECT_EQ(client_->request("textDocument/hover", Json::object())["error"]["code"], -32600);
    client_->notify("exit", nullptr);
    // The protocol asks for exit code 0 when shutdown came before exit, and 1 otherwise.
    EXPECT_EQ(client_->finish(), 0);
}

// Does not use LspSession, whose SetUp would make the client before the body could call
// `use_null_alsa_device`. What to expect is settled before the server is asked, so a refusal where
// live output is expected fails the test instead of being accepted.
TEST(LspPlay, PlaysOnTheLiveOutputOrSaysWhyNot) {
    const bool live = live_playback_expected(use_null_alsa_device());
    LspClient client(SERVER);
    client.request("initialize", {{"capabilities", Json::object()}});
    TempDir dir;
    const auto path = dir.write("p.dovrel", "TRACK Lead { C4:q }\n");
    const Json answer =
        client.request("workspace/executeCommand",
                       {{"command", "dovrel.play"}, {"arguments", {"file://" + path.string()}}});
    if (live) {
        ASSERT_TRUE(answer.contains("result")) << answer.dump();
        // The answer names the file by its path, not by the URI that was sent.
        EXPECT_EQ(answer["result"]["playing"], path.string());
        const Json stop = client.request(
            "workspace/executeCommand", {{"command", "dovrel.stop"}, {"arguments", Json::array()}});
        EXPECT_TRUE(stop.contains("result")) << stop.dump();
    } else {
        ASSERT_TRUE(answer.contains("error")) << answer.dump();
        EXPECT_EQ(answer["error"]["message"], "Cannot play: no audio output is available here");
    }
}

}  // namespace
}  // namespace dovrel::test
