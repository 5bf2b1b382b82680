#pragma once
// Naming, numbering and saving of numbered songs ("lofi_007.mp3" with its "lofi_007.dovrel"), as
// the window's batch generator and `dovrel-tool batch` write them into a folder.
//
// Several writers may share one folder (two windows, many `dovrel-tool batch` processes, on one
// machine or on several machines mounting the same folder). A number belongs to the writer that
// put its ".dovrel" file in place (complete, by a move that never replaces anything), so no two
// writers ever use one number and no song is ever overwritten.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "common/cleanup.hpp"
#include "dsp/eq.hpp"
#include "output/song_export.hpp"

namespace dovrel {

// The window's batch output folder under `home`: home/Desktop/dovrel-output.
std::filesystem::path batch_output_dir(const std::filesystem::path& home);

// Entries of `dir` whose names begin with "lofi_" and end with ".mp3" (case exact, any kind of
// entry). 0 when the folder cannot be listed.
int count_songs(const std::filesystem::path& dir);

// "lofi_" and `song_num` zero-padded to at least three digits: 7 -> "lofi_007".
std::string song_stem(int song_num);

// The smallest number from `song_num` on whose ".mp3" and ".dovrel" files both do not exist yet.
// Only a hint: another writer may take that number a moment later; `claim_song` is the safe way.
int next_free_song(const std::filesystem::path& dir, int song_num);

// "3m05s": whole minutes and whole seconds (two digits) of `samples` at `rate` Hz.
std::string format_duration(std::size_t samples, int rate);

// "Song 12 saved (3m05s) — 12 songs in output".
std::string song_saved_status(int song_num, const std::string& duration);

struct SavedSong {
    std::filesystem::path mp3;
    std::filesystem::path score;
};

// A song number held by this writer: its ".dovrel" file exists, holding the song's complete
// score, and was put there by us without replacing anything. Released (the score file removed)
// when the claim is dropped without a saved song, so an abandoned or failed number leaves no
// file behind; an interrupting signal or the window's close sequence removes it as well.
class SongClaim {
  public:
    SongClaim() = default;  // holds nothing
    SongClaim(SongClaim&& other) noexcept;
    SongClaim& operator=(SongClaim&& other) noexcept;
    SongClaim(const SongClaim&) = delete;
    SongClaim& operator=(const SongClaim&) = delete;
    ~SongClaim();

    bool held() const { return held_; }
    int number() const { return number_; }
    const std::filesystem::path& mp3() const { return mp3_; }
    const std::filesystem::path& score() const { return score_; }
    const std::string& score_text() const { return score_text_; }

    // Gives the number up: removes the score file.
    void release() noexcept;

  private:
    friend struct SongClaimMaker;
    friend SavedSong save_song(SongClaim&, std::span<const float>, int, const SongOptions&);
    bool held_ = false;
    int number_ = 0;
    std::filesystem::path mp3_;
    std::filesystem::path score_;
    std::string score_text_;
    CleanupPath cleanup_;
};

// Claims the smallest number from `song_num` on that no one holds: its ".mp3" does not exist
// and its ".dovrel" is put in place holding `score_text`, by a move that never replaces a file
// (so of several writers asking at once exactly one gets each number, and the score file is
// never seen half written). Throws dovrel::Error when the folder refuses new files.
SongClaim claim_song(const std::filesystem::path& dir, int song_num,
                     const std::string& score_text);

// Claims exactly `song_num`; nothing when either of its files exists already. Throws
// dovrel::Error when the folder refuses new files.
std::optional<SongClaim> claim_exact_song(const std::filesystem::path& dir, int song_num,
                                          const std::string& score_text);

// Saves a claimed song: encodes the mix (at `rate`, with the options' gains and loudness target)
// with the claim's score in its tag, checks it, and moves it into place as stem.mp3 without
// replacing anything. On success
// both files stay and the claim is spent; on failure (an MP3 of that name appeared meanwhile
// included) the claim is released, nothing else is left, and dovrel::Error is thrown.
SavedSong save_song(SongClaim& claim, std::span<const float> mix, int rate,
                    const SongOptions& options);

// Claims exactly `song_num` in `dir` and saves the song there. Throws dovrel::Error when the
// number is taken (nothing is overwritten) or when the save fails.
SavedSong save_song(const std::filesystem::path& dir, int song_num, std::span<const float> mix,
                    int rate, const std::string& score_text, const std::optional<EqGains>& gains);

}  // namespace dovrel
