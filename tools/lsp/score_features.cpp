// Hover, completion, symbols and definitions of a score, built on the located scan.

#include "tools/lsp/score_features.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <span>

#include "common/error.hpp"
#include "common/text.hpp"
#include "score/diagnostics.hpp"
#include "score/repeats.hpp"
#include "score/tables.hpp"
#include "score/upper_case.hpp"
#include "synth/instruments.hpp"
#include "synth/track.hpp"

namespace dovrel::lsp {

namespace {

// Protocol constants.
constexpr int SEVERITY_ERROR = 1, SEVERITY_WARNING = 2, SEVERITY_INFORMATION = 3;
constexpr int COMPLETION_PROPERTY = 10, COMPLETION_UNIT = 11, COMPLETION_VALUE = 12,
              COMPLETION_KEYWORD = 14, COMPLETION_CONSTANT = 21, COMPLETION_REFERENCE = 18;
constexpr int SYMBOL_CLASS = 5, SYMBOL_FUNCTION = 12;

std::string beats_text(double beats) {
    return decimal_text(beats) + (beats == 1.0 ? " beat" : " beats");
}

// "1.5 beats (1 s at 90 BPM)", or the beats alone when the tempo is not known or is 0.
std::string length_text(double beats, const std::optional<ParsedScore>& score) {
    std::string s = beats_text(beats);
    if (score && score->bpm > 0)
        s += " (" + decimal_text(beats * 60.0 / static_cast<double>(score->bpm)) + " s at " +
             std::to_string(score->bpm) + " BPM)";
    return s;
}

// The item's bytes as they stand in the document. The view points into the document's text, so it
// must not outlive the next edit.
std::string_view written(const ScoreDocument& doc, const ScanItem& item) {
    return std::string_view(doc.text()).substr(item.begin, item.end - item.begin);
}

// ---- repeat groups ----

// The scan lists the marks of each group it opened as "[", "]", then the "x" and count (one
// stretch, or several where they are spread over lines).
std::vector<RepeatGroup> repeat_groups(std::string_view text, const ScoreScan& scan) {
    // Each "[" opens a new entry, and the marks that follow belong to that last entry until the
    // next "[" or the end of the scan, when `finish` turns the collected digits into its count.
    std::vector<RepeatGroup> groups;
    std::string digits;
    const auto finish = [&] {
        if (groups.empty()) return;
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // With no digits, or a number beyond 64 bits, the count stays unset, and `hover_repeat`
        // says that it cannot be read.
        if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size())
            groups.back().count = n;
        digits.clear();
    };
    for (const ScanItem& it : scan.items) {
        if (it.kind != ScanKind::Repeat || it.begin >= text.size()) continue;
        const char c = text[it.begin];
        if (c == '[') {
            finish();
            // `close` equal to `begin` means that the "]" has not been met yet; only the first "]"
            // after the opening mark sets it.
            groups.push_back({it.begin, it.begin, it.end, std::nullopt});
        } else if (!groups.empty() && c == ']' && groups.back().close == groups.back().begin) {
            groups.back().close = it.begin;
            groups.back().end = it.end;
        } else if (!groups.empty()) {
            // Only digits are kept, so the "x" and blanks fall away, and a count spread over
            // several stretches is joined: "1" and then "2" make 12.
            for (char d : text.substr(it.begin, it.end - it.begin))
                if (d >= '0' && d <= '9') digits += d;
            groups.back().end = std::max(groups.back().end, it.end);
        }
    }
    finish();
    return groups;
}

// ---- hover ----

struct HoverContext {
    // What each hover function gets besides the item. A function that returns an empty string has
    // nothing to show, and `hover_json` then answers null.
    const ScoreDocument& doc;
    const ScoreAnalysis& analysis;
};

using HoverFn = std::string (*)(const HoverContext&, const ScanItem&);

constexpr const char* VERSION_LINE_HOVER =
    "**DOVREL 2**: this score reads the extended language (levels, hairpins, accents, ties, "
    "staccato, tempo changes, SWING and parts).";

std::string hover_keyword(const HoverContext& c, const ScanItem& item) {
    const std::string word = upper_case(written(c.doc, item));
    if (word == "DOVREL") return VERSION_LINE_HOVER;
    // Tested by its ending, so a keyword item with other characters before the word gets this text
    // too.
    if (word.ends_with("TRACK"))
        return "**TRACK** starts a track block: `TRACK Name [VOL 0-100] [LPF 0-1] [REVERB 0-1] "
               "{ ... }`. The name picks the voice.";
    if (word == "VOL")
        return "**VOL**: the track's volume in whole percent, 0 to 100 (default 100).";
    if (word == "LPF")
        return "**LPF**: the track's low-pass filter, 0 to 1; 1 is open (default 1).";
    if (word == "REVERB") return "**REVERB**: the track's reverb amount, 0 to 1 (default 0).";
    if (word == "BPM")
        return "**BPM**: the tempo in beats per minute (default 120); the last tempo line wins.";
    return {};
}

// The voice comes from `instrument_for_upper_name`; the keyword is looked up afterwards, only to
// explain the choice. The step count and length are added when the score parsed and holds a track
// of this name.
std::string hover_track_name(const HoverContext& c, const ScanItem& item) {
    const std::string name(c.analysis.scan.text_of(item));
    const std::string upper = upper_case(name);
    const Instrument inst = instrument_for_upper_name(upper);
    const Voice& voice = inst.voice();
    std::string keyword;
    for (std::string_view kw : voice.keywords)
        if (!kw.empty() && upper.find(kw) != std::string::npos) {
            // The first match in the order of the voice's own list, not the one that stands first
            // in the name.
            keyword = kw;
            break;
        }
    std::string s = "**" + name + "** plays the **" + std::string(voice.name) + "** voice";
    if (keyword.empty())
        s += ": no keyword in its name, so it gets \"lead\", the default.";
    else
        s += ", chosen by the keyword `" + keyword + "` in its name.";
    if (is_drum_track_name(upper))
        s += "\n\nA drum track (BEAT or DRUM in its name): the other tracks duck under it.";
    if (c.analysis.score)
        if (const Track* t = c.analysis.score->find(name)) {
            double beats = 0;
            // Adds up the parsed events, so what is shown is the length of the track as it is
            // played, repeats expanded, and not of the text as written.
            for (const NoteEvent& e : t->events) beats += e.beats;
            s += "\n\n" + std::to_string(t->events.size()) +
                 (t->events.size() == 1 ? " step, " : " steps, ") +
                 length_text(beats, c.analysis.score) + ".";
        }
    return s;
}

constexpr std::array<std::string_view, 12> PITCH_NAMES = {"C",  "C#", "D",  "D#", "E",  "F",
                                                          "F#", "G",  "G#", "A",  "A#", "B"};

// Gives the pitch by its nearest semitone on the MIDI scale, where A4 at 440 Hz is 69, together
// with the frequency itself. A name that `note_to_freq` refuses shows nothing.
std::string hover_note(const HoverContext& c, const ScanItem& item) {
    const std::string name(c.analysis.scan.text_of(item));
    double f = 0;
    try {
        f = note_to_freq(name);
    } catch (const std::exception&) {
        return {};
    }
    std::string s = "Note **" + name + "**: ";
    // Twelve semitones to a doubling of frequency: 261.63 Hz gives 60, and 880 Hz gives 81.
    const double semitone = std::round(69.0 + 12.0 * std::log2(f / 440.0));
    // A frequency of 0 or one that overflowed has no finite logarithm, and casting that to an
    // integer would be undefined.
    if (std::isfinite(semitone)) {
        const auto n = static_cast<long long>(semitone);
        // The remainder of a negative number is negative in C++, so 12 is added before the second
        // remainder. Note 60 gives pitch 0 and octave 4; note -1 gives pitch 11 and octave -2,
        // which is "B-2".
        const long long pc = ((n % 12) + 12) % 12;
        const long long octave = (n - pc) / 12 - 1;
        s += "pitch " + std::string(PITCH_NAMES[static_cast<std::size_t>(pc)]) +
             std::to_string(octave) + ", " + decimal_text(f) + " Hz, MIDI note " + std::to_string(n);
        if (n < 0 || n > 127) s += " (outside MIDI's 0 to 127)";
    } else {
        s += decimal_text(f) + " Hz, no MIDI note";
    }
    return s + ".";
}

std::string hover_drum(const HoverContext& c, const ScanItem& item) {
    const bool kick = upper_case(c.analysis.scan.text_of(item)) == "K";
    return std::string(kick ? "**Kick** drum" : "**Snare** drum") +
           ": a step with a drum hit plays the drum kit, whatever the track's voice.";
}

std::string hover_rest(const HoverContext&, const ScanItem&) {
    return "**Rest**: silence for the step's length.";
}

std::string hover_duration(const HoverContext& c, const ScanItem& item) {
    const std::string text(c.analysis.scan.text_of(item));
    // The length is read by the score's own token parser, from a rest made up with this length, so
    // the hover shows the beats that the reader would count.
    const double beats = parse_token("R:" + text).beats;
    std::string s = "Length `" + text + "`: " + length_text(beats, c.analysis.score) + ".";
    const bool dotted = text.find('.') != std::string::npos;
    const bool triplet = text.find('3') != std::string::npos;
    std::string key;
    // Without the dot and the 3 only the length letter is left, which is then looked up to tell a
    // known letter from one that falls back to one beat.
    for (char ch : text)
        if (ch != '.' && ch != '3') key += ch;
    if (!duration_beats(key)) s += " `" + key + "` is no length letter: it counts as one beat.";
    if (dotted) s += " The dot makes it 1.5 times as long.";
    if (triplet) s += " The 3 makes it a triplet (2/3).";
    return s;
}

// Tells how many copies a group makes and how long they are together. The length is not worked out
// from the text but counted from the tokens in the scan, which lists them once for every copy that
// is read.
std::string hover_repeat(const HoverContext& c, const ScanItem& item) {
    const std::vector<RepeatGroup>& groups = c.analysis.groups;
    // An item belongs to a group if it is its "[" or lies from its "]" to the end of its count.
    // The marks of an inner group lie before the outer "]", so they do not match the outer group.
    const auto g = std::find_if(groups.begin(), groups.end(), [&](const RepeatGroup& r) {
        return item.begin == r.begin || (item.begin >= r.close && item.end <= r.end);
    });
    if (g == groups.end()) return {};
    if (!g->count) return "Repeat group: its count is too large to read.";
    // How often the group as a whole is read: the product of the counts of the groups around it.
    std::uint64_t around = 1;
    for (const RepeatGroup& h : groups)
        if (h.begin < g->begin && g->end <= h.close) {
            // Without the count of a group around it, the share of one reading cannot be worked
            // out, so nothing is shown.
            if (!h.count) return {};
            // The product stops at the largest 64-bit value instead of wrapping round; a wrapped
            // product could even be 0 and divide by zero below.
            around =
                *h.count != 0 && around > UINT64_MAX / *h.count ? UINT64_MAX : around * *h.count;
        }
    std::string s = "Repeat group: **" + std::to_string(*g->count) + "** " +
                    (*g->count == 1 ? "copy" : "copies");
    // Also keeps the divisions below from dividing by 0.
    if (around == 0) return s + "; a group around it is read no time, so it is never read.";
    std::uint64_t steps = 0;
    double beats = 0;
    for (const ScanItem& it : c.analysis.scan.items) {
        // Tokens that were dropped or refused make no step and are left out, as are those outside
        // the brackets of this group.
        if (it.kind != ScanKind::Token || it.verdict != Verdict::Read) continue;
        if (it.begin <= g->begin || it.begin >= g->close) continue;
        ++steps;
        // A token that does not parse still counts as a step but adds no length.
        try {
            beats += parse_token(c.analysis.scan.text_of(it)).beats;
        } catch (const std::exception&) {
        }
    }
    // The tokens were counted over all readings of the groups around this one. For "[[C4 D4]x2]x3"
    // the scan holds 12 tokens in the inner group; divided by the 3 outer copies, that leaves 4
    // steps.
    steps /= around;
    beats /= static_cast<double>(around);
    return s + "; expanded: " + std::to_string(steps) + (steps == 1 ? " step, " : " steps, ") +
           length_text(beats, c.analysis.score) + ".";
}

// An option value or a tempo: what the number means, by the keyword the scan gives before it.
std::string hover_number(const HoverContext& c, const ScanItem& item) {
    const std::vector<ScanItem>& items = c.analysis.scan.items;
    // The index is found from the item's address, so `item` must be a reference into the scan's
    // own list; a copy of an item would give a meaningless index.
    const auto at = static_cast<std::size_t>(&item - items.data());
    // Only a keyword directly before the number gives it a meaning; without one there is no hover.
    if (at == 0 || items[at - 1].kind != ScanKind::Keyword) return {};
    if (item.verdict == Verdict::Refused) return item.reason;
    const std::string keyword = upper_case(written(c.doc, items[at - 1]));
    const std::string value(written(c.doc, item));
    const double v = std::strtod(value.c_str(), nullptr);
    if (keyword == "BPM") {
        // Taken first, because the line below divides by the tempo. At 120 BPM it gives 0.5 s.
        if (v == 0) return "A tempo of 0 BPM: a render refuses it.";
        return "**" + value + "** beats per minute: a beat lasts " + decimal_text(60.0 / v) + " s.";
    }
    if (keyword == "VOL")
        return "Volume **" + value + "%**: the track's signal times " + decimal_text(v / 100) + ".";
    if (keyword == "LPF")
        return "Low-pass **" + value + "**" +
               (v >= 1 ? ": open." : ": 1 is open, lower is darker.");
    if (keyword == "REVERB") return "Reverb amount **" + value + "**" + (v == 0 ? ": dry." : ".");
    return {};
}

// Serves the kinds that need no explanation when they were read: only an item that was dropped or
// refused shows something, namely the reason that the scan gave.
std::string hover_dropped(const HoverContext&, const ScanItem& item) {
    if (item.verdict == Verdict::Read || item.reason.empty()) return {};
    return item.reason;
}

// The extended language's marks.
std::string hover_dynamic(const HoverContext& c, const ScanItem& item) {
    if (item.verdict != Verdict::Read) return item.reason;
    const std::string_view w = written(c.doc, item);
    // The mark may be written with or without its "!", so "!mf" and "mf" are looked up as the same
    // name.
    const std::string_view name = w.substr(w.starts_with('!') ? 1 : 0);
    std::string what;
    for (const NamedLevel& l : NAMED_LEVELS)
        if (l.name == name)
            what = decimal_text(l.gain * 100) + " % of the track's VOL (" +
                   (l.decibels > 0 ? "+" : "") + decimal_text(l.decibels) + " dB)";
    // A level that is not in the table may give its percentage itself: "!v80" shows "80 % of the
    // track's VOL".
    if (what.empty() && name.starts_with('v')) what = std::string(name.substr(1)) + " % of the track's VOL";
    if (what.empty()) return {};
    return "**" + std::string(w) + "**: the steps that follow play at " + what +
           ", until the next level mark (`!mf`, 100 %, is where every track starts).";
}

// The scan marks only the start of the hairpin, so the text tells where it leads and not which
// level it reaches.
std::string hover_hairpin(const HoverContext& c, const ScanItem& item) {
    if (item.verdict != Verdict::Read) return item.reason;
    const bool up = written(c.doc, item) == "!<";
    return std::string("**") + (up ? "!<" : "!>") + "**: a " + (up ? "crescendo" : "diminuendo") +
           ": the level moves step by step, by beat position, to the track's next level mark.";
}

std::string hover_articulation(const HoverContext& c, const ScanItem& item) {
    if (item.verdict != Verdict::Read) return item.reason;
    const std::string_view w = written(c.doc, item);
    // The factor is printed from `ACCENT_GAIN`, while the decibels are fixed text: a change of the
    // constant needs a change here too.
    if (w == ">") return "**>** accent: this step plays +4 dB louder (" + decimal_text(ACCENT_GAIN) + " times).";
    if (w == "~")
        return "**~** tie: the note holds into the next step when it has the same pitches: one "
               "attack, the lengths added.";
    if (w == "'") return "**'** staccato: the step sounds for half its length and rests for the other half.";
    return {};
}

// The part block that `name` names: the last one written wins, as the reader takes it.
const ScanItem* part_block_named(const HoverContext& c, std::string_view name) {
    // Goes through all part names and keeps the block of the last one that matches, with upper and
    // lower case told apart. Null means that no block has this name; otherwise the pointer leads
    // into the scan's list and lives no longer than the analysis.
    const std::vector<ScanItem>& items = c.analysis.scan.items;
    const ScanItem* found = nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].kind != ScanKind::PartName || written(c.doc, items[i]) != name) continue;
        // Searches backwards from the name, since the scan lists a region before the items inside
        // it. The test lowers `j` before the body uses it, so the unsigned index ends at 0 and
        // does not wrap.
        for (std::size_t j = i; j-- > 0;)
            if (items[j].kind == ScanKind::PartBlock && items[j].begin <= items[i].begin &&
                items[j].end >= items[i].end) {
                found = &items[j];
                break;
            }
    }
    return found;
}

// "$riff" gives "riff"; a name without the "$" is returned as it is.
std::string_view used_part_name(const HoverContext& c, const ScanItem& item) {
    const std::string_view w = written(c.doc, item);
    return w.substr(w.starts_with('$') ? 1 : 0);
}

std::string hover_part_use(const HoverContext& c, const ScanItem& item) {
    const std::string name(used_part_name(c, item));
    // A reason from the scan goes before the general text, as it tells why this very use was not
    // taken.
    if (item.verdict != Verdict::Read && !item.reason.empty()) return item.reason;
    return "**$" + name + "**: stands for the tokens of `PART " + name + " { ... }`" +
           (part_block_named(c, name) ? "." : ", which this score does not hold.");
}

// Leads to the whole PART block, not just its name, so an editor can show the part's tokens. A use
// of a part that the score does not hold leads nowhere.
std::optional<std::pair<std::size_t, std::size_t>> part_definition(const HoverContext& c,
                                                                   const ScanItem& item) {
    const ScanItem* block = part_block_named(c, used_part_name(c, item));
    if (!block) return std::nullopt;
    return std::make_pair(block->begin, block->end);
}

std::string hover_part_name(const HoverContext& c, const ScanItem& item) {
    const std::string name(written(c.doc, item));
    return "**PART " + name + "**: its tokens stand wherever `$" + name +
           "` is written, in a body or in another part.";
}

std::string hover_version_line(const HoverContext&, const ScanItem&) {
    return "**DOVREL 2**: this score reads the extended language (levels, hairpins, accents, "
           "ties, staccato, tempo changes, SWING and parts).";
}

// What the server knows of each kind of item. A kind without a row tells nothing; the rows of
// the parts come before the regions, so a part wins over the region around it.
struct KindFeatures {
    // A row is found by its kind alone. Which of several overlapping items is shown is decided in
    // `item_at` by their width, not by the order of the rows.
    ScanKind kind;
    HoverFn hover;
    // Where the item leads (a reference to what it names): the bytes of the target, or none.
    std::optional<std::pair<std::size_t, std::size_t>> (*definition)(const HoverContext&,
                                                                     const ScanItem&);
};

// `hover` must be set in every row, as `hover_json` calls it without a test; `definition` may be
// null. Block and PartBlock have no row, so the empty space inside a block shows nothing.
constexpr KindFeatures KIND_FEATURES[] = {
    {ScanKind::Repeat, hover_repeat, nullptr},
    {ScanKind::Keyword, hover_keyword, nullptr},
    {ScanKind::TrackName, hover_track_name, nullptr},
    {ScanKind::Number, hover_number, nullptr},
    {ScanKind::Note, hover_note, nullptr},
    {ScanKind::Drum, hover_drum, nullptr},
    {ScanKind::Rest, hover_rest, nullptr},
    {ScanKind::Duration, hover_duration, nullptr},
    {ScanKind::Token, hover_dropped, nullptr},
    {ScanKind::TempoLine, hover_dropped, nullptr},
    {ScanKind::Header, hover_dropped, nullptr},
    {ScanKind::Bracket, hover_dropped, nullptr},
    {ScanKind::Dynamic, hover_dynamic, nullptr},
    {ScanKind::Hairpin, hover_hairpin, nullptr},
    {ScanKind::Articulation, hover_articulation, nullptr},
    {ScanKind::PartUse, hover_part_use, part_definition},
    {ScanKind::PartName, hover_part_name, nullptr},
    {ScanKind::VersionLine, hover_version_line, nullptr},
};

// Null for a kind without a row; `item_at` then passes the item over, so that it cannot hide a
// wider item that has something to tell.
const KindFeatures* features_of(ScanKind kind) {
    for (const KindFeatures& f : KIND_FEATURES)
        if (f.kind == kind) return &f;
    return nullptr;
}

// The narrowest item at the offset that the table knows, with its row.
std::pair<const ScanItem*, const KindFeatures*> item_at(const ScoreAnalysis& a,
                                                        std::size_t offset) {
    const ScanItem* best = nullptr;
    const KindFeatures* row = nullptr;
    for (const ScanItem& it : a.scan.items) {
        // The end is exclusive: an offset exactly between two items belongs to the second one.
        if (offset < it.begin || offset >= it.end) continue;
        const KindFeatures* f = features_of(it.kind);
        if (!f) continue;
        // A token and the mark it is (a level, a part's use) share their bytes: the mark wins.
        const bool narrower = !best || it.end - it.begin < best->end - best->begin;
        // For "$riff" the scan holds a token and a part use with the same five bytes; whichever of
        // them comes first in the list, the part use is the one kept.
        const bool same_as_token = best && best->kind == ScanKind::Token &&
                                   it.begin == best->begin && it.end == best->end;
        if (narrower || same_as_token) {
            best = &it;
            row = f;
        }
    }
    return {best, row};
}

// ---- completion ----

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Accepting the item replaces `range`, the piece already typed, with the label. `sort` goes out as
// sortText, by which editors order the list instead of by label; when empty it is left out.
Json completion_item(std::string label, int kind, std::string detail, const Json& range,
                     std::string sort = {}) {
    Json item{{"label", label},
              {"kind", kind},
              {"detail", std::move(detail)},
              {"textEdit", {{"range", range}, {"newText", label}}}};
    if (!sort.empty()) item["sortText"] = std::move(sort);
    return item;
}

// Both spellings of the black keys are offered, such as C# and Db, so that what is typed finds a
// match either way.
constexpr std::string_view NOTE_SPELLINGS[] = {"C",  "C#", "Db", "D",  "D#", "Eb", "E",  "F", "F#",
                                               "Gb", "G",  "G#", "Ab", "A",  "A#", "Bb", "B"};

struct HeaderOption {
    std::string_view keyword;
    std::string_view detail;
};
// In the order a header must give them.
constexpr HeaderOption HEADER_OPTIONS[] = {
    {"VOL", "volume, 0 to 100 in whole percent (default 100)"},
    {"LPF", "low-pass filter, 0 to 1; 1 is open (default 1)"},
    {"REVERB", "reverb amount, 0 to 1 (default 0)"},
};

// Splits at blanks; runs of blanks and blanks at either end give no empty words. The words are
// views into `s`, so its text must outlive them.
std::vector<std::string_view> words_of(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_blank(s[i])) ++i;
        const std::size_t start = i;
        while (i < s.size() && !is_blank(s[i])) ++i;
        if (i > start) words.push_back(s.substr(start, i - start));
    }
    return words;
}

// Only `word` is changed to upper case, so `keyword` must be given in upper case.
bool upper_equals(std::string_view word, std::string_view keyword) {
    return upper_case(word) == keyword;
}

}  // namespace

// ---- the document ----

ScoreDocument::ScoreDocument(std::string text, std::int64_t version)
    : text_(std::move(text)), map_(text_), version_(version) {}

// The map is built anew over this object's own text, as moving a short string can put its
// characters at another address. This needs `text_` to be set before `map_`. The analysis moves
// along, since its offsets are still right for the same text.
ScoreDocument::ScoreDocument(ScoreDocument&& other)
    : text_(std::move(other.text_)),
      map_(text_),
      version_(other.version_),
      analysis_(std::move(other.analysis_)) {}

ScoreDocument& ScoreDocument::operator=(ScoreDocument&& other) {
    text_ = std::move(other.text_);
    // Built after the text has arrived, for the same reason as in the move constructor.
    map_ = TextMap(text_);
    version_ = other.version_;
    analysis_ = std::move(other.analysis_);
    return *this;
}

// Takes a whole new text. The cached analysis is dropped because its offsets belong to the old
// text, so a reference got from `analysis()` before must not be used afterwards. The version is
// left as it was.
void ScoreDocument::replace(std::string text) {
    text_ = std::move(text);
    map_ = TextMap(text_);
    analysis_.reset();
}

void ScoreDocument::edit(std::size_t from, std::size_t to, std::string_view with) {
    // `from` is limited first, then `to` to the range from there to the end. In a text of 10
    // bytes, 50 to 60 appends at the end, and 8 to 5 inserts at 8 without removing anything.
    from = std::min(from, text_.size());
    to = std::clamp(to, from, text_.size());
    text_.replace(from, to - from, with);
    map_ = TextMap(text_);
    analysis_.reset();
}

namespace {

// Why a text is not checked as it is typed, or empty.
std::string unchecked_reason(std::string_view text) {
    // A text that is too long as written needs no expansion. Otherwise the repeats are expanded
    // with the same limit, so a short text with huge counts is found as well; a throw from the
    // expansion counts as too large.
    bool large = text.size() > MAX_CHECKED_TEXT;
    if (!large) {
        try {
            (void)expand_repeats(text, MAX_CHECKED_TEXT);
        } catch (const std::exception&) {
            large = true;
        }
    }
    if (!large) return {};
    return "This score is not checked as it is typed: with its repeat groups expanded it is "
           "larger than " +
           std::to_string(MAX_CHECKED_TEXT >> 20) +
           " MiB, the most the editor checks; 'dovrel-tool lint' checks it whole.";
}

}  // namespace

// Works out the analysis on the first call after a change of the text and keeps it for the next
// ones. For a text that is too large, only the reason is set: the scan and the groups stay empty,
// and hover, definitions and symbols then find nothing.
const ScoreAnalysis& ScoreDocument::analysis() const {
    if (analysis_) return *analysis_;
    auto a = std::make_unique<ScoreAnalysis>();
    a->unchecked = unchecked_reason(text_);
    if (a->unchecked.empty()) {
        a->scan = scan_score(text_);
        try {
            // A score that does not parse leaves `score` empty; the scan and the groups are still
            // there, so hover goes on working while a line is half typed.
            a->score = parse_file(text_);
        } catch (const std::exception&) {
        }
        a->groups = repeat_groups(text_, a->scan);
    }
    analysis_ = std::move(a);
    return *analysis_;
}

// Turns two byte offsets into the protocol's line and character positions, both in one call to the
// map.
Json range_json(const TextMap& map, std::size_t begin, std::size_t end) {
    const std::size_t offsets[] = {begin, end};
    const std::vector<Position> p = map.positions_of(offsets);
    return {{"start", {{"line", p[0].line}, {"character", p[0].character}}},
            {"end", {{"line", p[1].line}, {"character", p[1].character}}}};
}

Json diagnostics_json(const ScoreDocument& doc) {
    Json list = Json::array();
    // Asked directly and not through `analysis()`, so publishing diagnostics does not build the
    // scan and the parsed score.
    const std::string why = unchecked_reason(doc.text());
    if (!why.empty()) {
        // An empty range at the very start, as the note is about the whole score and not about one
        // place.
        list.push_back({{"range", range_json(doc.map(), 0, 0)},
                        {"severity", SEVERITY_INFORMATION},
                        {"source", "dovrel"},
                        {"code", "not-checked"},
                        {"message", why}});
        return list;
    }
    const std::vector<Diagnostic> found = diagnose_score(doc.text(), surprising_voice_note);
    std::vector<std::size_t> offsets;
    // The start and end of every diagnostic go into one list and are converted together:
    // diagnostic `i` finds its positions at `2 * i` and `2 * i + 1`.
    offsets.reserve(found.size() * 2);
    for (const Diagnostic& d : found) {
        offsets.push_back(d.offset);
        offsets.push_back(d.offset + d.size);
    }
    const std::vector<Position> at = doc.map().positions_of(offsets);
    for (std::size_t i = 0; i < found.size(); ++i) {
        const Diagnostic& d = found[i];
        const DiagnosticSeverity sev = diagnostic_severity(d.kind);
        const Position& a = at[2 * i];
        const Position& b = at[2 * i + 1];
        list.push_back({{"range",
                         {{"start", {{"line", a.line}, {"character", a.character}}},
                          {"end", {{"line", b.line}, {"character", b.character}}}}},
                        {"severity", sev == DiagnosticSeverity::Error     ? SEVERITY_ERROR
                                     : sev == DiagnosticSeverity::Warning ? SEVERITY_WARNING
                                                                          : SEVERITY_INFORMATION},
                        {"source", "dovrel"},
                        {"code", diagnostic_kind_name(d.kind)},
                        {"message", d.message}});
    }
    return list;
}

// Null is the protocol's answer for "nothing here": it is given when no known item covers the
// offset and when the item's function has nothing to say.
Json hover_json(const ScoreDocument& doc, std::size_t offset) {
    const ScoreAnalysis& a = doc.analysis();
    const auto [item, row] = item_at(a, offset);
    if (!item) return nullptr;
    const std::string text = row->hover(HoverContext{doc, a}, *item);
    if (text.empty()) return nullptr;
    return {{"contents", {{"kind", "markdown"}, {"value", text}}},
            {"range", range_json(doc.map(), item->begin, item->end)}};
}

Json definition_json(const ScoreDocument& doc, std::size_t offset) {
    const ScoreAnalysis& a = doc.analysis();
    const auto [item, row] = item_at(a, offset);
    if (!item || !row->definition) return nullptr;
    const auto target = row->definition(HoverContext{doc, a}, *item);
    if (!target) return nullptr;
    return range_json(doc.map(), target->first, target->second);
}

// Works on the text around the cursor rather than on the parsed score, so it also serves a score
// that is not finished. It finds the word being typed, then whether that word stands in a body, a
// header or at the top, and lists what can stand there. Only the names of parts come from the
// scan.
Json completion_json(const ScoreDocument& doc, std::size_t offset) {
    const std::string_view text = doc.text();
    offset = std::min(offset, text.size());
    // The word being typed, up to the cursor.
    std::size_t start = offset;
    // Brackets and braces end a word as blanks do, so in "[C" the word is "C". A colon or comma
    // stays inside it and is looked at further down.
    while (start > 0 && !is_blank(text[start - 1]) && text[start - 1] != '{' &&
           text[start - 1] != '}' && text[start - 1] != '[' && text[start - 1] != ']')
        --start;
    const std::string_view word = text.substr(start, offset - start);
    Json items = Json::array();
    // `from` is where the replaced piece begins; it always ends at the cursor, so text after the
    // cursor is left alone.
    const auto add = [&](std::size_t from, std::string label, int kind, std::string detail,
                         std::string sort = {}) {
        items.push_back(completion_item(std::move(label), kind, std::move(detail),
                                        range_json(doc.map(), from, offset), std::move(sort)));
    };

    // Where the word stands: in a body after a "{", in a header after a "TRACK", else at the top.
    enum class Place { Top, Header, Body } place = Place::Top;
    std::size_t header_at = 0;
    // Goes back from the start of the word to the nearest brace or TRACK. In "TRACK Lead V" the
    // word is "V", and the walk passes "Lead" and stops at TRACK: a header. A "}" met first means
    // that the last block is closed, so the place is the top.
    for (std::size_t i = start; i > 0; --i) {
        const char c = text[i - 1];
        if (c == '{') {
            place = Place::Body;
            break;
        }
        if (c == '}') break;
        // (The letter test first: the walk may cross a whole long body.)
        if (i >= 5 && (c == 'K' || c == 'k') && upper_equals(text.substr(i - 5, 5), "TRACK") &&
            (i == text.size() || is_blank(text[i]))) {
            place = Place::Header;
            // The offset just behind "TRACK", from which the words of the header are read below.
            header_at = i;
            break;
        }
    }

    if (place == Place::Body && word.starts_with('$')) {
        // The parts of a DOVREL 2 score, by name.
        std::vector<std::string> names;
        for (const ScanItem& it : doc.analysis().scan.items)
            if (it.kind == ScanKind::PartName) names.emplace_back(doc.analysis().scan.text_of(it));
        // Sorted first, because `unique` removes only neighbours; a part that is written twice is
        // offered once.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        for (const std::string& n : names)
            add(start, "$" + n, COMPLETION_REFERENCE, "the tokens of PART " + n);
        // The list is complete, so the editor can narrow it down by itself as more is typed.
        return {{"isIncomplete", false}, {"items", items}};
    }

    if (place == Place::Body) {
        const std::size_t colon = word.rfind(':');
        // Behind a colon stands a length: only what follows the colon is replaced, so in "C4:" the
        // note stays. The position in the table serves as sort text, to keep the table's order
        // instead of the alphabet's.
        if (colon != std::string_view::npos) {
            const std::size_t from = start + colon + 1;
            for (const DurationEntry& d : DURATION_MAP)
                add(from, std::string(1, d.letter), COMPLETION_UNIT, beats_text(d.beats),
                    std::to_string(static_cast<int>(&d - DURATION_MAP.data())));
            return {{"isIncomplete", false}, {"items", items}};
        }
        const std::size_t comma = word.rfind(',');
        // In a chord only the last note is being typed: in "C4,E" the "E" is replaced and "C4,"
        // stays.
        const std::size_t from = comma == std::string_view::npos ? start : start + comma + 1;
        // The octave the name being typed gives, else 4.
        int octave = 4;
        const std::string_view name = text.substr(from, offset - from);
        if (name.size() >= 2) {
            // The octave starts behind the letter and its sharp or flat, if it has one. "C5" and
            // "C#5" both give 5; "Bb" leaves no digits, and "C-1" is outside 0 to 9, so both keep
            // 4.
            std::string_view digits =
                name.substr(name.size() >= 2 && (name[1] == '#' || name[1] == 'b') ? 2 : 1);
            int o = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), o);
            if (ec == std::errc() && end == digits.data() + digits.size() && o >= 0 && o <= 9)
                octave = o;
        }
        for (std::string_view spelling : NOTE_SPELLINGS) {
            const std::string label = std::string(spelling) + std::to_string(octave);
            const double f = note_to_freq(label);
            const auto midi =
                static_cast<long long>(std::round(69.0 + 12.0 * std::log2(f / 440.0)));
            // The "a" puts the notes before the rest and the drums, whose sort text begins with
            // "b". C# and Db share a MIDI number, so the spelling is added to tell them apart.
            add(from, label, COMPLETION_VALUE,
                decimal_text(f) + " Hz, MIDI note " + std::to_string(midi),
                "a" + std::to_string(midi) + std::string(spelling));
        }
        add(from, "R", COMPLETION_CONSTANT, "rest", "b1");
        add(from, "K", COMPLETION_CONSTANT, "kick drum", "b2");
        add(from, "S", COMPLETION_CONSTANT, "snare drum", "b3");
        return {{"isIncomplete", false}, {"items", items}};
    }

    if (place == Place::Header) {
        // The whole words between TRACK and the one being typed. None means that the track's name
        // is being typed; otherwise the first of them is the name.
        const std::vector<std::string_view> before =
            words_of(text.substr(header_at, start - header_at));
        if (before.empty()) {
            // The name: its keywords pick the voice.
            int order = 0;
            for (const Voice& v : VOICES)
                for (std::string_view kw : v.keywords)
                    if (!kw.empty())
                        add(start, std::string(kw), COMPLETION_PROPERTY,
                            "plays the " + std::string(v.name) + " voice",
                            std::to_string(10 + order++));
            // Voice keywords are numbered from 10 so that their sort texts have two digits and
            // keep their order as text; "90" and "91" put the drum names last.
            add(start, "BEAT", COMPLETION_PROPERTY, "a drum track: the others duck under it", "90");
            add(start, "DRUM", COMPLETION_PROPERTY, "a drum track: the others duck under it", "91");
            return {{"isIncomplete", false}, {"items", items}};
        }
        // Options come in their order, each once, each with a value.
        std::size_t next = 0;
        bool awaits_value = false;
        // Starts at 1 to pass over the track's name, so that a track called "Vol" is not taken for
        // the option.
        for (std::size_t w = 1; w < before.size(); ++w) {
            // Reset for every word, so in the end it tells whether the last word is an option
            // still without its value.
            awaits_value = false;
            for (std::size_t k = 0; k < std::size(HEADER_OPTIONS); ++k)
                if (upper_equals(before[w], HEADER_OPTIONS[k].keyword)) {
                    // Options up to this one are no longer offered. After "TRACK Lead VOL 80 " LPF
                    // and REVERB are left; directly after "VOL " nothing is offered, as a number
                    // has to come first.
                    next = k + 1;
                    awaits_value = true;
                }
        }
        if (!awaits_value)
            for (std::size_t k = next; k < std::size(HEADER_OPTIONS); ++k)
                add(start, std::string(HEADER_OPTIONS[k].keyword), COMPLETION_KEYWORD,
                    std::string(HEADER_OPTIONS[k].detail), std::to_string(k));
        return {{"isIncomplete", false}, {"items", items}};
    }

    // Outside any block only a new track or a tempo line is offered, both by keyword.
    add(start, "TRACK", COMPLETION_KEYWORD,
        "a track block: TRACK Name [VOL] [LPF] [REVERB] { ... }", "0");
    add(start, "BPM", COMPLETION_KEYWORD, "the tempo in beats per minute (default 120)", "1");
    return {{"isIncomplete", false}, {"items", items}};
}

namespace {

// The regions that are symbols of a score: the region, the part inside it that names it, and
// the protocol's kind of symbol.
struct SymbolRow {
    // `symbols_json` looks up `region` for each item and then searches for an item of kind `name`
    // inside it. A new kind of region becomes a symbol by a row here.
    ScanKind region;
    ScanKind name;
    int symbol_kind;
};
constexpr SymbolRow SYMBOL_ROWS[] = {
    {ScanKind::Block, ScanKind::TrackName, SYMBOL_CLASS},
    {ScanKind::PartBlock, ScanKind::PartName, SYMBOL_FUNCTION},
};

}  // namespace

// Builds the outline of the score: one symbol for each track or part block, its range the whole
// block and its selection range the name. A text too large to be checked has an empty scan and
// gives an empty list.
Json symbols_json(const ScoreDocument& doc) {
    const ScoreAnalysis& a = doc.analysis();
    Json list = Json::array();
    std::vector<std::pair<std::size_t, Json>> placed;
    const std::vector<ScanItem>& items = a.scan.items;
    // A value that no region can start at, so a block at offset 0 is not taken for a repeat of the
    // one before.
    std::size_t last_begin = SIZE_MAX;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ScanItem& b = items[i];
        const auto row = std::find_if(std::begin(SYMBOL_ROWS), std::end(SYMBOL_ROWS),
                                      [&](const SymbolRow& r) { return r.region == b.kind; });
        if (row == std::end(SYMBOL_ROWS)) continue;
        // A region read from several copies of a repeat group is written once.
        if (b.begin == last_begin) continue;
        last_begin = b.begin;
        // The search starts at the region and takes the first name that lies within its bytes. A
        // region without a name gives no symbol.
        const auto name = std::find_if(
            items.begin() + static_cast<std::ptrdiff_t>(i), items.end(), [&](const ScanItem& it) {
                return it.kind == row->name && it.begin >= b.begin && it.end <= b.end;
            });
        if (name == items.end()) continue;
        const std::string named(a.scan.text_of(*name));
        std::string detail;
        if (row->name == ScanKind::TrackName)
            detail = instrument_for_upper_name(upper_case(named)).voice().name;
        // A block that a later one replaced stays in the outline, since its text is still in the
        // document, but is marked as such.
        if (b.verdict == Verdict::Dropped) detail += "; replaced by a later block";
        placed.emplace_back(b.begin, Json{{"name", named},
                        {"detail", detail},
                        {"kind", row->symbol_kind},
                        {"range", range_json(doc.map(), b.begin, b.end)},
                        {"selectionRange", range_json(doc.map(), name->begin, name->end)}});
    }
    // In the order they are written (the scan lists the tracks before the parts).
    std::stable_sort(placed.begin(), placed.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    // The offsets were needed only for sorting; the symbols are moved out and `placed` is not used
    // again.
    for (auto& [begin, symbol] : placed) list.push_back(std::move(symbol));
    return list;
}

}  // namespace dovrel::lsp
