// Timing: a step at beat position p lasting b beats starts at tick round(480 p) and ends at
// round(480 (p + b)), positions summed in beats so that no rounding carries from step to step.
// Humanized, a step starts at sample s and lasts n samples of the render's plan (its delays
// laid end to end with the events, as the track loop does), and a sample is 480 / (44100 spb)
// ticks. Keys: k = 69 + 12 log2(f / 440), rounded to the nearest whole number.

#include "midi/score_to_midi.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/constants.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "midi/gm_programs.hpp"
#include "score/timing.hpp"
#include "synth/instruments.hpp"
#include "synth/track.hpp"

namespace dovrel::midi {

namespace {

std::int64_t us_per_quarter(std::uint64_t bpm) {
    if (bpm == 0)
        throw Error(ErrorKind::ZeroDivision,
                    "Tempo is 0 BPM: a song at zero beats per minute never moves on, and a MIDI "
                    "file cannot hold it");
    const double us = std::nearbyint(60e6 / static_cast<double>(bpm));
    if (us > static_cast<double>(MAX_US_PER_QUARTER) || us < 1.0)
        throw Error(ErrorKind::Range, "Tempo " + std::to_string(bpm) +
                                          " BPM is outside what a MIDI file can hold (4 to "
                                          "60000000 BPM)");
    return static_cast<std::int64_t>(us);
}

int velocity_of(double vol) {
    const double v = std::nearbyint(vol * 127.0);
    if (!(v >= 1.0)) return 1;
    return v > 127.0 ? 127 : static_cast<int>(v);
}

// Where each step of a track starts and ends, in ticks.
struct StepTicks {
    std::int64_t start;
    std::int64_t end;
};

std::int64_t checked_tick(double tick, const Track& track) {
    if (!(tick <= static_cast<double>(MAX_MIDI_TICKS)))
        throw Error(ErrorKind::Range,
                    "Track " + quoted(track.name) + " is too long for a MIDI file: it runs past " +
                        std::to_string(MAX_MIDI_TICKS / TICKS_PER_QUARTER) + " beats");
    return static_cast<std::int64_t>(std::nearbyint(tick));
}

std::vector<StepTicks> written_ticks(const Track& track) {
    std::vector<StepTicks> steps;
    steps.reserve(track.events.size());
    double pos = 0.0;
    for (const NoteEvent& ev : track.events) {
        const std::int64_t start = checked_tick(pos * TICKS_PER_QUARTER, track);
        pos += ev.beats;
        steps.push_back({start, checked_tick(pos * TICKS_PER_QUARTER, track)});
    }
    return steps;
}

std::vector<StepTicks> humanized_ticks(const TrackPlan& plan, double spb) {
    const Track& track = *plan.track;
    const double ticks_per_sample = TICKS_PER_QUARTER / (SAMPLE_RATE * spb);
    std::vector<StepTicks> steps;
    steps.reserve(plan.events.size());
    double sample = 0.0;
    for (const EventPlan& ep : plan.events) {
        sample += std::fabs(static_cast<double>(ep.delay));
        const std::int64_t start = checked_tick(sample * ticks_per_sample, track);
        sample += static_cast<double>(ep.num_samples);
        // A step never shrinks to nothing, however short its samples.
        steps.push_back(
            {start, std::max(start + 1, checked_tick(sample * ticks_per_sample, track))});
    }
    return steps;
}

// A DOVREL 2 track as written: its steps at their played beats (SWING included); a staccato
// sounds the first half of its step.
std::vector<StepTicks> extended_written_ticks(const Track& track) {
    const std::vector<double> beats = played_beats(track);
    std::vector<StepTicks> steps;
    steps.reserve(track.events.size());
    for (std::size_t i = 0; i < track.events.size(); ++i) {
        const std::int64_t start = checked_tick(beats[i] * TICKS_PER_QUARTER, track);
        std::int64_t end = checked_tick(beats[i + 1] * TICKS_PER_QUARTER, track);
        if (track.marks_of(i).staccato) end = start + std::max<std::int64_t>(1, (end - start) / 2);
        steps.push_back({start, end});
    }
    return steps;
}

// A DOVREL 2 track as the render plays it: each step from its played beat, moved on by its
// delay and lasting the samples its voice plays, at the tempo where it starts.
std::vector<StepTicks> extended_humanized_ticks(const TrackPlan& plan, const TempoCurve& curve) {
    const Track& track = *plan.track;
    const std::vector<double> beats = played_beats(track);
    std::vector<StepTicks> steps;
    steps.reserve(plan.events.size());
    for (std::size_t i = 0; i < plan.events.size(); ++i) {
        const EventPlan& ep = plan.events[i];
        const double beats_per_sample = 1.0 / (SAMPLE_RATE * curve.seconds_per_beat_at(beats[i]));
        const double start = beats[i] + static_cast<double>(ep.delay) * beats_per_sample;
        const double end = start + static_cast<double>(ep.num_samples) * beats_per_sample;
        const std::int64_t s = checked_tick(start * TICKS_PER_QUARTER, track);
        steps.push_back({s, std::max(s + 1, checked_tick(end * TICKS_PER_QUARTER, track))});
    }
    return steps;
}

// The tempo map as tempo events: a change at once at its beat, a gradual one in steps of a
// sixteenth, each holding the tempo that lasts as long as the curve takes over it.
std::vector<MidiTempo> tempo_events(const ParsedScore& score, const TempoCurve& curve) {
    std::vector<MidiTempo> out;
    constexpr double STEP = 0.25;
    const auto push = [&](double beat, double seconds_per_beat) {
        const double us = std::nearbyint(seconds_per_beat * 1e6);
        if (!(us >= 1.0 && us <= static_cast<double>(MAX_US_PER_QUARTER)))
            throw Error(ErrorKind::Range,
                        "A tempo of the tempo map is outside what a MIDI file can hold (4 to "
                        "60000000 BPM)");
        const std::int64_t tick = static_cast<std::int64_t>(std::nearbyint(beat * TICKS_PER_QUARTER));
        if (tick > MAX_MIDI_TICKS)
            throw Error(ErrorKind::Range, "A tempo change lies beyond what a MIDI file can hold");
        while (!out.empty() && out.back().tick >= tick) out.pop_back();
        if (tick > 0) out.push_back({tick, static_cast<std::int64_t>(us)});
    };
    const std::vector<TempoChange>& map = score.tempo_map;
    for (std::size_t k = 0; k < map.size(); ++k) {
        const TempoChange& c = map[k];
        const double stop = k + 1 < map.size() ? map[k + 1].beat : c.beat + c.over;
        const double ramp_end = std::min(c.beat + c.over, stop);
        for (double b = c.beat; b < ramp_end; b += STEP) {
            const double e = std::min(b + STEP, ramp_end);
            push(b, (curve.seconds_at(e) - curve.seconds_at(b)) / (e - b));
        }
        if (ramp_end == c.beat + c.over) push(ramp_end, 60.0 / static_cast<double>(c.bpm));
    }
    return out;
}

MidiTrack track_to_midi(const Track& track, const std::vector<StepTicks>& steps) {
    const GmVoice& voice = gm_voice(instrument_for_upper_name(upper_case(track.name)));
    MidiTrack out;
    out.name = track.name;
    out.program_channel = voice.channel;
    out.end = steps.empty() ? 0 : steps.back().end;
    for (std::size_t i = 0; i < track.events.size(); ++i) {
        const NoteEvent& ev = track.events[i];
        std::size_t next_freq = 0;
        for (const std::string& name : ev.names) {
            if (name == "R") continue;
            MidiNote note{steps[i].start, steps[i].end, voice.channel, 0,
                          velocity_of(ev.vol * event_gain(track.marks_of(i)))};
            if (name == "K" || name == "S") {
                note.channel = DRUM_CHANNEL;
                note.key = name == "K" ? KICK_KEY : SNARE_KEY;
            } else {
                const double key = key_of_frequency(ev.freqs.at(next_freq++));
                if (!(key >= 0.0 && key <= 127.0))
                    throw Error(ErrorKind::Range,
                                "Track " + quoted(track.name) + ": note " + quoted(name) +
                                    " lies outside the MIDI keys (C-1 to G9)");
                note.key = static_cast<int>(key);
                out.program = voice.program;
            }
            out.notes.push_back(note);
        }
    }
    return out;
}

}  // namespace

double key_of_frequency(double freq) {
    return std::nearbyint(69.0 + 12.0 * std::log2(freq / 440.0));
}

MidiSong score_to_midi(const ParsedScore& score, MidiTiming timing, Random& rng) {
    MidiSong song;
    song.us_per_quarter = us_per_quarter(score.bpm);
    RenderPlan plan;
    if (timing == MidiTiming::humanized) plan = plan_render(score, rng);
    // The plan holds the tracks in the score's order but leaves out those without events,
    // which have no steps to time.
    auto planned = plan.tracks.begin();
    if (score.extended()) {
        const TempoCurve curve(score);
        song.tempo_changes = tempo_events(score, curve);
        for (const Track& track : score.tracks) {
            std::vector<StepTicks> steps;
            if (timing == MidiTiming::as_written)
                steps = extended_written_ticks(track);
            else if (planned != plan.tracks.end() && planned->track == &track)
                steps = extended_humanized_ticks(*planned++, curve);
            song.tracks.push_back(track_to_midi(track, steps));
        }
        if (song.tracks.empty()) song.tracks.emplace_back();
        // A change at or after the end of the song moves no note; the first track, which holds
        // the changes, lasts to the last one.
        std::int64_t song_end = 0;
        for (const MidiTrack& t : song.tracks) song_end = std::max(song_end, t.end);
        std::erase_if(song.tempo_changes, [&](const MidiTempo& c) { return c.tick >= song_end; });
        if (!song.tempo_changes.empty())
            song.tracks[0].end = std::max(song.tracks[0].end, song.tempo_changes.back().tick);
        return song;
    }
    for (const Track& track : score.tracks) {
        std::vector<StepTicks> steps;
        if (timing == MidiTiming::as_written) {
            steps = written_ticks(track);
        } else if (planned != plan.tracks.end() && planned->track == &track) {
            steps = humanized_ticks(*planned++, plan.spb);
        }
        song.tracks.push_back(track_to_midi(track, steps));
    }
    // The tempo lives in the first track; a score without tracks still needs one to carry it.
    if (song.tracks.empty()) song.tracks.emplace_back();
    return song;
}

}  // namespace dovrel::midi
