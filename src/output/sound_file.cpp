#include "output/sound_file.hpp"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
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

int sndfile_format(SongFormat format, SampleFormat samples, std::size_t frames) {
    switch (format) {
        case SongFormat::Wav: {
            const int container = wav_needs_rf64(frames, samples) ? SF_FORMAT_RF64 : SF_FORMAT_WAV;
            switch (samples) {
                case SampleFormat::Pcm16: return container | SF_FORMAT_PCM_16;
                case SampleFormat::Pcm24: return container | SF_FORMAT_PCM_24;
                case SampleFormat::Float32: return container | SF_FORMAT_FLOAT;
            }
            break;
        }
        case SongFormat::Flac: return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        case SongFormat::Ogg: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
        case SongFormat::Mp3: break;
    }
    throw Error(ErrorKind::Other, "libsndfile does not write this format");
}

// The pending file as libsndfile's file: every call goes to the descriptor, and the system's
// error of a failed write (a full disk) is kept, since the library itself reports some of
// them only as an "internal error".
struct FdIo {
    int fd = -1;
    int write_error = 0;

    static sf_count_t length(void* self) {
        struct stat st {};
        return ::fstat(static_cast<FdIo*>(self)->fd, &st) == 0 ? st.st_size : -1;
    }
    static sf_count_t seek(sf_count_t offset, int whence, void* self) {
        return ::lseek(static_cast<FdIo*>(self)->fd, offset, whence);
    }
    static sf_count_t read(void* ptr, sf_count_t count, void* self) {
        for (;;) {
            const ssize_t n = ::read(static_cast<FdIo*>(self)->fd, ptr, static_cast<size_t>(count));
            if (n >= 0 || errno != EINTR) return n < 0 ? 0 : n;
        }
    }
    static sf_count_t write(const void* ptr, sf_count_t count, void* self) {
        auto* io = static_cast<FdIo*>(self);
        const auto* bytes = static_cast<const char*>(ptr);
        sf_count_t done = 0;
        while (done < count) {
            const ssize_t n = ::write(io->fd, bytes + done, static_cast<size_t>(count - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (io->write_error == 0) io->write_error = n < 0 ? errno : ENOSPC;
                break;
            }
            done += n;
        }
        return done;
    }
    static sf_count_t tell(void* self) {
        return ::lseek(static_cast<FdIo*>(self)->fd, 0, SEEK_CUR);
    }
};

// libsndfile's reason for refusing the file at `path`, in the reader's words where its own are
// obscure: it says a regular file holding no audio (an MP3 that is only a tag) "does not exist
// or is not a regular file".
std::string open_failure(const std::string& reason, const std::filesystem::path& path) {
    if (reason.find("SF_INFO") != std::string::npos)
        return "its header states no usable sample rate or channel count";
    std::error_code ec;
    if (reason.find("not a regular file") != std::string::npos &&
        std::filesystem::is_regular_file(path, ec))
        return "it holds no audio that can be read";
    return reason;
}

// Frames read at a time: what a file holds is read as it comes, never what its header claims.
constexpr sf_count_t READ_BLOCK = 65536;

}  // namespace

namespace {

// What a write adds to the samples: clipping past full scale, and a WAV's PEAK chunk (which
// carries the time it was written).
struct WriteChoices {
    bool clip = true;
    bool peak_chunk = true;
    std::optional<LoopPoints> loop;
};

sf_count_t write_frames(SNDFILE* f, const double* samples, sf_count_t n) {
    return sf_writef_double(f, samples, n);
}
sf_count_t write_frames(SNDFILE* f, const float* samples, sf_count_t n) {
    return sf_writef_float(f, samples, n);
}

// Writes `signal` (mono, at `rate` Hz) into `file` as `format` with libsndfile, then reads the
// file back and checks its format, rate and length.
template <class T>
void write_with_sndfile(PendingFile& file, SongFormat format, std::span<const T> signal, int rate,
                        SampleFormat samples, const WriteChoices& choices) {
    const std::string dest = "\"" + file.destination().string() + "\"";
    auto fail = [&](const std::string& why) {
        throw Error(ErrorKind::Io, "Cannot write " + dest + " as " +
                                       std::string(format_name(format)) + ": " + why);
    };
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = sndfile_format(format, samples, signal.size());
    FdIo io{file.fd()};
    SF_VIRTUAL_IO calls{&FdIo::length, &FdIo::seek, &FdIo::read, &FdIo::write, &FdIo::tell};
    // The system's word for a write that failed (say "No space left on device") before the
    // library's own.
    auto why = [&io](SNDFILE* f) {
        return io.write_error != 0 ? std::string(std::strerror(io.write_error)) : sf_strerror(f);
    };
    {
        SndFile out(sf_open_virtual(&calls, SFM_WRITE, &info, &io));
        if (!out) fail(why(nullptr));
        // Samples past full scale are clipped rather than wrapped round.
        if (choices.clip) sf_command(out.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
        if (!choices.peak_chunk) sf_command(out.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
        if (format == SongFormat::Ogg) {
            double quality = 0.5;  // Vorbis quality 5 of 10
            sf_command(out.get(), SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
        }
        if (choices.loop && format == SongFormat::Wav) {
            const LoopPoints& loop = *choices.loop;
            SF_INSTRUMENT inst{};
            inst.basenote = 60;
            inst.velocity_hi = 127;
            inst.key_hi = 127;
            inst.loop_count = 1;
            inst.loops[0].mode = SF_LOOP_FORWARD;
            inst.loops[0].start = static_cast<unsigned>(loop.start);
            inst.loops[0].end = static_cast<unsigned>(loop.start + loop.length);
            inst.loops[0].count = 0;  // for ever
            if (sf_command(out.get(), SFC_SET_INSTRUMENT, &inst, sizeof inst) != SF_TRUE)
                fail("the loop points could not be set");
        }
        // In blocks: the Vorbis encoder takes each write as one analysis buffer and fails on
        // a whole song at once.
        constexpr std::size_t BLOCK = 65536;
        for (std::size_t at = 0; at < signal.size(); at += BLOCK) {
            const sf_count_t n = static_cast<sf_count_t>(std::min(BLOCK, signal.size() - at));
            if (write_frames(out.get(), signal.data() + at, n) != n || io.write_error != 0)
                fail(why(out.get()));
        }
        sf_write_sync(out.get());
        if (sf_error(out.get()) != SF_ERR_NO_ERROR || io.write_error != 0) fail(why(out.get()));
        // Closing writes the last pages and the header's sizes.
        SNDFILE* f = out.release();
        if (sf_close(f) != 0 || io.write_error != 0) fail(why(nullptr));
    }
    // What was written must read back whole before it counts.
    const std::optional<SoundFacts> facts = sound_file_facts(file.path());
    if (!facts || facts->channels != 1 || facts->rate != rate ||
        facts->frames != static_cast<long long>(signal.size()))
        fail("the file does not read back with the samples written");
}

}  // namespace

bool wav_needs_rf64(std::size_t frames, SampleFormat samples) {
    const std::uint64_t bytes_per_sample = samples == SampleFormat::Pcm16 ? 2
                                           : samples == SampleFormat::Pcm24 ? 3
                                                                            : 4;
    // A RIFF chunk's size is 32 bits and counts the header chunks as well as the samples; the
    // largest header libsndfile writes for a mono song (fmt, fact, PEAK, smpl, padding) stays
    // under 4 KiB.
    return std::uint64_t{frames} * bytes_per_sample > 0xFFFFFFFFull - 4096;
}

void write_sound_file(PendingFile& file, SongFormat format, std::span<const double> signal,
                      int rate, SampleFormat samples, const std::optional<LoopPoints>& loop) {
    WriteChoices choices;
    choices.loop = loop;
    write_with_sndfile(file, format, signal, rate, samples, choices);
}

void write_float_wav(PendingFile& file, std::span<const float> samples, int rate) {
    WriteChoices choices;
    choices.clip = false;
    choices.peak_chunk = false;
    write_with_sndfile(file, SongFormat::Wav, samples, rate, SampleFormat::Float32, choices);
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
        throw Error(ErrorKind::Io, "Cannot read \"" + path.string() + "\": " +
                                       open_failure(sf_strerror(nullptr), path));
    if (info.samplerate <= 0 || info.channels <= 0)
        throw Error(ErrorKind::Io, "Cannot read \"" + path.string() + "\": " +
                                       open_failure("SF_INFO", path));
    // In blocks, as far as the file goes: a header may claim any number of frames.
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<double> block(static_cast<std::size_t>(READ_BLOCK) * channels);
    std::vector<double> mono;
    for (;;) {
        const sf_count_t got = sf_readf_double(in.get(), block.data(), READ_BLOCK);
        if (got <= 0) break;
        for (sf_count_t i = 0; i < got; ++i) {
            double sum = 0;
            for (std::size_t c = 0; c < channels; ++c)
                sum += block[static_cast<std::size_t>(i) * channels + c];
            mono.push_back(sum / info.channels);
        }
        if (got < READ_BLOCK) break;
    }
    return Sound{std::move(mono), info.samplerate};
}

}  // namespace dovrel
