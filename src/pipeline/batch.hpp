#pragma once
// A batch of songs: each pass composes a lo-fi song, claims its number in the folder with the
// score, renders it and saves it as lofi_NNN.mp3 beside lofi_NNN.dovrel (output/song_files.hpp).
// The window's batch generator and `dovrel-tool batch` run this one loop and differ only in
// their hooks: what they show, when they stop, and what they hold around the render.
//
// Threads: the loop runs on its caller's thread and calls every hook there.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

namespace dovrel {

// Songs named from a seed, for batches that a scheduler may run again (a retried job-array
// task, a killed run started once more): song k of seed S is "lofi_sS_kkk" (k zero-padded to at
// least three digits) with its ".mp3" and ".dovrel", and is composed and rendered from S and k
// alone, so every run of the same task makes the same files, byte for byte. A song whose
// complete pair is already there (the MP3 whole, carrying the score that S and k compose, and
// the score file beside it) is not made again.
//
// Each song's score begins with a comment naming its origin (SEED_SONG_HEADER), which
// `dovrel-tool index` reads back, and each MP3 carries its integrated loudness in its tag
// (LOUDNESS_TAG_DESCRIPTION).
std::string seed_song_stem(std::uint64_t seed, int song);

// "# Dovrel batch song: seed 7, song 3, style Lush" and a line end begin the score of song 3 of
// seed 7.
inline constexpr char SEED_SONG_HEADER[] = "# Dovrel batch song: seed ";

// The ID3v2 user text (TXXX) that holds a batch song's integrated loudness in LUFS, as "-14.2".
inline constexpr char LOUDNESS_TAG_DESCRIPTION[] = "dovrel-loudness";

// What a seed-named song's score says of its origin; nothing when the score does not begin
// with SEED_SONG_HEADER.
struct SeedSongOrigin {
    std::uint64_t seed = 0;
    int song = 0;
    std::string style;
};
std::optional<SeedSongOrigin> seed_song_origin(std::string_view score);

struct SeedBatchSettings {
    std::filesystem::path dir;
    std::uint64_t seed = 0;
    int count = 1;                      // songs 1 to count
    std::optional<std::string> style;   // a style of STYLE_NAMES; none: one drawn per song
    std::optional<double> minutes;      // target length; none: drawn per song in [2, 6)
    std::optional<double> loudness_lufs;
};

struct SeedSong {
    int song = 0;
    std::string style;
    SavedSong files;
    std::size_t samples = 0;  // length of the song at `rate`, 0 for one made before
    int rate = 0;
    bool made_before = false;  // its complete pair was already there
};

// What a front end hears at each step of a seed-named batch. Every hook may be left empty.
struct SeedBatchHooks {
    // The song is composed; nothing of it is in the folder yet (unless an earlier run put it).
    std::function<void(int song, const std::string& stem)> composed;
    // The score file is in place (put there now, or left by an earlier run of the same task);
    // the render comes next.
    std::function<void(int song)> claimed;
    // The song is saved, or its complete pair was there already.
    std::function<void(const SeedSong& song)> done;
    // The song could not be made (its name holds something else, the render or the save
    // failed): the batch goes on with the next.
    std::function<void(int song, const std::exception& e)> failed;
};

// Makes songs 1 to settings.count of settings.seed in the folder (created beforehand), each
// claimed by putting its score in place with a move that never replaces a file. Nothing under a
// final name is ever replaced: a name that holds something other than this song's files is
// reported through `failed` and left as it is. The number of songs that failed.
int run_seed_batch(const SeedBatchSettings& settings, const SeedBatchHooks& hooks);

}  // namespace dovrel
