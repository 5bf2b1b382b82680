// libFuzzer target: the whole render of small scores.
//
// The text is read like a score file (byte order mark dropped, invalid UTF-8 refused), parsed,
// and rendered with synthesize_mix when the render stays short: scores whose audio (the sum
// over tracks of event lengths, weighted by the notes of each chord) exceeds a few seconds are
// skipped, so that one input takes well under a second. The product itself is not capped.
// Only dovrel::Error may leave the render; the mix must be finite and within the peak.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/constants.hpp"
#include "common/error.hpp"
#include "common/random.hpp"
#include "fuzz_input.hpp"
#include "score/score.hpp"
#include "synth/mix.hpp"

namespace {

using dovrel::fuzz::check;

constexpr double MAX_WORK_SECONDS = 3.0;  // audio seconds × voices rendered per input
constexpr std::size_t MAX_EVENTS = 20000;

// Whether rendering `score` stays within the fuzzing budget.
bool small_enough(const dovrel::ParsedScore& score) {
    if (score.bpm == 0) return true;  // refused before any audio is made
    const double spb = 60.0 / static_cast<double>(score.bpm);
    double work = 0.0;
    std::size_t events = 0;
    for (const dovrel::Track& track : score.tracks) {
        events += track.events.size();
        for (const dovrel::NoteEvent& ev : track.events) {
            const double voices = ev.freqs.empty() ? 1.0 : static_cast<double>(ev.freqs.size());
            // Drum events may add a swing delay of a fraction of a beat.
            work += (ev.beats + 0.05) * spb * voices;
        }
    }
    return events <= MAX_EVENTS && work <= MAX_WORK_SECONDS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<std::string> input = dovrel::fuzz::score_text(data, size);
    if (!input) return 0;
    const std::string& text = *input;
    try {
        if (!small_enough(dovrel::parse_file(text))) return 0;
    } catch (const dovrel::Error&) {
        return 0;  // the reader's own refusals are the score target's concern
    }
    const bool vintage = size % 2 == 1;
    dovrel::SeededRandom rng(size);
    try {
        const dovrel::Mix mix = dovrel::synthesize_mix(std::nullopt, vintage, text, rng);
        check(mix.output_rate == (vintage ? 22050 : dovrel::SAMPLE_RATE));
        for (float s : mix.samples) check(std::isfinite(s) && std::fabs(s) <= 0.9501f);
    } catch (const dovrel::Error&) {
        // No tracks, a tempo of 0 and the like end with a clear message.
    }
    return 0;
}
