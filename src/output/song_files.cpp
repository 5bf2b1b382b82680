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
#include "common/write_all.hpp"
#include "output/export.hpp"
#include "output/tags.hpp"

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
    const double seconds = rate > 0 ? static_cast<double>(samples) / rate : 0.0;
    const auto minutes = static_cast<long long>(seconds / 60.0);
    const auto rest = static_cast<long long>(std::fmod(seconds, 60.0));
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lldm%02llds", minutes, rest);
    return buf;
}

std::string song_saved_status(int song_num, const std::string& duration) {
    const std::string n = std::to_string(song_num);
    return "Song " + n + " saved (" + duration + ") \u2014 " + n + " songs in output";
}

SongClaim::SongClaim(SongClaim&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      number_(other.number_),
      mp3_(std::move(other.mp3_)),
      score_(std::move(other.score_)) {}

SongClaim& SongClaim::operator=(SongClaim&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        number_ = other.number_;
        mp3_ = std::move(other.mp3_);
        score_ = std::move(other.score_);
    }
    return *this;
}

SongClaim::~SongClaim() {
    release();
}

void SongClaim::release() noexcept {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(score_.c_str());
}

std::optional<SongClaim> claim_exact_song(const fs::path& dir, int song_num) {
    const std::string stem = song_stem(song_num);
    SongClaim claim;
    claim.number_ = song_num;
    claim.mp3_ = dir / (stem + ".mp3");
    claim.score_ = dir / (stem + ".dovrel");
    if (entry_exists(claim.mp3_)) return std::nullopt;
    // The exclusive creation is the claim: of several writers asking at once exactly one gets
    // the file, on a local disk as on a network folder.
    const int fd = ::open(claim.score_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return std::nullopt;
        throw Error(ErrorKind::Io,
                    "Cannot write " + claim.score_.string() + ": " + errno_text(errno));
    }
    claim.fd_ = fd;
    // A writer that does not claim may have put an MP3 there meanwhile: leave that number too.
    if (entry_exists(claim.mp3_)) return std::nullopt;  // the claim releases itself
    return claim;
}

SongClaim claim_song(const fs::path& dir, int song_num) {
    for (int n = song_num;; ++n) {
        if (std::optional<SongClaim> claim = claim_exact_song(dir, n)) return std::move(*claim);
        if (n == INT_MAX) break;
    }
    throw Error(ErrorKind::Range, "No free song number left in " + dir.string());
}

SavedSong save_song(SongClaim& claim, std::span<const float> mix, int rate,
                    const std::string& score_text, const std::optional<EqGains>& gains) {
    if (!claim.held()) throw Error(ErrorKind::Other, "No song number is claimed");
    SavedSong saved{claim.mp3_, claim.score_};
    try {
        export_mp3(mix, saved.mp3, rate, gains);
    } catch (...) {
        claim.release();
        throw;
    }
    // The song carries its score; one that cannot be tagged is saved all the same.
    tag_exported_song(saved.mp3, saved.mp3.stem().string(), score_text);
    const int write_err = write_all(claim.fd_, score_text);
    const bool written = write_err == 0;
    const bool closed = ::close(std::exchange(claim.fd_, -1)) == 0;
    if (!written || !closed) {
        // Half a song is no song: neither file stays.
        const int err = written ? errno : write_err;
        ::unlink(saved.score.c_str());
        ::unlink(saved.mp3.c_str());
        throw Error(ErrorKind::Io, "Cannot write " + saved.score.string() + ": " + errno_text(err));
    }
    return saved;
}

SavedSong save_song(const fs::path& dir, int song_num, std::span<const float> mix, int rate,
                    const std::string& score_text, const std::optional<EqGains>& gains) {
    std::optional<SongClaim> claim = claim_exact_song(dir, song_num);
    if (!claim) {
        throw Error(ErrorKind::Io, "Song " + song_stem(song_num) + " already exists in " +
                                       dir.string() + "; it was not overwritten");
    }
    return save_song(*claim, mix, rate, score_text, gains);
}

}  // namespace dovrel
