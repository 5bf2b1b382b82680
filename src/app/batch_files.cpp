/*
 * Names, numbers and saves songs as pairs, an MP3 and its score text under one stem, and words
 * their status line. song_stem gives the names that next_free_song probes and save_song writes.
 * save_song does no probing and its score stream truncates an existing file, so a free number must
 * be found first.
 */
#include "app/batch_files.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "common/error.hpp"
#include "output/export.hpp"

namespace dovrel {

namespace fs = std::filesystem;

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
        // No digits are required: lofi_mix.mp3 counts too.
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
        // Links are not followed, so a dangling one is also taken.
        return fs::symlink_status(dir / name, ec).type() != fs::file_type::not_found;
    };
    for (;; ++song_num) {
        const std::string stem = song_stem(song_num);
        // With lofi_007.mp3 and lofi_008.dovrel present, a search from 7 returns 9.
        if (!taken(stem + ".mp3") && !taken(stem + ".dovrel")) return song_num;
    }
}

std::string format_duration(std::size_t samples, int rate) {
    const double seconds = rate > 0 ? static_cast<double>(samples) / rate : 0.0;
    const auto minutes = static_cast<long long>(seconds / 60.0);
    // Both parts are cut, not rounded: 2640000 samples at 22050 Hz last 119.73 s and give 1m59s.
    const auto rest = static_cast<long long>(std::fmod(seconds, 60.0));
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lldm%02llds", minutes, rest);
    return buf;
}

std::string song_saved_status(int song_num, const std::string& duration) {
    const std::string n = std::to_string(song_num);
    return "Song " + n + " saved (" + duration + ") \u2014 " + n + " songs in output";
}

SavedSong save_song(const fs::path& dir, int song_num, std::span<const float> mix, int rate,
                    const std::string& score_text, const std::optional<EqGains>& gains) {
    const std::string stem = song_stem(song_num);
    SavedSong saved{dir / (stem + ".mp3"), dir / (stem + ".dovrel")};
    // A failed export throws before the score is opened; a failed score write leaves the MP3
    // behind.
    export_mp3(mix, saved.mp3, rate, gains);
    std::ofstream out(saved.score);
    if (!out) throw Error(ErrorKind::Io, "Cannot write " + saved.score.string());
    out << score_text;
    // Closing flushes buffered text, so a late write error shows in the next test.
    out.close();
    if (!out) throw Error(ErrorKind::Io, "Cannot write " + saved.score.string());
    return saved;
}

}  // namespace dovrel
