#pragma once
// Naming, numbering and saving of the songs that the batch generator writes into its folder.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "output/eq.hpp"

namespace dovrel {

// The batch output folder under `home`: home/Desktop/dovrel-output.
std::filesystem::path batch_output_dir(const std::filesystem::path& home);

// Entries of `dir` whose names begin with "lofi_" and end with ".mp3" (case exact, any kind of
// entry). 0 when the folder cannot be listed.
int count_songs(const std::filesystem::path& dir);

// "lofi_" and `song_num` zero-padded to at least three digits: 7 -> "lofi_007".
std::string song_stem(int song_num);

// The smallest number from `song_num` on whose ".mp3" and ".dovrel" files both do not exist yet,
// so a saved song is never overwritten.
int next_free_song(const std::filesystem::path& dir, int song_num);

// "3m05s": whole minutes and whole seconds (two digits) of `samples` at `rate` Hz.
std::string format_duration(std::size_t samples, int rate);

// "Song 12 saved (3m05s) — 12 songs in output".
std::string song_saved_status(int song_num, const std::string& duration);

struct SavedSong {
    std::filesystem::path mp3;
    std::filesystem::path score;
};

// Exports the mix as stem.mp3 (with `gains`, at `rate`) and writes the score text as stem.dovrel
// in `dir`. Throws dovrel::Error when either fails.
SavedSong save_song(const std::filesystem::path& dir, int song_num, std::span<const float> mix,
                    int rate, const std::string& score_text, const std::optional<EqGains>& gains);

}  // namespace dovrel
