#pragma once
// MP3 export through the external `lame` program.
//
// Every MP3 is written whole or not at all: the encoder writes into a hidden pending file beside
// the destination (output/pending_file.hpp); the result is checked frame by frame, tagged with
// its score when one is given, and only then moved into place. Whatever goes wrong, the
// destination keeps what it held before.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "output/eq.hpp"
#include "output/pending_file.hpp"

namespace dovrel {

// Where the encoder lives: `lame` beside our own program, else the bare name "lame".
std::string _find_lame();
// The encoder resolved once, on first use (the program entry calls this at start).
const std::string& LAME_BIN();

// How a finished file takes its name: over whatever has it (a path the user chose), or only when
// nothing has it yet (numbered songs, fresh temporary files).
enum class Placement { Replace, OnlyIfFree };

// The texts a song carries in its tag.
struct SongText {
    std::string title;
    std::string score;
};

// Which encoder to run, and how long it may take (by default a minute plus the audio's length).
struct EncoderChoice {
    std::string program = LAME_BIN();
    std::optional<std::chrono::milliseconds> timeout;
};

// Encodes 16-bit PCM at `rate` into a pending file beside `destination`, checks the encoded
// file and tags it with `text` when given; the caller moves it into place. Throws
// dovrel::Error for PCM of no samples and for every failure of the encoder, the check or the
// disk (the pending file is gone then).
PendingFile encode_mp3(std::span<const std::int16_t> pcm, int rate,
                       const std::filesystem::path& destination,
                       const std::optional<SongText>& text, const EncoderChoice& encoder = {});

// encode_mp3 of the mix after equalising (when gains are given), scaling to 95% of 16-bit full
// scale and halving the rate for any target other than 44100. Works on a copy of the samples.
PendingFile encode_song(std::span<const float> audio, int target_rate,
                        const std::optional<EqGains>& eq_gains,
                        const std::filesystem::path& destination,
                        const std::optional<SongText>& text);

// Moves a finished pending file into place: over whatever has the name (Replace), or only
// when nothing has it (OnlyIfFree, false when taken).
bool place_file(PendingFile& file, Placement placement);

// Encodes 16-bit PCM at `rate` into `destination`, checks the encoded file, tags it with `text`
// when given, and moves it into place. True when saved; false only for OnlyIfFree when the name
// was taken meanwhile (nothing was written then). Throws dovrel::Error, the destination
// untouched, for PCM of no samples and for every failure of the encoder, the check or the disk.
bool write_mp3(std::span<const std::int16_t> pcm, int rate, const std::filesystem::path& destination,
               const std::optional<SongText>& text, Placement placement,
               const EncoderChoice& encoder = {});

// encode_song, then the move into place as write_mp3 does it.
bool save_mp3(std::span<const float> audio, const std::filesystem::path& output_path,
              int target_rate, const std::optional<EqGains>& eq_gains,
              const std::optional<SongText>& text, Placement placement = Placement::Replace);

// save_mp3 without a tag, replacing what is at `output_path`. Works on a copy of the samples.
// Throws dovrel::Error when the MP3 could not be written.
void export_mp3(std::span<const float> audio, const std::filesystem::path& output_path,
                int target_rate, const std::optional<EqGains>& eq_gains = std::nullopt);

}  // namespace dovrel
