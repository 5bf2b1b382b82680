// Seed-named batches (batch.hpp): the songs of a job-array task, made again identically by every
// run of the task, never twice and never over anything.

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/textidentificationframe.h>

#include "common/error.hpp"
#include "generator/lofi.hpp"
#include "output/loudness.hpp"
#include "output/mp3_check.hpp"
#include "output/pending_file.hpp"
#include "output/song_export.hpp"
#include "output/sound_file.hpp"
#include "output/tags.hpp"
#include "pipeline/batch.hpp"
#include "pipeline/catalogue.hpp"
#include "synth/mix.hpp"

namespace dovrel {

namespace fs = std::filesystem;

namespace {

// SplitMix64's finaliser: spreads every bit of the input over the output.
std::uint64_t mix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// The seed of song k of seed S: neighbouring seeds and songs give unrelated draws, and song k
// does not depend on any other song of the batch.
std::uint64_t song_seed(std::uint64_t seed, int song) {
    return mix64(mix64(seed) ^ static_cast<std::uint64_t>(song));
}

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(ErrorKind::Io, "Cannot read " + path.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error(ErrorKind::Io, "Cannot read " + path.string());
    return bytes;
}

bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Whether the file at `mp3` is this song as a run of the task saves it: a whole MP3 (every
// frame readable, as long as its encoder's header says) that carries `text` as its score.
// Anything else there (another song, a damaged or cut-short file, a folder) is not.
bool is_made_song(const fs::path& mp3, const std::string& text) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(mp3, ec))) return false;
    try {
        if (read_score_tag(mp3) != text) return false;
        const std::optional<Mp3Facts> facts = scan_mp3(read_whole(mp3));
        return facts && facts->samples > 0 && !mp3_shortfall(mp3);
    } catch (const Error&) {
        return false;
    }
}

[[noreturn]] void name_taken(const fs::path& path) {
    throw Error(ErrorKind::Io, path.string() +
                                   " holds something other than this song; it was not "
                                   "overwritten");
}

// The pending MP3 with its integrated loudness added to its tag.
void tag_loudness(PendingFile& song) {
    const Sound sound = read_sound_file(song.path());
    const double lufs = measure_loudness(sound.samples, sound.rate).integrated_lufs;
    const std::string bytes = song.read_contents();
    TagLib::ByteVectorStream stream(
        TagLib::ByteVector(bytes.data(), static_cast<unsigned int>(bytes.size())));
    TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
    if (!file.isValid()) throw Error(ErrorKind::InvalidValue, "The encoded song is no MP3 file");
    char text[32];
    if (std::isfinite(lufs))
        std::snprintf(text, sizeof text, "%.1f", lufs);
    else
        std::snprintf(text, sizeof text, "-inf");
    auto* frame = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::UTF8);
    frame->setDescription(LOUDNESS_TAG_DESCRIPTION);
    frame->setText(TagLib::String(text, TagLib::String::UTF8));
    file.ID3v2Tag(true)->addFrame(frame);
    if (!file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4,
                   TagLib::File::DoNotDuplicate))
        throw Error(ErrorKind::Io, "The loudness could not be added to the song's tag");
    const TagLib::ByteVector& out = *stream.data();
    song.replace_contents(std::string_view(out.data(), out.size()));
}

// One song of the batch; its outcome through the hooks.
void make_seed_song(const SeedBatchSettings& settings, int k, const SeedBatchHooks& h) {
    const std::string stem = seed_song_stem(settings.seed, k);
    const SavedSong files{settings.dir / (stem + ".mp3"), settings.dir / (stem + ".dovrel")};

    // One source for the style, the length, the song and its render: song k of seed S.
    SeededRandom rng(song_seed(settings.seed, k));
    const std::string style =
        settings.style ? *settings.style
                       : std::string(STYLE_NAMES[rng.choice_index(STYLE_NAMES.size())]);
    const double minutes = settings.minutes ? *settings.minutes : rng.uniform(2.0, 6.0);
    const std::string text = std::string(SEED_SONG_HEADER) + std::to_string(settings.seed) +
                             ", song " + std::to_string(k) + ", style " + style + "\n" +
                             generate_lofi("Random", style, minutes, rng);
    if (h.composed) h.composed(k, stem);

    SeedSong done{k, style, files, 0, 0, true};
    // A run of this task saved the song before: its score is put back if it went missing.
    auto score_in_place = [&] {
        if (entry_exists(files.score)) return read_whole(files.score) == text;
        PendingFile pending(files.score);
        pending.write(text);
        return pending.commit_if_free() || read_whole(files.score) == text;
    };
    if (entry_exists(files.mp3)) {
        if (!is_made_song(files.mp3, text) || !score_in_place()) name_taken(files.mp3);
        if (h.done) h.done(done);
        return;
    }

    // The claim: the complete score put in place by a move that never replaces. A score of the
    // same text already there is this song's, left by a run of this task that ended before the
    // song was saved (or still running): it is used as it is, and never removed by this run.
    std::optional<CleanupPath> claim;
    {
        PendingFile pending(files.score);
        pending.write(text);
        claim = pending.claim_name(files.score);
    }
    if (!claim && read_whole(files.score) != text) name_taken(files.score);
    // Until the song is saved, a failure gives up a claim made here.
    struct Release {
        std::optional<CleanupPath>& claim;
        const fs::path& score;
        bool keep = false;
        ~Release() {
            if (claim && !keep) {
                claim->release();
                ::unlink(score.c_str());
            }
        }
    } release{claim, files.score};
    if (h.claimed) h.claimed(k);

    const Mix mix = synthesize_mix(std::nullopt, false, text, rng);
    SongOptions options;
    options.loudness_lufs = settings.loudness_lufs;
    SongReport report;
    PendingFile song =
        encode_song_file(mix.samples, mix.output_rate, files.mp3, SongText{stem, text}, options,
                         report);
    tag_loudness(song);
    // From here an interruption leaves the complete score: the song may be in place already.
    release.keep = true;
    if (claim) claim->release();
    if (!song.commit_if_free()) {
        // Another run of the task saved it meanwhile.
        if (!is_made_song(files.mp3, text)) name_taken(files.mp3);
    } else {
        done.made_before = false;
        done.samples = mix.samples.size();
        done.rate = mix.output_rate;
    }
    // A score this run took up from another run of the task may have been given up by that run
    // meanwhile: the song gets it back.
    if (!score_in_place()) name_taken(files.score);
    if (h.done) h.done(done);
}

}  // namespace

std::string seed_song_stem(std::uint64_t seed, int song) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "lofi_s%llu_%03d", static_cast<unsigned long long>(seed),
                  song);
    return buf;
}

std::optional<SeedSongOrigin> seed_song_origin(std::string_view score) {
    const std::string_view header = SEED_SONG_HEADER;
    if (!score.starts_with(header)) return std::nullopt;
    const std::string_view line = score.substr(0, score.find('\n')).substr(header.size());
    SeedSongOrigin origin;
    const char* p = line.data();
    const char* end = line.data() + line.size();
    auto number = [&](auto& value) {
        const auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc{}) return false;
        p = next;
        return true;
    };
    auto word = [&](std::string_view w) {
        if (std::string_view(p, static_cast<std::size_t>(end - p)).starts_with(w)) {
            p += w.size();
            return true;
        }
        return false;
    };
    if (!number(origin.seed) || !word(", song ") || !number(origin.song) || !word(", style "))
        return std::nullopt;
    origin.style.assign(p, end);
    if (origin.style.empty()) return std::nullopt;
    return origin;
}

int run_seed_batch(const SeedBatchSettings& settings, const SeedBatchHooks& hooks) {
    remove_stale_pending_files(settings.dir);
    int failed = 0;
    for (int k = 1; k <= settings.count; ++k) {
        try {
            make_seed_song(settings, k, hooks);
        } catch (const std::exception& e) {
            ++failed;
            if (hooks.failed) hooks.failed(k, e);
        }
    }
    return failed;
}

}  // namespace dovrel
