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
#include <variant>

#include "dsp/eq.hpp"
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

// What the encoder is given: 16-bit PCM at the output rate, sent as it is, or a mix at 44100 Hz,
// converted a stretch at a time while the encoder works as mix_to_pcm converts it (equalised
// when gains are given, its peak at 95% of 16-bit full scale, every second sample dropped for
// any rate but 44100).
struct MixToEncode {
    std::span<const float> samples;
    std::optional<EqGains> gains;
};
using Mp3Audio = std::variant<std::span<const std::int16_t>, MixToEncode>;

// Encodes `audio` at `rate` into a pending file beside `destination`, checks the encoded file
// and tags it with `text` when given; the caller moves it into place (place_file). Throws
// dovrel::Error for audio of no samples, a mix with samples that are not finite, a rate that is
// not positive and every failure of the encoder, the check or the disk (the pending file is gone
// then).
PendingFile encode_mp3(const Mp3Audio& audio, int rate, const std::filesystem::path& destination,
                       const std::optional<SongText>& text, const EncoderChoice& encoder = {});

// Moves a finished pending file into place: over whatever has the name (Replace), or only
// when nothing has it (OnlyIfFree, false when taken).
bool place_file(PendingFile& file, Placement placement);

}  // namespace dovrel
