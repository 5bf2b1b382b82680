// The lo-fi song generator: picks a key, a style preset, tempo and tone settings, a few
// progressions and a lead melody, and writes them as score text.
//
// Order of random draws in generate_lofi (tests replay it draw by draw):
//   1. key:        randint(0, 11), only when the key is "Random"
//   2. tempo:      randint(bpm_lo, bpm_hi)
//   3. keys LPF:   uniform(lpf_lo, lpf_hi)
//   4. keys REVERB: uniform(reverb_lo, reverb_hi)
//   5. with a target length: sections randint(2, 4), then sample_indices(8, sections) for the
//      progressions (which draws randint(0, 7 - i) for the i-th pick);
//      without one: choice_index(8), i.e. randint(0, 7)
//   6. per section in order, when the style has a lead: _build_lead_notes (see lofi_parts.hpp)
//   7. keys track name: weighted_index (one random()), then lead track name: weighted_index
//      (one random()); the lead name is drawn for every style.

#include "generator/lofi.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "common/constants.hpp"
#include "common/error.hpp"
#include "generator/lofi_parts.hpp"
#include "generator/lofi_tables.hpp"

namespace dovrel {

namespace {

const ChordQuality& find_quality(std::string_view name) {
    for (const ChordQuality& q : CHORD_QUALITIES)
        if (q.name == name) return q;
    throw Error(ErrorKind::InvalidValue, "Unknown chord quality: " + std::string(name));
}

const StylePreset& find_preset(std::string_view style) {
    for (const StylePreset& p : STYLE_PRESETS)
        if (p.name == style) return p;
    return STYLE_PRESETS[0];  // "Ambient"
}

// Semitones above C of a named key; C for anything that is not exactly one of the twelve names.
int key_position(std::string_view key) {
    for (std::size_t i = 0; i < SEMITONE_NAMES.size(); ++i)
        if (SEMITONE_NAMES[i] == key) return static_cast<int>(i);
    return 0;
}

void require_finite_minutes(double minutes) {
    if (!std::isfinite(minutes))
        throw Error(
            ErrorKind::InvalidValue,
            "The song length must be a finite number of minutes, not " + std::to_string(minutes));
}

int pitch_class(int semis) {
    return ((semis % 12) + 12) % 12;
}

// Whole-number division rounding towards minus infinity, so notes below C of the base octave
// (never produced by the tables) would still land in the octave below.
int floor_div(int a, int b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// The pitch-class names of a chord's notes, in interval order.
std::vector<std::string_view> chord_note_names(const ProgressionStep& step, int key_semi) {
    const int root = pitch_class(key_semi + step.root_semi);
    std::vector<std::string_view> names;
    for (int interval : find_quality(step.quality).intervals())
        names.push_back(SEMITONE_NAMES[static_cast<std::size_t>(pitch_class(root + interval))]);
    return names;
}

template <std::size_t N>
std::string_view weighted_name(const std::array<WeightedName, N>& table, Random& rng) {
    std::array<double, N> weights{};
    for (std::size_t i = 0; i < N; ++i) weights[i] = table[i].weight;
    return table[rng.weighted_index(weights)].name;
}

// One track block: header line, the section parts, closing brace, and the blank line after.
void append_block(std::string& out, std::string_view header,
                  const std::vector<std::string>& section_tokens, const std::string& repeats) {
    out += header;
    out += " {\n";
    for (std::size_t i = 0; i < section_tokens.size(); ++i) {
        if (i > 0) out += '\n';
        out += "    # Section ";
        out += SECTION_LABELS[i];
        out += "\n    [";
        out += section_tokens[i];
        out += "] x";
        out += repeats;
    }
    out += "\n}\n\n";
}

}  // namespace

std::string _build_chord(int root_semi, std::string_view quality, int base_oct, int key_semi) {
    const ChordQuality& q = find_quality(quality);
    const int root = pitch_class(key_semi + root_semi);
    std::string token;
    for (int interval : q.intervals()) {
        const int total = root + interval;
        if (!token.empty()) token += ',';
        token += SEMITONE_NAMES[static_cast<std::size_t>(pitch_class(total))];
        token += std::to_string(base_oct + floor_div(total, 12));
    }
    token += ":w";
    return token;
}

std::string _build_bass_note(int root_semi, int base_oct, int key_semi) {
    std::string token(SEMITONE_NAMES[static_cast<std::size_t>(pitch_class(key_semi + root_semi))]);
    token += std::to_string(std::max(BASS_MIN_OCTAVE, base_oct - 1));
    token += ":w";
    return token;
}

std::string _build_lead_notes(const Progression& chord_roots, int key_semi, Random& rng) {
    const std::string octave = std::to_string(LEAD_OCTAVE);
    std::string out;
    for (const ProgressionStep& step : chord_roots) {
        const std::vector<std::string_view> names = chord_note_names(step, key_semi);
        const std::string_view chosen = names[rng.choice_index(names.size())];
        if (!out.empty()) out += ' ';
        if (rng.random() < LEAD_SPLIT_CHANCE) {
            const std::string_view chosen2 = names[rng.choice_index(names.size())];
            out.append(chosen).append(octave).append(":h ");
            out.append(chosen2).append(octave).append(":h");
        } else {
            out.append(chosen).append(octave).append(":w");
        }
    }
    return out;
}

double _round_two_decimals(double value) {
    // to_chars with a precision rounds the exact binary value correctly (ties to even) and
    // ignores the C locale, which a GUI toolkit may have switched to a decimal comma.
    char buf[400];
    const auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
    if (written.ec != std::errc{}) return value;  // not finite: nothing to round
    double rounded = value;
    std::from_chars(buf, written.ptr, rounded);
    return rounded;
}

std::string _format_decimal(double value) {
    char buf[400];
    const auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
    std::string text(buf, written.ptr);
    const std::size_t point = text.find('.');
    if (point != std::string::npos) {
        while (text.size() > point + 2 && text.back() == '0') text.pop_back();
    }
    return text;
}

std::string _format_whole(double value) {
    char buf[400];
    const auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 0);
    return std::string(buf, written.ptr);
}

double _repeat_count(double target_minutes, int bpm, int num_sections) {
    require_finite_minutes(target_minutes);
    const double target_beats = target_minutes * bpm;
    const double per_repeat = static_cast<double>(num_sections) * SECTION_BEATS;
    // nearbyint uses the default rounding mode: nearest, exact halves to even.
    return std::max(static_cast<double>(MIN_REPEATS), std::nearbyint(target_beats / per_repeat));
}

double _longest_repeat_count(int bpm, int num_sections) {
    constexpr double STEPS = std::tuple_size_v<Progression>;
    constexpr double STEP_BEATS = SECTION_BEATS / STEPS;  // a whole note
    // Left to right as the renderer forms it: 44100.0 * beats, then * seconds per beat.
    const double step_samples = std::trunc(static_cast<double>(SAMPLE_RATE) * STEP_BEATS *
                                           (60.0 / static_cast<double>(bpm)));
    const double per_repeat = static_cast<double>(num_sections) * STEPS * step_samples;
    return std::floor(static_cast<double>(MAX_TRACK_SAMPLES) / per_repeat);
}

std::string generate_lofi(std::string_view key, std::string_view style,
                          std::optional<double> target_minutes, Random& rng) {
    // Refuse an unusable length before any draw, so nothing is half composed.
    if (target_minutes) require_finite_minutes(*target_minutes);

    const int key_semi = key == "Random" ? static_cast<int>(rng.randint(0, 11)) : key_position(key);
    const StylePreset& preset = find_preset(style);
    const int bpm = static_cast<int>(rng.randint(preset.bpm_lo, preset.bpm_hi));
    const double keys_lpf = _round_two_decimals(rng.uniform(preset.lpf_lo, preset.lpf_hi));
    const double keys_reverb = _round_two_decimals(rng.uniform(preset.reverb_lo, preset.reverb_hi));

    std::vector<std::size_t> rows;
    double repeats = DEFAULT_REPEATS;
    if (target_minutes) {
        const int num_sections = static_cast<int>(rng.randint(MIN_SECTIONS, MAX_SECTIONS));
        // A target past an hour (or one that rounds up past it) gets the longest song the
        // renderer takes, not one it would refuse.
        repeats = std::min(_repeat_count(*target_minutes, bpm, num_sections),
                           _longest_repeat_count(bpm, num_sections));
        rows = rng.sample_indices(PROGRESSIONS.size(), static_cast<std::size_t>(num_sections));
    } else {
        rows.push_back(rng.choice_index(PROGRESSIONS.size()));
    }

    const bool has_bass = preset.lists("bass");
    const bool has_lead = preset.lists("lead");
    std::vector<std::string> keys_parts, bass_parts, lead_parts;
    for (std::size_t row : rows) {
        const Progression& progression = PROGRESSIONS[row];
        std::string chords, bass;
        for (const ProgressionStep& step : progression) {
            if (!chords.empty()) chords += ' ';
            chords += _build_chord(step.root_semi, step.quality, step.base_oct, key_semi);
            if (has_bass) {
                if (!bass.empty()) bass += ' ';
                bass += _build_bass_note(step.root_semi, step.base_oct, key_semi);
            }
        }
        keys_parts.push_back(std::move(chords));
        if (has_bass) bass_parts.push_back(std::move(bass));
        if (has_lead) lead_parts.push_back(_build_lead_notes(progression, key_semi, rng));
    }

    const std::string_view keys_name = weighted_name(KEYS_TRACK_NAMES, rng);
    const std::string_view lead_name = weighted_name(LEAD_TRACK_NAMES, rng);
    const double lead_lpf = _round_two_decimals(std::min(keys_lpf + LEAD_LPF_OFFSET, LEAD_LPF_CAP));
    const double lead_reverb =
        _round_two_decimals(std::min(keys_reverb + LEAD_REVERB_OFFSET, LEAD_REVERB_CAP));

    const std::string repeat_text = _format_whole(repeats);
    std::string out = "BPM " + std::to_string(bpm) + "\n\n";
    append_block(out,
                 "TRACK " + std::string(keys_name) + " VOL " + std::to_string(KEYS_VOL) + " LPF " +
                     _format_decimal(keys_lpf) + " REVERB " + _format_decimal(keys_reverb),
                 keys_parts, repeat_text);
    if (has_bass)
        append_block(out,
                     "TRACK " + std::string(BASS_TRACK_NAME) + " VOL " + std::to_string(BASS_VOL) +
                         " LPF " + _format_decimal(BASS_LPF),
                     bass_parts, repeat_text);
    if (has_lead)
        append_block(out,
                     "TRACK " + std::string(lead_name) + " VOL " + std::to_string(LEAD_VOL) +
                         " LPF " + _format_decimal(lead_lpf) + " REVERB " +
                         _format_decimal(lead_reverb),
                     lead_parts, repeat_text);

    // The text ends with the last "}" and exactly one line break.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    out += '\n';
    return out;
}

}  // namespace dovrel
