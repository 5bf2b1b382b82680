#include "output/song_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/error.hpp"
#include "common/text.hpp"
#include "output/export.hpp"
#include "output/pending_file.hpp"

namespace dovrel {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

// Whether an entry of that name exists (of any kind, a dangling link included). A folder that
// cannot be searched is a failure, not a free name.
bool entry_exists(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    throw Error(ErrorKind::Io, "Cannot look at " + path.string() + ": " + errno_text(errno));
}

}  // namespace

fs::path batch_output_dir(const fs::path& home) {
    return home / "Desktop" / "dovrel-output";
}

int count_songs(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    int count = 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.size() >= 9 && name.starts_with("lofi_") && name.ends_with(".mp3")) ++count;
    }
    return count;
}

std::string song_stem(int song_num) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "lofi_%03d", song_num);
    return buf;
}

int next_free_song(const fs::path& dir, int song_num) {
    // An entry that cannot even be tested counts as taken: better a gap than an overwrite.
    auto taken = [&dir](const std::string& name) {
        std::error_code ec;
        return fs::symlink_status(dir / name, ec).type() != fs::file_type::not_found;
    };
    for (;; ++song_num) {
        const std::string stem = song_stem(song_num);
        if (!taken(stem + ".mp3") && !taken(stem + ".dovrel")) return song_num;
    }
}

std::string format_duration(std::size_t samples, int rate) {
    return clock_text(rate > 0 ? static_cast<double>(samples) / rate : 0.0, ClockStyle::Letters);
}

std::string song_saved_status(int song_num, const std::string& duration) {
    const std::string n = std::to_string(song_num);
    return "Song " + n + " saved (" + duration + ") \u2014 " + n + " songs in output";
}

SongClaim::SongClaim(SongClaim&& other) noexcept
    : held_(std::exchange(other.held_, false)),
      number_(other.number_),
      mp3_(std::move(other.mp3_)),
      score_(std::move(other.score_)),
      score_text_(std::move(other.score_text_)),
      cleanup_(std::move(other.cleanup_)) {}

SongClaim& SongClaim::operator=(SongClaim&& other) noexcept {
    if (this != &other) {
        release();
        held_ = std::exchange(other.held_, false);
        number_ = other.number_;
        mp3_ = std::move(other.mp3_);
        score_ = std::move(other.score_);
        score_text_ = std::move(other.score_text_);
        cleanup_ = std::move(other.cleanup_);
    }
    return *this;
}

SongClaim::~SongClaim() {
    release();
}

void SongClaim::release() noexcept {
    if (!held_) return;
    held_ = false;
    cleanup_.release();
    ::unlink(score_.c_str());
}

struct SongClaimMaker {
    static std::optional<SongClaim> claim_with(const fs::path& dir, int song_num,
                                               const std::string& text, PendingFile& pending);
};

// Tries to claim `song_num` with the score waiting in `pending`. Nothing when the number is
// taken; the pending file is used up only by a claim.
std::optional<SongClaim> SongClaimMaker::claim_with(const fs::path& dir, int song_num,
                                                    const std::string& text,
                                                    PendingFile& pending) {
    const std::string stem = song_stem(song_num);
    SongClaim claim;
    claim.number_ = song_num;
    claim.mp3_ = dir / (stem + ".mp3");
    claim.score_ = dir / (stem + ".dovrel");
    if (entry_exists(claim.mp3_)) return std::nullopt;
    // The move that never replaces is the claim: of several writers asking at once exactly one
    // gets the name, on a local disk as on a network folder.
    std::optional<CleanupPath> placed = pending.claim_name(claim.score_);
    if (!placed) return std::nullopt;
    claim.held_ = true;
    claim.score_text_ = text;
    claim.cleanup_ = std::move(*placed);
    // A writer that does not claim may have put an MP3 there meanwhile: leave that number too.
    if (entry_exists(claim.mp3_)) return std::nullopt;  // the claim releases itself
    return claim;
}

namespace {

PendingFile pending_score(const fs::path& dir, int song_num, const std::string& text) {
    PendingFile pending(dir / (song_stem(song_num) + ".dovrel"));
    pending.write(text);
    return pending;
}

}  // namespace

std::optional<SongClaim> claim_exact_song(const fs::path& dir, int song_num,
                                          const std::string& score_text) {
    if (entry_exists(dir / (song_stem(song_num) + ".mp3"))) return std::nullopt;
    PendingFile pending = pending_score(dir, song_num, score_text);
    return SongClaimMaker::claim_with(dir, song_num, score_text, pending);
}

SongClaim claim_song(const fs::path& dir, int song_num, const std::string& score_text) {
    std::optional<PendingFile> pending;
    for (int n = song_num;; ++n) {
        if (!pending) pending.emplace(pending_score(dir, n, score_text));
        if (std::optional<SongClaim> claim =
                SongClaimMaker::claim_with(dir, n, score_text, *pending))
            return std::move(*claim);
        // A claim given up again (an MP3 appeared) used the pending score: make another.
        if (!fs::exists(pending->path())) pending.reset();
        if (n == INT_MAX) break;
    }
    throw Error(ErrorKind::Range, "No free song number left in " + dir.string());
}

SavedSong save_song(SongClaim& claim, std::span<const float> mix, int rate,
                    const SongOptions& options) {
    if (!claim.held()) throw Error(ErrorKind::Other, "No song number is claimed");
    SavedSong saved{claim.mp3_, claim.score_};
    try {
        SongReport report;
        PendingFile song =
            encode_song_file(mix, rate, saved.mp3,
                             SongText{saved.mp3.stem().string(), claim.score_text_}, options,
                             report);
        // From here the score belongs to a song about to be saved: an interruption leaves it
        // (complete) rather than risk removing the score of a song that was saved. A score
        // removed meanwhile (the window closing) means the song is not wanted any more.
        claim.cleanup_.release();
        if (!entry_exists(saved.score)) {
            throw Error(ErrorKind::Io, saved.score.string() +
                                           " was removed while the song was being made; the "
                                           "song was not saved");
        }
        if (!song.commit_if_free()) {
            throw Error(ErrorKind::Io, saved.mp3.string() +
                                           " appeared while the song was being made; it was not "
                                           "overwritten and this song was not saved");
        }
    } catch (...) {
        claim.release();
        throw;
    }
    claim.held_ = false;
    return saved;
}

SavedSong save_song(const fs::path& dir, int song_num, std::span<const float> mix, int rate,
                    const std::string& score_text, const std::optional<EqGains>& gains) {
    std::optional<SongClaim> claim = claim_exact_song(dir, song_num, score_text);
    if (!claim) {
        throw Error(ErrorKind::Io, "Song " + song_stem(song_num) + " already exists in " +
                                       dir.string() + "; it was not overwritten");
    }
    SongOptions options;
    options.gains = gains;
    return save_song(*claim, mix, rate, options);
}

}  // namespace dovrel
