// The editor grammar (share/dovrel/dovrel.tmLanguage.json) against the scanner: every kind the
// scanner has is given a scope by some rule, the rule's regular expression marks exactly the text
// the scanner puts in that kind on a sample score, and text the scanner does not read as a kind
// is not marked as it. The grammar keeps to regular expressions that Oniguruma (the editors'
// engine) and ECMAScript share, so std::regex runs them here.

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "score/scanner.hpp"
#include "tests/support/temp_dir.hpp"

namespace dovrel {
namespace {

using S = ScanKind;
using Json = nlohmann::json;

// How a kind's items are checked against the rules that give its scope.
enum class Check {
    Exact,   // a match, or one of its captures, covers exactly the item
    Start,   // a match starts where the item starts (a header: the keyword is marked)
    Region,  // a begin/end rule: its begin starts the item, its end ends it
    Root,    // the whole text: the grammar's own scope
};

struct KindScope {
    ScanKind kind;
    const char* scope;
    Check check;
};

// One row per kind, in the order of ScanKind (VersionLine is its last kind).
constexpr std::array<KindScope, 23> KIND_SCOPES{{
    {S::Repeat, "keyword.operator.repeat.dovrel", Check::Exact},
    {S::Keyword, "keyword.other.dovrel", Check::Exact},
    {S::TrackName, "entity.name.section.track.dovrel", Check::Exact},
    {S::Number, "constant.numeric.dovrel", Check::Exact},
    {S::Note, "constant.other.note.dovrel", Check::Exact},
    {S::Drum, "constant.other.drum.dovrel", Check::Exact},
    {S::Rest, "constant.other.rest.dovrel", Check::Exact},
    {S::Duration, "storage.type.duration.dovrel", Check::Exact},
    {S::Comment, "comment.line.number-sign.dovrel", Check::Exact},
    {S::Block, "meta.block.track.dovrel", Check::Region},
    {S::Header, "invalid.illegal.header.dovrel", Check::Start},
    {S::TempoLine, "meta.tempo.dovrel", Check::Exact},
    {S::Token, "meta.token.dovrel", Check::Exact},
    {S::IgnoredText, "comment.block.ignored.dovrel", Check::Exact},
    {S::Bracket, "invalid.illegal.bracket.dovrel", Check::Exact},
    {S::Score, "source.dovrel", Check::Root},
    {S::Dynamic, "support.function.dynamic.dovrel", Check::Exact},
    {S::Hairpin, "keyword.operator.hairpin.dovrel", Check::Exact},
    {S::Articulation, "keyword.operator.articulation.dovrel", Check::Exact},
    {S::PartUse, "variable.other.part.dovrel", Check::Exact},
    {S::PartName, "entity.name.function.part.dovrel", Check::Exact},
    {S::PartBlock, "meta.block.part.dovrel", Check::Region},
    {S::VersionLine, "meta.version.dovrel", Check::Exact},
}};

const KindScope& row_of(ScanKind kind) {
    return KIND_SCOPES[static_cast<std::size_t>(kind) - 1];
}

// A score with every kind in it, one block header per line as the grammar colours blocks.
const char* const SAMPLE =
    "# A sample\n"
    "BPM 84\n"
    "TRACK Keys VOL 60 LPF 0.4 REVERB 0.5 {\n"
    "    [Eb3,G3,Bb3:w r:h] x2 # chords \t\n"
    "    K,s:e. C-1:q3 F#4:h\n"
    "}\n"
    "TRACK Sub-Bass { C2:w }\n"
    "just words\n"
    "words before TRACK Pad { E4:w # held }\n"
    "  track beat { k:q S:q } ]\n";

// The forms of the extended language.
const char* const EXTENDED_SAMPLE =
    "DOVREL 2\n"
    "BPM 84\n"
    "BPM 60 AT 16.5 OVER 4\n"
    "bpm 100 at 32\n"
    "PART hook { E4:e G4:e' !v80 A4:q>~ A4:h }\n"
    "part Fill { $hook K:e S:e }\n"
    "TRACK Keys VOL 60 LPF 0.4 REVERB 0.5 SWING 62 {\n"
    "    !pp !< [C4,E4:q~ C4,E4:e] x2 !ff $hook !> $Fill !p C4:q.'~> C4:q\n"
    "}\n";

Json load_grammar() {
    const std::string text =
        test::read_all(std::string(DOVREL_SOURCE_DIR) + "/share/dovrel/dovrel.tmLanguage.json");
    return Json::parse(text);
}

// A regular expression of the grammar with the scope it gives to one of its groups.
struct Marker {
    std::string pattern;
    std::regex regex;
    std::size_t group;
    std::string scope;
    bool is_end = false;  // the end of a begin/end rule
};

void add_marker(std::vector<Marker>& out, const std::string& pattern, std::size_t group,
                const std::string& scope, bool is_end = false) {
    out.push_back({pattern, std::regex(pattern, std::regex::ECMAScript), group, scope, is_end});
}

// Every scope the rules of the grammar give, with the expression and group that give it.
std::vector<Marker> markers_of(const Json& grammar) {
    std::vector<Marker> out;
    auto captures = [&](const Json& rule, const char* key, const std::string& pattern, bool end) {
        if (!rule.contains(key)) return;
        for (const auto& [group, capture] : rule.at(key).items())
            if (capture.contains("name"))
                add_marker(out, pattern, std::stoul(group), capture.at("name"), end);
    };
    for (const auto& [key, rule] : grammar.at("repository").items()) {
        if (rule.contains("match")) {
            const std::string match = rule.at("match");
            if (rule.contains("name")) add_marker(out, match, 0, rule.at("name"));
            captures(rule, "captures", match, false);
        }
        if (rule.contains("begin")) {
            const std::string begin = rule.at("begin"), end = rule.at("end");
            if (rule.contains("name")) {
                add_marker(out, begin, 0, rule.at("name"));
                add_marker(out, end, 0, rule.at("name"), true);
            }
            captures(rule, "beginCaptures", begin, false);
            captures(rule, "endCaptures", end, true);
        }
    }
    return out;
}

// The stretches that group `group` of `re` covers in matches that start anywhere on the line
// [line_begin, line_end) of `text`, as an editor tries the expression at every place of a line.
std::set<std::pair<std::size_t, std::size_t>> stretches(const std::string& text,
                                                        std::size_t line_begin,
                                                        std::size_t line_end, const std::regex& re,
                                                        std::size_t group) {
    std::set<std::pair<std::size_t, std::size_t>> out;
    const auto first = text.begin();
    for (std::size_t s = line_begin; s <= line_end; ++s) {
        auto flags = std::regex_constants::match_continuous;
        if (s > line_begin) flags |= std::regex_constants::match_prev_avail;
        std::smatch m;
        if (!std::regex_search(first + static_cast<std::ptrdiff_t>(s),
                               first + static_cast<std::ptrdiff_t>(line_end), m, re, flags))
            continue;
        if (group >= m.size() || !m[group].matched) continue;
        const auto b = static_cast<std::size_t>(m[group].first - first);
        out.emplace(b, b + static_cast<std::size_t>(m[group].length()));
    }
    return out;
}

// The line of `text` (split at LF) that holds byte `at`.
std::pair<std::size_t, std::size_t> line_around(const std::string& text, std::size_t at) {
    const std::size_t b = at == 0 ? 0 : text.rfind('\n', at - 1);
    const std::size_t e = text.find('\n', at);
    return {b == std::string::npos || at == 0 ? 0 : b + 1,
            e == std::string::npos ? text.size() : e};
}

// Whether a rule that gives `scope` (the ends of begin/end rules, or the others) marks a stretch
// of the line that `fits`.
template <class Fits>
bool some_marker(const std::vector<Marker>& markers, const std::string& scope, bool ends,
                 const std::string& text, std::pair<std::size_t, std::size_t> line, Fits fits) {
    for (const Marker& m : markers) {
        if (m.scope != scope || m.is_end != ends) continue;
        for (const auto& [b, e] : stretches(text, line.first, line.second, m.regex, m.group))
            if (fits(b, e)) return true;
    }
    return false;
}

// Whether the grammar marks the item with its kind's scope as the kind's check asks.
bool marked(const std::vector<Marker>& markers, const std::string& text, const ScanItem& item,
            const KindScope& row) {
    const auto line = line_around(text, item.begin);
    const auto starts = [&](std::size_t b, std::size_t) { return b == item.begin; };
    switch (row.check) {
        case Check::Exact:
            return some_marker(
                markers, row.scope, false, text, line,
                [&](std::size_t b, std::size_t e) { return b == item.begin && e == item.end; });
        case Check::Start:
            return some_marker(markers, row.scope, false, text, line, starts);
        case Check::Region:
            return some_marker(markers, row.scope, false, text, line, starts) &&
                   some_marker(markers, row.scope, true, text, line_around(text, item.end - 1),
                               [&](std::size_t, std::size_t e) { return e == item.end; });
        case Check::Root:
            break;
    }
    return false;
}

TEST(Grammar, HasOneScopeForEveryKindOfTheScanner) {
    ASSERT_EQ(KIND_SCOPES.size(), static_cast<std::size_t>(S::VersionLine));
    for (std::size_t i = 0; i < KIND_SCOPES.size(); ++i)
        EXPECT_EQ(static_cast<std::size_t>(KIND_SCOPES[i].kind), i + 1) << "row " << i;

    const Json grammar = load_grammar();
    EXPECT_EQ(grammar.at("scopeName"), row_of(S::Score).scope);
    EXPECT_EQ(grammar.at("fileTypes"), Json::array({"dovrel"}));
    const std::vector<Marker> markers = markers_of(grammar);
    for (const KindScope& row : KIND_SCOPES) {
        if (row.check == Check::Root) continue;
        bool given = false;
        for (const Marker& m : markers) given |= m.scope == row.scope;
        EXPECT_TRUE(given) << "no rule gives " << row.scope;
    }
}

// Every include names a rule of the repository, and every rule is reached from the top.
TEST(Grammar, ReachesEveryRuleFromTheTop) {
    const Json grammar = load_grammar();
    const Json& repository = grammar.at("repository");
    std::set<std::string> reached;
    std::vector<const Json*> pending{&grammar};
    while (!pending.empty()) {
        const Json* node = pending.back();
        pending.pop_back();
        if (node->is_object() && node->contains("include")) {
            const std::string name = node->at("include");
            ASSERT_EQ(name.rfind('#', 0), 0u) << name;
            ASSERT_TRUE(repository.contains(name.substr(1))) << name << " names no rule";
            if (reached.insert(name.substr(1)).second)
                pending.push_back(&repository.at(name.substr(1)));
            continue;
        }
        if (!node->is_structured()) continue;
        for (const auto& [key, child] : node->items())
            if (key != "repository") pending.push_back(&child);
    }
    for (const auto& [key, rule] : repository.items())
        EXPECT_TRUE(reached.count(key)) << key << " is reached from no pattern";
}

// Checks that the grammar marks every item the scanner finds in `text` with its kind's scope;
// returns the kinds found.
std::set<ScanKind> expect_marked_as_scanned(const std::string& text) {
    const ScoreScan scan = scan_score(text);
    const std::vector<Marker> markers = markers_of(load_grammar());
    std::set<ScanKind> seen;
    for (const ScanItem& item : scan.items) {
        const KindScope& row = row_of(item.kind);
        seen.insert(item.kind);
        EXPECT_TRUE(marked(markers, text, item, row))
            << row.scope << " does not mark '" << text.substr(item.begin, item.end - item.begin)
            << "' at byte " << item.begin;
    }
    return seen;
}

TEST(Grammar, MarksWhatTheScannerFindsAsItsKind) {
    const std::set<ScanKind> seen = expect_marked_as_scanned(SAMPLE);
    // The sample holds every kind of a plain score but a refused score, which the grammar's
    // scope covers whole.
    for (const KindScope& row : KIND_SCOPES) {
        if (row.check != Check::Root && row.kind < S::Dynamic) {
            EXPECT_TRUE(seen.count(row.kind)) << row.scope;
        }
    }
}

TEST(Grammar, MarksTheFormsOfTheExtendedLanguageAsTheScannerFindsThem) {
    const std::set<ScanKind> seen = expect_marked_as_scanned(EXTENDED_SAMPLE);
    for (const KindScope& row : KIND_SCOPES)
        if (row.kind >= S::Dynamic) {
            EXPECT_TRUE(seen.count(row.kind)) << row.scope;
        }
}

// Lines that the scanner does not read as a kind get no scope of that kind anywhere.
TEST(Grammar, LeavesWhatTheReaderDoesNotTakeUnmarked) {
    const struct Case {
        const char* line;
        ScanKind kind;
    } cases[] = {
        {"BPM 86 # slow", S::TempoLine},
        {"BPM90", S::TempoLine},
        {"BPM", S::TempoLine},
        {"TRACK Sub-Bass { C2:w }", S::Block},
        {"TRACK A VOL50 { C4:q }", S::Block},
        {"TRACKS A { C4:q }", S::Block},
        {"TRACK My Lead { C4:q }", S::Block},
        {"TRACK A { C4:q] X3 }", S::Repeat},
        {"TRACK A { F4 C4 }", S::Token},
        {"TRACK A { X4:q }", S::Note},
        {"TRACK A { K4:q }", S::Drum},
        {"TRACK A { R,C4:q }", S::Rest},
    };
    const std::vector<Marker> markers = markers_of(load_grammar());
    for (const Case& c : cases) {
        const std::string text = c.line;
        SCOPED_TRACE(text);
        // The premise, from the scanner: it reads nothing of this kind here.
        for (const ScanItem& item : scan_score(text).items)
            ASSERT_FALSE(item.kind == c.kind && item.verdict == Verdict::Read);
        const KindScope& row = row_of(c.kind);
        for (const Marker& m : markers) {
            if (m.scope != row.scope || m.is_end) continue;
            const auto found = stretches(text, 0, text.size(), m.regex, m.group);
            EXPECT_TRUE(found.empty())
                << m.pattern << " marks '"
                << text.substr(found.begin()->first, found.begin()->second - found.begin()->first)
                << "' as " << row.scope;
        }
    }
}

}  // namespace
}  // namespace dovrel
