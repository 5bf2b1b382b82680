// Track loop: each event is a chunk of |delay| zeros followed by its voice samples, chunks laid
// end to end; lengths in samples are trunc(44100 * beats * spb) per event, with no carry of
// fractions. Drum events get swing (0.04 beat off the half-beat grid) and a humanise error
// (up to 0.002 beat either way; a negative delay also delays).

#include "synth/track.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_set>

#include "common/error.hpp"
#include "common/big_buffer.hpp"
#include "score/timing.hpp"
#include "synth/phase_accum.hpp"
#include "synth/voice.hpp"

namespace dovrel {

namespace {

constexpr double RATE = SAMPLE_RATE;

}  // namespace

bool is_drum_track_name(std::string_view upper_name) {
    return upper_name.find("BEAT") != std::string_view::npos ||
           upper_name.find("DRUM") != std::string_view::npos;
}

namespace {

// The events of a DOVREL 2 track at the sample positions of the tempo curve: a drum hit's swing
// and humanise delay its start but not its end, so every event ends where it is written and the
// track stays on the grid of the others; a staccato plays half its samples (after any delay).
void plan_extended_track(const Track& track, const TempoCurve& curve, Random& rng, TrackPlan& tp) {
    const std::vector<double> beats = played_beats(track);
    std::vector<double> bounds = beats;
    for (double& b : bounds) b = std::round(RATE * curve.seconds_at(b));
    std::size_t length = 0;
    for (std::size_t i = 0; i < track.events.size(); ++i) {
        const NoteEvent& ev = track.events[i];
        EventPlan ep;
        // Within the bounds plan_refusal checked: no overflow.
        const auto n = static_cast<std::size_t>(bounds[i + 1] - bounds[i]);
        const bool drum = is_drum_event(ev.names);
        std::size_t gap = 0;
        if (drum) {
            const double spb = curve.seconds_per_beat_at(beats[i]);
            std::int64_t d = 0;
            if (track.swing == 50 && !on_the_beat(beats[i])) d = swing_samples(spb);
            d += humanise_samples(spb, rng);
            gap = std::min<std::size_t>(static_cast<std::size_t>(d < 0 ? -d : d), n);
            ep.delay = static_cast<std::int64_t>(gap);
        }
        ep.num_samples = track.marks_of(i).staccato ? (n - gap) / 2 : n - gap;
        ep.silent = n - gap - ep.num_samples;
        length += n;
        const std::size_t voices = sounding_voices(ev, drum);
        tp.widest_chord = std::max(tp.widest_chord, voices);
        tp.note_samples += gap + std::max<std::uint64_t>(1, voices) * (n - gap);
        tp.events.push_back(ep);
    }
    tp.length = length;
}

}  // namespace

RenderPlan plan_render(const ParsedScore& score, Random& rng) {
    refuse(plan_refusal(score));
    RenderPlan plan;
    plan.spb = seconds_per_beat(score.bpm);
    const double spb = plan.spb;
    // A DOVREL 2 score is timed by its tempo curve.
    std::optional<TempoCurve> curve;
    if (score.extended()) curve.emplace(score);
    for (const Track& track : score.tracks) {
        if (track.events.empty()) continue;
        TrackPlan tp;
        tp.track = &track;
        tp.upper_name = upper_case(track.name);
        tp.instrument = instrument_for_upper_name(tp.upper_name);
        tp.drum_track = is_drum_track_name(tp.upper_name);
        tp.seed =
            static_cast<std::uint64_t>(rng.randint(0, std::numeric_limits<std::int64_t>::max()));
        tp.events.reserve(track.events.size());
        if (curve) {
            plan_extended_track(track, *curve, rng, tp);
            plan.max_len = std::max(plan.max_len, tp.length);
            plan.tracks.push_back(std::move(tp));
            continue;
        }
        double beat_pos = 0.0;
        std::size_t length = 0;
        for (const NoteEvent& ev : track.events) {
            EventPlan ep;
            const bool drum = is_drum_event(ev.names);
            if (drum) {
                if (!on_the_beat(beat_pos)) ep.delay = swing_samples(spb);
                ep.delay += humanise_samples(spb, rng);
            }
            // Within the bounds plan_refusal checked with the largest delays: no overflow.
            const auto gap = static_cast<std::size_t>(ep.delay < 0 ? -ep.delay : ep.delay);
            ep.num_samples = static_cast<std::size_t>(RATE * ev.beats * spb);
            length += gap + ep.num_samples;
            const std::size_t voices = sounding_voices(ev, drum);
            tp.widest_chord = std::max(tp.widest_chord, voices);
            tp.note_samples += gap + std::max<std::uint64_t>(1, voices) * ep.num_samples;
            beat_pos += ev.beats;
            tp.events.push_back(ep);
        }
        tp.length = length;
        plan.max_len = std::max(plan.max_len, tp.length);
        plan.tracks.push_back(std::move(tp));
    }
    return plan;
}

void TrackFx::process(std::span<double> chunk, double lpf, double vol, double rev_amt) {
    const double alpha = std::clamp(lpf, LPF_MIN, LPF_MAX);
    double lp = lp_out;
    std::size_t ptr = rev_ptr;
    double* buf = rev_buf.data();
    std::size_t i = 0;
    const std::size_t n = chunk.size();
    while (i < n) {
        // Run to the end of the chunk or the wrap of the delay line, whichever comes first.
        const std::size_t run = std::min(n - i, REVERB_DELAY - ptr);
        double* x = chunk.data() + i;
        double* d = buf + ptr;
        for (std::size_t j = 0; j < run; ++j) {
            lp = lp + alpha * (x[j] - lp);
            const double dry = lp * vol;
            const double delayed = d[j];
            d[j] = dry + delayed * rev_amt * REVERB_FEEDBACK;
            x[j] = dry + delayed * rev_amt;
        }
        i += run;
        ptr = (ptr + run) % REVERB_DELAY;
    }
    lp_out = lp;
    rev_ptr = ptr;
}

TrackRenderer::TrackRenderer(const TrackPlan& plan, WorkPool* pool)
    : plan_(plan), pool_(pool), rng_(plan.seed) {}

bool TrackRenderer::done() const {
    return next_ >= plan_.events.size();
}

void TrackRenderer::render_next(std::vector<double>& out) {
    const Track& track = *plan_.track;
    const NoteEvent& ev = track.events[next_];
    const EventMarks& marks = track.marks_of(next_);
    const EventPlan& ep = plan_.events[next_];
    ++next_;
    const auto gap = static_cast<std::size_t>(ep.delay < 0 ? -ep.delay : ep.delay);
    const std::size_t start = out.size();
    out.resize(start + gap + ep.num_samples + ep.silent, 0.0);
    std::span<double> chunk(out.data() + start, gap + ep.num_samples + ep.silent);
    const Instrument inst = is_drum_event(ev.names) ? Instrument::drum() : plan_.instrument;
    render_event(inst, ev.freqs, ev.names, chunk.subspan(gap, ep.num_samples), phase_accum_, rng_,
                 pool_);
    position_ += chunk.size();
    fx_.process(chunk, ev.lpf, ev.vol * event_gain(marks), ev.rev_amt);
    carry_notes(ev, marks.staccato);
    for (double x : chunk)
        if (!std::isfinite(x)) throw Error(ErrorKind::Range, too_loud_message(track.name));
}

void TrackRenderer::carry_notes(const NoteEvent& ev, bool staccato) {
    // A note that did not sound in the previous event starts again from phase 0; its vibrato
    // and drift, and the kick, run on.
    // A set, not a search of the list per note: chords of many thousand notes would make
    // this quadratic. The set compares like the carrier map's keys (0.0 and -0.0 are one).
    if (!prev_freqs_.empty()) {
        const std::unordered_set<double> sounding(ev.freqs.begin(), ev.freqs.end());
        for (double f : prev_freqs_)
            if (!sounding.contains(f)) phase_accum_.carrier.erase(f);
    }
    if (staccato) {
        // Released halfway: the next attack of these notes starts from phase 0.
        for (double f : ev.freqs) phase_accum_.carrier.erase(f);
        prev_freqs_.clear();
    } else {
        prev_freqs_ = ev.freqs;
    }
}

void TrackRenderer::skip_next(SkipPhases how) {
    skip_with(rng_, how);
}

namespace {

// Counts the draws asked of it and makes none (the values are unspecified).
class CountingRandom : public Random {
  public:
    double random() override {
        ++draws;
        return 0.5;
    }
    std::int64_t randint(std::int64_t lo, std::int64_t) override {
        ++draws;
        return lo;
    }
    void fill_uniform(std::span<double> out, double, double) override { draws += out.size(); }

    std::uint64_t draws = 0;
};

}  // namespace

std::uint64_t TrackRenderer::skip_counting(std::size_t event) {
    CountingRandom counter;
    while (next_ < event && !done()) skip_with(counter, SkipPhases::closed_form);
    return counter.draws;
}

void TrackRenderer::skip_with(Random& rng, SkipPhases how) {
    const NoteEvent& ev = plan_.track->events[next_];
    const bool staccato = plan_.track->marks_of(next_).staccato;
    const EventPlan& ep = plan_.events[next_];
    ++next_;
    const auto gap = static_cast<std::size_t>(ep.delay < 0 ? -ep.delay : ep.delay);
    const Instrument inst = is_drum_event(ev.names) ? Instrument::drum() : plan_.instrument;
    skip_event(inst, ev.freqs, ev.names, ep.num_samples, phase_accum_, rng, how);
    position_ += gap + ep.num_samples + ep.silent;
    fx_.lp_out = 0.0;
    std::fill(fx_.rev_buf.begin(), fx_.rev_buf.end(), 0.0);
    fx_.rev_ptr = position_ % REVERB_DELAY;
    carry_notes(ev, staccato);
}

std::vector<double> render_track(const TrackPlan& plan, WorkPool* pool, std::size_t capacity) {
    std::vector<double> signal = big_vector<double>(0, std::max(plan.length, capacity));
    TrackRenderer renderer(plan, pool);
    while (!renderer.done()) renderer.render_next(signal);
    return signal;
}

}  // namespace dovrel
