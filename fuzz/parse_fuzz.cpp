// libFuzzer target: the score reader on arbitrary bytes.
//
// The bytes go through the same gate as a score file: a leading UTF-8 byte order mark is
// dropped and text that is not valid UTF-8 is refused (read_text_file's rules), then the rest
// is parsed. Only dovrel::Error may leave parse_file; anything else (another exception, a
// crash, a sanitizer report, a result that breaks the reader's promises) is a finding.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/error.hpp"
#include "fuzz_input.hpp"
#include "score/score.hpp"

namespace {

using dovrel::fuzz::check;

void check_score(const dovrel::ParsedScore& score) {
    for (const dovrel::Track& track : score.tracks) {
        check(!track.name.empty());
        for (const dovrel::NoteEvent& ev : track.events) {
            // Durations come from a fixed table, dotted and triplet forms included.
            check(std::isfinite(ev.beats) && ev.beats > 0.0 && ev.beats <= 6.0);
            check(!ev.names.empty());
            check(ev.freqs.size() <= ev.names.size());
            // Very high octaves may give an infinite frequency and very low ones 0.0; the
            // formula itself never makes a negative value or NaN.
            for (double f : ev.freqs) check(!std::isnan(f) && f >= 0.0);
            check(std::isfinite(ev.vol) && ev.vol >= 0.0);
            check(!std::isnan(ev.lpf) && !std::isnan(ev.rev_amt));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<std::string> input = dovrel::fuzz::score_text(data, size);
    if (!input) return 0;
    const std::string& text = *input;
    try {
        const dovrel::ParsedScore score = dovrel::parse_file(text);
        check_score(score);
        // The reader keeps no state between calls: the same text reads the same way again.
        check(dovrel::parse_file(text) == score);
    } catch (const dovrel::Error&) {
        // A clear refusal is a valid outcome for hostile text.
    }
    return 0;
}
