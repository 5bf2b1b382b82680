#pragma once
// The score as the reader sees it, located in the text as written. Every tool that needs the
// tokens, spans or verdicts of a score asks here: the scan follows the reader's own rules
// (reader.cpp), so a change of the language is one change.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel {

enum class ScanKind : std::uint8_t {
    // Parts, as an editor colours them.
    Repeat = 1,  // a bracket, or the "x" and count, of a repeat group the reader opens
    Keyword,     // TRACK, VOL, LPF, REVERB of a block; BPM of a tempo statement
    TrackName,   // the name of a block
    Number,      // an option value or a tempo
    Note,        // a pitched note name of a token ("C4", "Bb3")
    Drum,        // a kick or snare hit ("K", "s")
    Rest,        // "R"
    Duration,    // the duration part of a token ("q", "e.", "h3")
    Comment,     // in a body "#" to its line's last token; outside, a line that begins with "#"
    // Regions.
    Block,        // a track block, "TRACK" to "}"
    Header,       // a "TRACK" that starts no block, up to where its reason lies
    TempoLine,    // a line outside the blocks that begins with the keyword BPM
    Token,        // a token of a body
    IgnoredText,  // any other text outside the blocks
    Bracket,      // a bracket that forms no repeat group
    Score,        // the whole score, when the reader refuses it
    // The extended language of a score with the line "DOVREL 2". Parts:
    Dynamic,       // a level: !ppp, !pp, !p, !mp, !mf, !f, !ff, !fff, !vN
    Hairpin,       // !< or !>
    Articulation,  // an accent ">", tie "~" or staccato "'" right after a duration
    PartUse,       // "$name"
    PartName,      // the name of a part block
    // Regions:
    PartBlock,    // a part block, "PART" to "}"
    VersionLine,  // the line "DOVREL 2" (its keyword and number are parts)
};

enum class Verdict : std::uint8_t {
    Read,     // the reader takes it in
    Ignored,  // passed over by design: comments, text outside the blocks
    Dropped,  // malformed or replaced, and left out; the reason says why
    Refused,  // the reader refuses the whole score for it; the reason says why
};

struct ScanItem {
    ScanKind kind = ScanKind::Token;
    Verdict verdict = Verdict::Read;
    // Bytes of the text as written. A thing read from a repeat group stands where it is
    // written, once for every copy the reader reads. A part never crosses a place where copies
    // were joined; a region covers the text from its first to its last byte.
    std::size_t begin = 0, end = 0;
    // Bytes of the text as the reader reads it (repeat groups expanded): ScoreScan::read_text.
    std::size_t read_begin = 0, read_end = 0;
    std::string reason;  // why it is dropped or refused

    bool operator==(const ScanItem&) const = default;
};

struct ScoreScan {
    std::string read_text;  // the text with its repeat groups expanded
    // In reading order: the group marks, then each block with its header parts and body items,
    // then the lines outside the blocks, then brackets that form no group.
    std::vector<ScanItem> items;

    std::string_view text_of(const ScanItem& item) const {
        return std::string_view(read_text).substr(item.read_begin, item.read_end - item.read_begin);
    }
};

// Scans a score text (UTF-8). Never throws for a score: what makes the reader refuse it comes
// back as an item with the verdict Refused.
ScoreScan scan_score(std::string_view text);

// A coloured stretch of text: where it starts and how long it is, in the units of the text it
// was computed from (bytes for `score_spans`), and what it is (a part kind of ScanKind).
struct ScoreSpan {
    int start = 0;
    int length = 0;
    ScanKind kind = ScanKind::Keyword;

    bool operator==(const ScoreSpan&) const = default;
    auto operator<=>(const ScoreSpan&) const = default;
};

// The parts of a score text as an editor colours them, in byte offsets of the text, sorted,
// never overlapping and never crossing a line break. Only what the reader reads is coloured
// (and comments); a header that forms no block, a spoilt tempo line or a dropped token stays
// plain. Where one written place is read in several ways (the copies of a repeat group), a
// group's mark wins over a token's part, that over a header's or tempo's part, that over a
// comment, and among equals the first copy.
std::vector<ScoreSpan> score_spans(std::string_view text);

}  // namespace dovrel
