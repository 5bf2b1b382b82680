#include "output/sound_file.hpp"

#include <sndfile.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace dovrel {

namespace {

struct SndCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndFile = std::unique_ptr<SNDFILE, SndCloser>;

int sndfile_format(SongFormat format, SampleFormat samples) {
    switch (format) {
        case SongFormat::Wav:
            switch (samples) {
                case SampleFormat::Pcm16: return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
                case SampleFormat::Pcm24: return SF_FORMAT_WAV | SF_FORMAT_PCM_24;
                case SampleFormat::Float32: return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
            }
            break;
        case SongFormat::Flac: return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        case SongFormat::Ogg: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
        case SongFormat::Mp3: break;
    }
    throw Error(ErrorKind::Other, "libsndfile does not write this format");
}

}  // namespace

void write_sound_file(PendingFile& file, SongFormat format, std::span<const double> signal,
                      int rate, SampleFormat samples, const std::optional<LoopPoints>& loop) {
    const std::string dest = "\"" + file.destination().string() + "\"";
    auto fail = [&](const std::string& why) {
        throw Error(ErrorKind::Io, "Cannot write " + dest + " as " +
                                       std::string(format_name(format)) + ": " + why);
    };
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = sndfile_format(format, samples);
    {
        SndFile out(sf_open_fd(file.fd(), SFM_WRITE, &info, SF_FALSE));
        if (!out) fail(sf_strerror(nullptr));
        // Samples past full scale are clipped rather than wrapped round.
        sf_command(out.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
        if (format == SongFormat::Ogg) {
            double quality = 0.5;  // Vorbis quality 5 of 10
            sf_command(out.get(), SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
        }
        if (loop && format == SongFormat::Wav) {
            SF_INSTRUMENT inst{};
            inst.basenote = 60;
            inst.velocity_hi = 127;
            inst.key_hi = 127;
            inst.loop_count = 1;
            inst.loops[0].mode = SF_LOOP_FORWARD;
            inst.loops[0].start = static_cast<unsigned>(loop->start);
            inst.loops[0].end = static_cast<unsigned>(loop->start + loop->length);
            inst.loops[0].count = 0;  // for ever
            if (sf_command(out.get(), SFC_SET_INSTRUMENT, &inst, sizeof inst) != SF_TRUE)
                fail("the loop points could not be set");
        }
        // In blocks: the Vorbis encoder takes each write as one analysis buffer and fails on
        // a whole song at once.
        constexpr std::size_t BLOCK = 65536;
        for (std::size_t at = 0; at < signal.size(); at += BLOCK) {
            const sf_count_t n = static_cast<sf_count_t>(std::min(BLOCK, signal.size() - at));
            if (sf_writef_double(out.get(), signal.data() + at, n) != n) fail(sf_strerror(out.get()));
        }
        sf_write_sync(out.get());
        if (sf_error(out.get()) != SF_ERR_NO_ERROR) fail(sf_strerror(out.get()));
    }
    // What was written must read back whole before it counts.
    const std::optional<SoundFacts> facts = sound_file_facts(file.path());
    if (!facts || facts->channels != 1 || facts->rate != rate ||
        facts->frames != static_cast<long long>(signal.size()))
        fail("the file does not read back with the samples written");
}

std::optional<SoundFacts> sound_file_facts(const std::filesystem::path& path) {
    SF_INFO info{};
    SndFile in(sf_open(path.c_str(), SFM_READ, &info));
    if (!in) return std::nullopt;
    return SoundFacts{static_cast<long long>(info.frames), info.samplerate, info.channels};
}

Sound read_sound_file(const std::filesystem::path& path) {
    SF_INFO info{};
    SndFile in(sf_open(path.c_str(), SFM_READ, &info));
    if (!in)
        throw Error(ErrorKind::Io,
                    "Cannot read \"" + path.string() + "\": " + sf_strerror(nullptr));
    std::vector<double> frames(static_cast<std::size_t>(info.frames) *
                               static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_double(in.get(), frames.data(), info.frames);
    std::vector<double> mono(static_cast<std::size_t>(got));
    for (std::size_t i = 0; i < mono.size(); ++i) {
        double sum = 0;
        for (int c = 0; c < info.channels; ++c)
            sum += frames[i * static_cast<std::size_t>(info.channels) + static_cast<std::size_t>(c)];
        mono[i] = sum / info.channels;
    }
    return Sound{std::move(mono), info.samplerate};
}

}  // namespace dovrel
