#pragma once
// What the server tells about one score: its findings, hover texts, completions, symbols and
// definitions, all from the scanner's located items and the diagnostic pass (no second reader),
// as JSON values of the editor protocol.
//
// Hover and definition go through one table keyed by the scanner's item kind
// (score_features.cpp, KIND_FEATURES): a kind the scanner learns gets its row there.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "score/scanner.hpp"
#include "score/score.hpp"
#include "tools/lsp/text_map.hpp"

namespace dovrel::lsp {

using Json = nlohmann::json;

// The largest score the server checks as it is typed, in bytes of text, as written and with its
// repeat groups expanded. The scan keeps a located item for every part of every copy, some
// hundred bytes each, so a score of this size already takes a few hundred MB to check; a larger
// one gets a single finding that says so (`dovrel-tool lint` checks it whole).
inline constexpr std::size_t MAX_CHECKED_TEXT = std::size_t{4} << 20;  // 4 MiB

// A repeat group as written: where it stands and how often its inner text is read.
struct RepeatGroup {
    std::size_t begin = 0;               // the "["
    std::size_t close = 0;               // the "]"
    std::size_t end = 0;                 // past the count
    std::optional<std::uint64_t> count;  // empty for a count too large for a number
};

// What the scan and the reader say of a document's text.
struct ScoreAnalysis {
    std::string unchecked;  // why the score is not checked (too large), or empty
    ScoreScan scan;
    std::optional<ParsedScore> score;  // empty when the reader refuses the score
    std::vector<RepeatGroup> groups;
};

// One open document.
class ScoreDocument {
  public:
    explicit ScoreDocument(std::string text, std::int64_t version = 0);
    // The map refers into the text, whose bytes a move may carry to another place (a short
    // string lives inside the object): a moved document maps its text anew.
    ScoreDocument(ScoreDocument&& other);
    ScoreDocument& operator=(ScoreDocument&& other);
    ScoreDocument(const ScoreDocument&) = delete;
    ScoreDocument& operator=(const ScoreDocument&) = delete;

    const std::string& text() const { return text_; }
    const TextMap& map() const { return map_; }
    std::int64_t version() const { return version_; }
    void set_version(std::int64_t v) { version_ = v; }

    // Replaces the whole text, or the bytes [from, to) of it.
    void replace(std::string text);
    void edit(std::size_t from, std::size_t to, std::string_view with);

    // The analysis of the current text, made on first use after a change.
    const ScoreAnalysis& analysis() const;

  private:
    std::string text_;
    TextMap map_;
    std::int64_t version_;
    mutable std::unique_ptr<ScoreAnalysis> analysis_;
};

// A protocol range of the bytes [begin, end) of the document.
Json range_json(const TextMap& map, std::size_t begin, std::size_t end);

// The findings of `dovrel-tool lint` for the text, as protocol diagnostics (the same findings
// at the same places, in the protocol's lines and UTF-16 characters).
Json diagnostics_json(const ScoreDocument& doc);

// A Hover for the item at the byte offset, or null.
Json hover_json(const ScoreDocument& doc, std::size_t offset);

// A CompletionList for the byte offset.
Json completion_json(const ScoreDocument& doc, std::size_t offset);

// DocumentSymbol[]: the tracks.
Json symbols_json(const ScoreDocument& doc);

// Location of what the item at the offset refers to, or null.
Json definition_json(const ScoreDocument& doc, std::size_t offset);

}  // namespace dovrel::lsp
