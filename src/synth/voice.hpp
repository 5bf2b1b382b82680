#pragma once
// The voice generator: one event of one track in, one block of mono samples out.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/random.hpp"
#include "synth/instruments.hpp"
#include "synth/phase_accum.hpp"

namespace dovrel {

class WorkPool;

// Renders one event: the drum kit when a name is "K" or "S", silence for a rest, otherwise
// one pass per frequency of the voice that the track's name selects. Returns exactly
// `num_samples` samples and brings `phase_accum` up to date (zero samples: unchanged).
std::vector<double> generate_samples(std::span<const double> freqs, std::size_t num_samples,
                                     PhaseAccum& phase_accum, std::span<const std::string> names,
                                     std::string_view track_name, Random& rng = thread_random());

// The same with the instrument already chosen, adding into `out` (zeros on entry; its size is
// the event's length). With a pool, stretches of a note and the notes of a chord are computed
// side by side; the result does not depend on it, since the phases and the noise are made
// beforehand, in order, and notes are summed in order.
void render_event(Instrument inst, std::span<const double> freqs,
                  std::span<const std::string> names, std::span<double> out,
                  PhaseAccum& phase_accum, Random& rng, WorkPool* pool = nullptr);

// How skip_event finds the phases of a voice with vibrato or drift and of the kick: `exact`
// replays the running sum block by block, the same to the last bit; `closed_form` takes the sum
// in closed form for events of up to CLOSED_FORM_SAMPLES, which differs by the rounding of the
// sum only (below 1e-7 radians for such an event) at the cost of a few sines or exponentials
// instead of the event's samples.
enum class SkipPhases { exact, closed_form };
inline constexpr std::size_t CLOSED_FORM_SAMPLES = 8 * 44100;

// What render_event of a `num_samples`-sample event does to `phase_accum` and `rng`, without
// the samples: the same phases (the plain ramps at their last sample, the modulated ones as
// `how` says) and the same number of draws.
void skip_event(Instrument inst, std::span<const double> freqs, std::span<const std::string> names,
                std::size_t num_samples, PhaseAccum& phase_accum, Random& rng,
                SkipPhases how = SkipPhases::exact);

// Draws `count` uniform numbers and drops them: the source then stands where a render that
// used them would leave it.
void skip_draws(Random& rng, std::size_t count);

// Envelope value of sample k of an n-sample event of a voice (tests and documentation; the
// renderer computes the same values block by block). The drum kit has none: logic_error.
double envelope_at(Instrument inst, std::size_t n, std::size_t k);

// Number of band-limited sawtooth harmonics (at most 8) of a `strings` copy at `freq` Hz.
int saw_harmonics(double freq);

// Reduces a phase into [0, 2*pi).
double wrap_phase(double phase);

}  // namespace dovrel
