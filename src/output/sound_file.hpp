#pragma once
// WAV, FLAC and Ogg Vorbis files through libsndfile: mono, written into a pending file and read
// back before they count, with the loop points players use (a WAV `smpl` chunk; FLAC and Ogg
// carry theirs as comments, see sound_tags.hpp). A WAV is plain RIFF, or RF64 when its samples
// pass what a RIFF chunk's 32-bit size holds (4 GiB).

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "output/pending_file.hpp"
#include "output/song_format.hpp"

namespace dovrel {

// How a WAV stores its samples; FLAC is always 16-bit, Ogg Vorbis (quality 5) has none.
enum class SampleFormat { Pcm16, Pcm24, Float32 };

// A loop over the whole song: from `start` for `length` samples.
struct LoopPoints {
    std::size_t start = 0;
    std::size_t length = 0;
};

// Writes `signal` (mono, full scale +-1, at `rate` Hz) into `file` as `format` (not Mp3), then
// reads the file back and checks its format, rate and length. Throws dovrel::Error naming the
// destination on any failure.
void write_sound_file(PendingFile& file, SongFormat format, std::span<const double> signal,
                      int rate, SampleFormat samples, const std::optional<LoopPoints>& loop);

// Writes `samples` (mono, at `rate` Hz) into `file` as a 32-bit float WAV holding exactly these
// samples: none clipped, and no PEAK chunk (whose time stamp would make two writes of the same
// samples differ). Read back and checked as write_sound_file does. Throws dovrel::Error.
void write_float_wav(PendingFile& file, std::span<const float> samples, int rate);

// Whether a mono WAV of `frames` samples is written as RF64 (past what a RIFF chunk's 32-bit size
// holds) rather than plain RIFF.
bool wav_needs_rf64(std::size_t frames, SampleFormat samples);

// What a sound file libsndfile reads holds: frames, rate and channels.
struct SoundFacts {
    long long frames = 0;
    int rate = 0;
    int channels = 0;
};
std::optional<SoundFacts> sound_file_facts(const std::filesystem::path& path);

// The samples of a sound file, mixed to mono, at full scale +-1, and their rate.
struct Sound {
    std::vector<double> samples;
    int rate = 0;
};
Sound read_sound_file(const std::filesystem::path& path);

}  // namespace dovrel
