// Many seeded songs of every style, read back with the real score parser: the tracks, event
// counts, lengths and settings must be the ones the generator promises, and the text must keep
// its layout.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "generator/lofi.hpp"
#include "generator/lofi_tables.hpp"
#include "score/score.hpp"
#include "synth/track.hpp"

namespace dovrel {
namespace {

// Passes the two counts that size a song from check_layout to its callers, which work out from
// them the events, beats and lengths that the parser and the planner must report. Both stay 0 when
// the blocks or groups disagree, so callers look for a failure before they rely on them.
struct Shape {
    int sections = 0;
    long repeats = 0;
};

// Checks the layout of a song and reads off its section count and repeat count.
// (Fills `shape` through a reference because gtest's ASSERT macros need a void function.)
void check_layout(const std::string& song, std::size_t blocks, Shape& shape) {
    // Tabs and carriage returns fail here too: the newline is the one control character let
    // through.
    EXPECT_TRUE(std::all_of(song.begin(), song.end(), [](char c) {
        return c == '\n' || (c >= 0x20 && c < 0x7f);
    })) << "not plain printable ASCII";
    EXPECT_TRUE(song.ends_with("}\n") && !song.ends_with("\n\n")) << "text end";

    std::vector<std::string> lines;
    std::istringstream in(song);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_TRUE(lines.size() >= 2 && lines[0].starts_with("BPM ") && lines[1].empty());

    std::size_t headers = 0;
    // Sets collapse equal values, so a size of exactly 1 after the loop proves that the blocks
    // agree, without comparing them in pairs.
    std::set<std::size_t> sections_per_block;
    std::set<std::string> repeat_suffixes;
    bool inside = false;
    std::size_t in_block = 0;
    // Starts at 2 because the BPM line and the empty line after it were checked above.
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (!inside) {
            if (line.empty()) {
                // An empty line must lead straight to a TRACK line, so a doubled one fails, and so
                // does one at the end of the text.
                EXPECT_TRUE(i + 1 < lines.size() && lines[i + 1].starts_with("TRACK "))
                    << "more than one empty line between blocks, line " << i + 1;
                continue;
            }
            EXPECT_TRUE(line.starts_with("TRACK ") && line.ends_with(" {")) << line;
            EXPECT_TRUE(i == 2 || lines[i - 1].empty()) << "no empty line before " << line;
            ++headers;
            inside = true;
            in_block = 0;
            continue;
        }
        if (line == "}") {
            inside = false;
            sections_per_block.insert(in_block);
            continue;
        }
        // Inside a block: pairs of a section comment and a repeat group, nothing else.
        ASSERT_LT(in_block, SECTION_LABELS.size()) << "too many sections";
        // The label depends on the position in the block, so sections must appear in table order
        // and start again from the first label in every block.
        EXPECT_EQ(line, "    # Section " + std::string(SECTION_LABELS[in_block]))
            << "line " << i + 1;
        ++in_block;
        ASSERT_LT(i + 1, lines.size());
        // Moves the loop index as well, so that the next pass starts at the following section
        // comment and not at this group.
        const std::string& group = lines[++i];
        EXPECT_TRUE(group.starts_with("    [")) << group;
        EXPECT_EQ(group.find('#'), std::string::npos) << "a sharp in " << group;
        const std::size_t close = group.rfind("] x");
        ASSERT_NE(close, std::string::npos) << group;
        // The opening bracket is at index 4, after four spaces. The search starts just behind it,
        // so the first bracket found must be the closing one; a nested or second group would be
        // found earlier.
        EXPECT_EQ(group.find_first_of("[]", 5), close) << "one group per line: " << group;
        // Skips the three characters of "] x", so a line ending in "] x12" yields "12".
        repeat_suffixes.insert(group.substr(close + 3));
    }
    EXPECT_FALSE(inside) << "unclosed block";
    EXPECT_EQ(headers, blocks);
    EXPECT_EQ(sections_per_block.size(), 1u) << "every block has the same sections";
    EXPECT_EQ(repeat_suffixes.size(), 1u) << "every group repeats the same number of times";
    // The checks above do not stop the function, and reading the first element of an empty set
    // would be undefined.
    if (sections_per_block.size() != 1 || repeat_suffixes.size() != 1) return;
    const std::string& count = *repeat_suffixes.begin();
    EXPECT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << count;
    shape.sections = static_cast<int>(*sections_per_block.begin());
    shape.repeats = std::stol(count);
}

// Beats of 4.0 and 2.0 add up exactly in a double, so callers can compare the sum with ==.
double total_beats(const Track& track) {
    double beats = 0.0;
    for (const NoteEvent& e : track.events) beats += e.beats;
    return beats;
}

bool name_in(std::string_view name, std::span<const WeightedName> table) {
    return std::any_of(table.begin(), table.end(),
                       [&](const WeightedName& w) { return w.name == name; });
}

// Checks the text first, then the parsed score against the counts read from that text. An empty
// target stands for the default song of one section and four repeats. The tracks come in a fixed
// order: keys, bass if the style lists it, lead.
void check_song(const std::string& song, const StylePreset& style, std::optional<double> target) {
    const bool has_bass = style.lists("bass");
    const std::size_t blocks = has_bass ? 3 : 2;
    Shape shape;
    check_layout(song, blocks, shape);
    // An ASSERT inside check_layout leaves only that function, so the failure has to be looked for
    // here before its counts are used.
    if (::testing::Test::HasFailure()) return;

    const ParsedScore score = parse_file(song);
    EXPECT_GE(score.bpm, static_cast<std::uint64_t>(style.bpm_lo));
    EXPECT_LE(score.bpm, static_cast<std::uint64_t>(style.bpm_hi));
    if (target) {
        EXPECT_GE(shape.sections, 2);
        EXPECT_LE(shape.sections, 4);
        // A section is four chords of four beats, 16 beats in all. Three minutes at 80 BPM are 240
        // beats; with two sections a repeat takes 32, so the exact count is 7.5, a tie that goes
        // to the even 8.
        const double per_repeat = shape.sections * 16.0;
        const double exact = *target * static_cast<double>(score.bpm) / per_repeat;
        // The nearest whole number (the even one on a tie), but never below 3.
        const double lower = std::floor(exact), upper = std::ceil(exact);
        double nearest = exact - lower < upper - exact ? lower : upper;
        // When the exact count is whole, floor and ceiling are equal and this branch runs too,
        // with the same result either way.
        if (exact - lower == upper - exact) nearest = std::fmod(lower, 2.0) == 0.0 ? lower : upper;
        EXPECT_EQ(static_cast<double>(shape.repeats), std::max(3.0, nearest));
        if (*target >= 2.0 && *target <= 6.0) {
            // At 80 BPM, for example, six minutes over two sections give 480 / 32 = 15 repeats,
            // right at the upper bound.
            EXPECT_GE(shape.repeats, 3);
            EXPECT_LE(shape.repeats, 15);
        }
    } else {
        EXPECT_EQ(shape.sections, 1);
        EXPECT_EQ(shape.repeats, 4);
    }

    ASSERT_EQ(score.tracks.size(), blocks) << song;
    // Three sections repeated five times make 4 * 3 * 5 = 60 chord steps and 240 beats. The keys
    // and the bass must have one event per step.
    const long steps = 4L * shape.sections * shape.repeats;
    const double beats = 16.0 * shape.sections * shape.repeats;

    const Track& keys = score.tracks[0];
    EXPECT_TRUE(name_in(keys.name, KEYS_TRACK_NAMES)) << keys.name;
    ASSERT_EQ(static_cast<long>(keys.events.size()), steps);
    EXPECT_EQ(total_beats(keys), beats);
    // Taken from the first event and kept, because the lead's settings are derived from them
    // further down.
    const double keys_lpf = keys.events[0].lpf, keys_rev = keys.events[0].rev_amt;
    EXPECT_GE(keys_lpf, style.lpf_lo);
    EXPECT_LE(keys_lpf, style.lpf_hi);
    EXPECT_GE(keys_rev, style.reverb_lo);
    EXPECT_LE(keys_rev, style.reverb_hi);
    // Exact comparison works because a whole number divided by 100.0 gives the double nearest to
    // that two-decimal value, the same one that reading the decimal text gives.
    EXPECT_EQ(keys_lpf, std::round(keys_lpf * 100.0) / 100.0) << "two decimals";
    EXPECT_EQ(keys_rev, std::round(keys_rev * 100.0) / 100.0) << "two decimals";
    for (const NoteEvent& e : keys.events) {
        EXPECT_EQ(e.beats, 4.0);
        EXPECT_TRUE(e.freqs.size() == 4 || e.freqs.size() == 5);
        EXPECT_TRUE(std::is_sorted(e.freqs.begin(), e.freqs.end())) << "chord notes ascend";
        EXPECT_EQ(e.vol, 0.7);
        // Chords start in octave 2 or 3; the highest note is a ninth above B3 (Db5).
        EXPECT_GE(e.freqs.front(), 65.0);  // C2 = 65.41 Hz
        EXPECT_LE(e.freqs.back(), 555.0);  // Db5 = 554.37 Hz
    }

    if (has_bass) {
        const Track& bass = score.tracks[1];
        EXPECT_EQ(bass.name, "SubBASS");
        ASSERT_EQ(static_cast<long>(bass.events.size()), steps);
        EXPECT_EQ(total_beats(bass), beats);
        for (const NoteEvent& e : bass.events) {
            EXPECT_EQ(e.beats, 4.0);
            ASSERT_EQ(e.freqs.size(), 1u);
            EXPECT_GE(e.freqs[0], 65.0);   // C2 = 65.41 Hz
            EXPECT_LE(e.freqs[0], 124.0);  // B2 = 123.47 Hz
            EXPECT_EQ(e.vol, 0.55);
            EXPECT_EQ(e.lpf, 0.15);
            EXPECT_EQ(e.rev_amt, 0.0);
        }
    }

    // Taken from the back because its index is 2 with a bass track and 1 without.
    const Track& lead = score.tracks.back();
    EXPECT_TRUE(name_in(lead.name, LEAD_TRACK_NAMES)) << lead.name;
    // A step holds either one note of four beats or two of two beats. With 40 steps that means 40
    // to 80 events, while the total stays at 160 beats.
    EXPECT_GE(static_cast<long>(lead.events.size()), steps);
    EXPECT_LE(static_cast<long>(lead.events.size()), 2 * steps);
    EXPECT_EQ(total_beats(lead), beats);
    for (const NoteEvent& e : lead.events) {
        EXPECT_TRUE(e.beats == 4.0 || e.beats == 2.0);
        ASSERT_EQ(e.freqs.size(), 1u);
        EXPECT_GE(e.freqs[0], 523.0);  // C5 = 523.25 Hz
        EXPECT_LE(e.freqs[0], 988.0);  // B5 = 987.77 Hz
        EXPECT_EQ(e.vol, 0.4);
        // The lead is a little brighter than the keys, up to a cap: 0.30 becomes 0.45, while 0.40
        // would become 0.55 and is held at 0.5. The tolerance absorbs the rounding of the sum.
        EXPECT_NEAR(e.lpf, std::min(keys_lpf + 0.15, 0.5), 1e-9);
        EXPECT_NEAR(e.rev_amt, std::min(keys_rev + 0.05, 0.98), 1e-9);
        EXPECT_LE(e.lpf, 0.5);
        EXPECT_LE(e.rev_amt, 0.98);
    }
}

// The parameter is an index into STYLE_PRESETS.
class SeededSongs : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SeededSongs, ParseIntoThePredictedTracks) {
    const StylePreset& style = STYLE_PRESETS[GetParam()];
    // Targets come from a generator of their own, so drawing them does not shift the numbers that
    // the song itself is made from.
    SeededRandom targets(7000 + GetParam());
    std::set<int> section_counts;
    std::set<long> repeat_counts;
    std::set<std::string> first_lines;
    for (std::uint64_t seed = 1; seed <= 150; ++seed) {
        // Spreads the seeds so that the styles do not share any: seed 1 gives 31, 32 and 33 for
        // the three indices, seed 2 gives 62, 63 and 64.
        SeededRandom rng(seed * 31 + GetParam());
        const double target = targets.uniform(2.0, 6.0);
        const std::string song = generate_lofi("Random", style.name, target, rng);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(target) + " min:\n" +
                     song);
        check_song(song, style, target);
        // Stops at the first bad song, so the report shows one song's text and not up to 150.
        if (::testing::Test::HasFatalFailure() || ::testing::Test::HasFailure()) return;
        Shape shape;
        // check_song does not hand out the shape it found, so the layout is read again to collect
        // the counts.
        check_layout(song, style.lists("bass") ? 3 : 2, shape);
        section_counts.insert(shape.sections);
        repeat_counts.insert(shape.repeats);
        first_lines.insert(song.substr(0, song.find('\n')));
    }
    EXPECT_EQ(section_counts, (std::set<int>{2, 3, 4}));
    EXPECT_GT(repeat_counts.size(), 5u) << "targets of 2 to 6 minutes give many repeat counts";
    // check_song already keeps each tempo inside the range, so counting distinct first lines is
    // enough: a range of 70 to 80 would need 11 of them.
    EXPECT_EQ(first_lines.size(), static_cast<std::size_t>(style.bpm_hi - style.bpm_lo + 1))
        << "every tempo of the range occurs";
}

TEST_P(SeededSongs, WithoutTargetOneSectionOfFourRepeats) {
    const StylePreset& style = STYLE_PRESETS[GetParam()];
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        SeededRandom rng(seed);
        const std::string song = generate_lofi("Random", style.name, std::nullopt, rng);
        SCOPED_TRACE(song);
        check_song(song, style, std::nullopt);
        if (::testing::Test::HasFailure()) return;
    }
}

TEST_P(SeededSongs, OutOfRangeTargetsStillParse) {
    const StylePreset& style = STYLE_PRESETS[GetParam()];
    for (double target : {0.0, -3.0, 0.5, 10.0}) {
        // The offset keeps the seed from going negative, which could not be converted to an
        // unsigned number: the targets give 100, 70, 105 and 200.
        SeededRandom rng(static_cast<std::uint64_t>(target * 10 + 100));
        const std::string song = generate_lofi("Random", style.name, target, rng);
        SCOPED_TRACE(song);
        // Targets of zero or less have an exact count of zero or less and must be raised to 3
        // repeats. Ten minutes lies outside the 2 to 6 minute check, so only the rounding rule
        // applies to it.
        check_song(song, style, target);
    }
}

// The longest targets the front ends allow, and far longer ones, give songs the renderer takes:
// its planner times every track within MAX_TRACK_SAMPLES, and the repeat count is the asked
// one, or else the largest that fits (one more repeat would pass the limit). Only planned,
// never rendered.
TEST_P(SeededSongs, LongTargetsStayWithinTheRenderersLimit) {
    const StylePreset& style = STYLE_PRESETS[GetParam()];
    constexpr auto LIMIT = static_cast<std::size_t>(MAX_TRACK_SAMPLES);
    std::set<long> clamped;
    for (const double target : {60.0, 59.5, 1e6}) {
        for (std::uint64_t seed = 1; seed <= 20; ++seed) {
            SeededRandom rng(seed);
            const std::string song = generate_lofi("Random", style.name, target, rng);
            Shape shape;
            check_layout(song, style.lists("bass") ? 3 : 2, shape);
            // Also guards the arithmetic below, where a repeat count left at 0 would be a divisor.
            ASSERT_FALSE(::testing::Test::HasFailure()) << song.substr(0, 400);
            const ParsedScore score = parse_file(song);
            // The planner draws from its own generator, started afresh for each song, so its
            // timing does not depend on how many numbers the composer used.
            SeededRandom timing(seed);
            RenderPlan plan;
            try {
                plan = plan_render(score, timing);
            } catch (const std::exception& e) {
                FAIL() << "seed " << seed << ", " << target << " min: refused: " << e.what();
            }
            ASSERT_EQ(plan.tracks.size(), score.tracks.size());
            for (const TrackPlan& tp : plan.tracks)
                EXPECT_LE(tp.length, LIMIT) << "seed " << seed << ", " << tp.track->name;
            // Every repeat of the keys track is alike, so its length splits evenly.
            const std::size_t keys_length = plan.tracks[0].length;
            ASSERT_EQ(keys_length % static_cast<std::size_t>(shape.repeats), 0u);
            const std::size_t per_repeat = keys_length / static_cast<std::size_t>(shape.repeats);
            // In the default rounding mode nearbyint sends ties to the even number, the same rule
            // that check_song spells out by hand.
            const double asked = std::max(
                3.0,
                std::nearbyint(target * static_cast<double>(score.bpm) / (16.0 * shape.sections)));
            // Integer division drops the part of a repeat that does not fit: with a limit of 1000
            // and repeats of 300 samples it gives 3, since a fourth would reach 1200.
            const auto fitting = static_cast<double>(LIMIT / per_repeat);
            EXPECT_EQ(static_cast<double>(shape.repeats), std::min(asked, fitting))
                << "seed " << seed << ", " << target << " min at " << score.bpm << " BPM";
            // Only the one-hour target counts here. The huge one would fill the set by itself, and
            // the final check would then say nothing about an hour.
            if (asked > fitting && target == 60.0) clamped.insert(shape.repeats);
        }
    }
    // Rounding to the nearest count reaches past the hour for some tempos: those songs show
    // that the clamp is what keeps an hour's target within the limit.
    EXPECT_FALSE(clamped.empty()) << "no hour's target reached past the limit";
}

// The end of the range is excluded, so the indices are 0, 1 and 2. A fourth preset would not be
// tested until this bound is raised.
INSTANTIATE_TEST_SUITE_P(EveryStyle, SeededSongs, ::testing::Range<std::size_t>(0, 3),
                         [](const auto& info) {
                             return std::string(STYLE_PRESETS[info.param].name);
                         });

TEST(SeededSongs, DrawnValuesCoverTheirRanges) {
    // Over many songs both ends of each rounded range and every name occur.
    std::set<std::string> keys_names, lead_names, lpfs, reverbs;
    for (std::uint64_t seed = 1; seed <= 600; ++seed) {
        SeededRandom rng(seed);
        // Minimal has no bass track, so the lead is at index 1 here.
        const ParsedScore score = parse_file(generate_lofi("Random", "Minimal", 3.0, rng));
        ASSERT_EQ(score.tracks.size(), 2u);
        keys_names.insert(score.tracks[0].name);
        lead_names.insert(score.tracks[1].name);
        // to_string writes six decimals, so 0.15 becomes "0.150000" and its first four characters
        // "0.15". Text keys spare the set from comparing doubles.
        lpfs.insert(std::to_string(score.tracks[0].events[0].lpf).substr(0, 4));
        reverbs.insert(std::to_string(score.tracks[0].events[0].rev_amt).substr(0, 4));
    }
    EXPECT_EQ(keys_names, (std::set<std::string>{"KeysPAD", "RhodesEP", "StringsPAD"}));
    EXPECT_EQ(lead_names, (std::set<std::string>{"Lead", "PluckLead", "GlassLead"}));
    // Steps of 0.01 with both ends included: 30 - 15 + 1 = 16 values here, and 98 - 90 + 1 = 9 for
    // the reverb.
    EXPECT_EQ(lpfs.size(), 16u);  // 0.15 .. 0.30
    EXPECT_TRUE(lpfs.contains("0.15") && lpfs.contains("0.30"));
    EXPECT_EQ(reverbs.size(), 9u);  // 0.90 .. 0.98
    EXPECT_TRUE(reverbs.contains("0.90") && reverbs.contains("0.98"));
}

}  // namespace
}  // namespace dovrel
