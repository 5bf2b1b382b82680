#pragma once
// A batch of songs: each pass composes a lo-fi song, claims its number in the folder with the
// score, renders it and saves it as lofi_NNN.mp3 beside lofi_NNN.dovrel (output/song_files.hpp).
// The window's batch generator and `dovrel-tool batch` run this one loop and differ only in
// their hooks: what they show, when they stop, and what they hold around the render.
//
// Threads: the loop runs on its caller's thread and calls every hook there.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/random.hpp"
#include "dsp/eq.hpp"
#include "output/song_files.hpp"
#include "synth/mix.hpp"

namespace dovrel {

struct BatchSettings {
    std::filesystem::path dir;
    std::optional<int> count;           // passes to run; none: until a hook ends the batch
    std::optional<std::string> style;   // a style of STYLE_NAMES; none: one drawn per song
    std::optional<double> minutes;      // target length; none: drawn per song in [2, 6)
    Random* composer = nullptr;         // the source of styles, lengths and songs; none: the
                                        // thread's own
    std::optional<double> loudness_lufs;  // each song brought to this loudness
};

// A song the batch has saved.
struct BatchSong {
    int number = 0;
    std::string style;
    std::string text;
    Mix mix;
    SavedSong files;
};

// What a front end does at each step. Every hook may be left empty. A hook that answers false
// ends the batch at that point (nothing of the pass is kept then).
struct BatchHooks {
    // At the head of every pass: true ends the batch.
    std::function<bool()> stop_requested;
    // A pass begins with the number it hopes to take (the first free one from there on).
    std::function<bool(int number)> pass_started;
    // The song is composed; its text may be replaced before it is claimed and rendered.
    std::function<bool(int number, std::string& text)> composed;
    // The number could not be claimed (the folder refuses new files): false ends the batch,
    // true renders anyway and reports the failure as the song's save failure.
    std::function<bool(int number, const std::exception& e)> claim_failed;
    // Just before the render; may wait for something the render must hold (the window's
    // synthesis lock). When it answers true, render_ended follows on every path.
    std::function<bool()> render_starting;
    std::function<void(int number, const std::string& text)> rendering;
    // A fresh progress listener for each render.
    std::function<RenderProgress()> progress;
    std::function<void()> render_ended;
    // The render failed: the pass ends and the next begins.
    std::function<void(int number, const std::exception& e)> render_failed;
    // The render is done, the song not yet saved.
    std::function<bool(int number)> rendered;
    // The gains of the moment, for the save.
    std::function<std::optional<EqGains>()> gains;
    std::function<void(int number, const std::exception& e)> save_failed;
    std::function<void(BatchSong&& song)> saved;
};

// Runs the batch: numbers start after the songs already in the folder (count_songs), and the
// hidden remains of batches killed outright there an hour ago or more are removed first.
// `last_number` is kept at the last song number the batch assigned (the count of the folder
// before the first pass), also when the batch ends by a failure. Failures other than those the
// hooks hear of (composing, a hook's own) end the batch by propagating.
void run_batch(const BatchSettings& settings, const BatchHooks& hooks, int& last_number);

}  // namespace dovrel
