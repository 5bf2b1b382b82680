// dovrel-tool watch SCORE [OUT] [--play] [--seed S]
//   renders SCORE now and again every time it is saved, rendering only the tracks the save
//   changed; writes OUT (its extension names the format, as for `export`) whole or not at all
//   after each render, and with --play plays the song in a loop, each new render taking over at
//   the sample the last one had reached. A new render is played before its song is written. A save that cannot be rendered keeps the last song.
//
// The score's folder is watched rather than the file: an editor that saves by writing a new file
// and renaming it over the old one replaces the file a watch on it would follow, while the
// folder sees the new one arrive under the score's name. A score that is a symbolic link is
// watched in the folder of the file it names as well. A render starts as soon as a writer closes
// the score or a file is renamed onto it; what arrived meanwhile is folded into that render.
// Writes without a close to hear count once the score's name has been quiet for DEBOUNCE.
//
// Every render draws from a source seeded alike (--seed, else a seed drawn at start), so a track
// that did not change keeps its random draws and its rendered signal.
//
// Ctrl+C (or SIGTERM, SIGHUP) ends it as it ends every command: an encoder at work is ended, a
// song not yet in place removed, and the status is 128 + the signal.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/cleanup.hpp"
#include "common/error.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "pipeline/song.hpp"
#include "playback/live_player.hpp"
#include "playback/window_patch.hpp"
#include "score/diagnostics.hpp"
#include "score/text_file.hpp"
#include "synth/instruments.hpp"
#include "synth/live_edit.hpp"
#include "synth/render.hpp"
#include "synth/render_cache.hpp"
#include "tools/commands.hpp"
#include "tools/diagnostic_lines.hpp"
#include "tools/seed_option.hpp"

namespace dovrel::tool {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds DEBOUNCE{100};

struct WatchOptions {
    std::string score;
    std::string output;
    bool play = false;
    std::uint64_t seed = 0;
    CLI::Option* seed_opt = nullptr;
};

// Changes to the score's name in its folder, through inotify; and, when that name is a symbolic
// link, to each link on the way and the file it finally names, in their folders: an editor
// saves the target, which the link's folder never hears of. The links are followed again after
// every change, so a link pointed elsewhere is followed there.
class ScoreWatch {
  public:
    explicit ScoreWatch(fs::path score) : score_(std::move(score)) {
        fd_ = inotify_init1(IN_CLOEXEC);
        if (fd_ < 0) fail("Cannot watch for changes", score_.parent_path());
        follow();
    }
    ~ScoreWatch() { ::close(fd_); }
    ScoreWatch(const ScoreWatch&) = delete;
    ScoreWatch& operator=(const ScoreWatch&) = delete;

    // Waits for a save of the score. A save is complete when a writer closes the score or a
    // file is renamed onto its name: then it returns at once, with what else had already
    // arrived folded in (a burst of saves is rendered once). Writes that end in no close the
    // watch can see (a writer that keeps the file open) count once they have been quiet for
    // `quiet`. Throws dovrel::Error when the score's folder goes away or cannot be read.
    void wait_for_save(std::chrono::milliseconds quiet) {
        Heard heard = Heard::Nothing;
        while ((heard = read_events(-1)) == Heard::Nothing) {
        }
        Clock::time_point last = Clock::now();
        while (heard != Heard::Saved) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(quiet - (Clock::now() - last));
            if (left.count() <= 0) break;
            const Heard more = read_events(static_cast<int>(left.count()));
            if (more == Heard::Nothing) continue;
            heard = more;
            last = Clock::now();
        }
        // What is already queued belongs to the same burst.
        while (read_events(0) != Heard::Nothing) {
        }
        follow();
    }

  private:
    // What a read of the queued changes found about the score: nothing, a write still going on
    // (or a file appearing), or a finished save.
    enum class Heard { Nothing, Changing, Saved };

    static constexpr std::uint32_t MASK = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY |
                                          IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    static constexpr int MAX_LINKS = 40;  // as the system follows them

    [[noreturn]] static void fail(const std::string& what, const fs::path& folder) {
        throw Error(ErrorKind::Io, what + " \"" + folder.string() + "\": " + std::strerror(errno));
    }

    // The score's path and every link target on the way to the file it names, first to last.
    std::vector<fs::path> chain() const {
        std::vector<fs::path> out{score_};
        for (int hop = 0; hop < MAX_LINKS; ++hop) {
            std::error_code ec;
            if (!fs::is_symlink(out.back(), ec)) break;
            const fs::path target = fs::read_symlink(out.back(), ec);
            if (ec) break;
            const fs::path next = target.is_absolute() ? target : out.back().parent_path() / target;
            out.push_back(next.lexically_normal());
        }
        return out;
    }

    // Watches the folders of the chain as it is now, and stops watching folders it left.
    void follow() {
        std::map<int, std::set<std::string>> names;
        const std::vector<fs::path> paths = chain();
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const fs::path& p = paths[i];
            const int wd = inotify_add_watch(fd_, p.parent_path().c_str(), MASK);
            if (wd < 0) {
                if (i == 0) fail("Cannot watch the folder", p.parent_path());
                continue;  // a target's folder that is not there: the link's change is heard
            }
            if (i == 0) score_folder_ = wd;
            names[wd].insert(p.filename().string());
        }
        for (const auto& [wd, old] : names_)
            if (!names.contains(wd)) inotify_rm_watch(fd_, wd);
        names_ = std::move(names);
    }

    // Reads what arrives within `timeout_ms` (-1: waits for it) and says what it did to the score.
    Heard read_events(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) return Heard::Nothing;
        if (ready < 0)
            throw Error(ErrorKind::Io,
                        std::string("Cannot wait for changes: ") + std::strerror(errno));
        if (ready == 0) return Heard::Nothing;
        alignas(inotify_event) std::array<char, 64 * 1024> buffer;
        const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) return Heard::Nothing;
            throw Error(ErrorKind::Io,
                        std::string("Cannot read the changes: ") + std::strerror(errno));
        }
        Heard ours = Heard::Nothing;
        for (ssize_t at = 0; at < got;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                if (ev->wd == score_folder_)
                    throw Error(ErrorKind::Io, "The score's folder was removed or moved");
                // A target's folder went away: the score changed with it.
                ours = Heard::Saved;
                continue;
            }
            const auto it = names_.find(ev->wd);
            if (ev->len == 0 || it == names_.end() || !it->second.contains(ev->name)) continue;
            if (ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO))
                ours = Heard::Saved;
            else if (ours == Heard::Nothing)
                ours = Heard::Changing;
        }
        return ours;
    }

    fs::path score_;
    int fd_ = -1;
    int score_folder_ = -1;
    std::map<int, std::set<std::string>> names_;
};

// "3:02", and "1:02:03" from an hour on.
std::string song_clock(std::size_t samples) {
    return clock_text(static_cast<double>(samples / SAMPLE_RATE), ClockStyle::MinutesOrHours);
}

class WatchSession {
  public:
    explicit WatchSession(const WatchOptions& opts)
        : opts_(opts),
          seed_(opts.seed_opt->count() > 0 ? opts.seed
                                           : static_cast<std::uint64_t>(thread_random().randint(
                                                 0, std::numeric_limits<std::int64_t>::max()))) {
        cache_.keep_room_for_edits(true);
        if (!opts.play) return;
        if (LivePlayer::available()) {
            player_.emplace();
            player_->set_looping(true);
        } else {
            std::cerr << "watch: cannot play: no audio output is available here; watching on\n";
        }
    }

    // Reads, lints, renders, writes and plays the score once. A failure is told and leaves the
    // last song written and playing.
    void render() {
        const Clock::time_point start = Clock::now();
        bool new_mix_playing = false;
        std::optional<WindowHandOver> windows;
        try {
            const std::string text = read_text_file(opts_.score);
            for (const Diagnostic& d : diagnose_score(text, surprising_voice_note))
                print_diagnostic(std::cerr, opts_.score, d);
            const ParsedScore score = load_score(std::nullopt, text);
            // While the song plays, the edit is heard from just ahead of the playhead while the
            // whole mix renders.
            EditPlayback playback;
            if (player_ && player_->playing()) {
                const double ratio = playing_bpm_ > 0 && score.bpm > 0
                                         ? static_cast<double>(playing_bpm_) / score.bpm
                                         : 1.0;
                windows.emplace(*player_, ratio);
                playback.playhead = [this, ratio] {
                    return std::optional<std::size_t>(static_cast<std::size_t>(
                        std::llround(static_cast<double>(player_->position()) * ratio)));
                };
                playback.ahead = [&windows](const MixWindow& window) {
                    const bool first = !windows->handed();
                    (*windows)(window);
                    if (first)
                        std::cerr << "watch: the edit plays from " << song_clock(window.start)
                                  << " while the whole song renders" << std::endl;
                };
            }
            auto mix = std::make_shared<const Mix>(
                *edits_.render(cache_, score, seed_, RenderOptions{}, playback));
            // A window's mix of the edited song plays at its tempo already.
            if (windows && windows->whole_ratio() == 1.0) playing_bpm_ = score.bpm;
            // Heard first: the song is written behind it, while the new mix already plays.
            new_mix_playing = play(mix, score.bpm);
            if (!opts_.output.empty())
                save_score_song(*mix, text, opts_.score, opts_.output, ExportChoices{});
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            char took[32];
            std::snprintf(took, sizeof took, "%.2f", seconds);
            std::cout << "rendered " << song_clock(mix->samples.size()) << " in " << took << " s";
            if (!opts_.output.empty()) std::cout << " -> " << opts_.output;
            std::cout << " (" << cache_.last_rendered().size() << " of "
                      << cache_.last_rendered().size() + cache_.last_reused() << " tracks rendered)"
                      << std::endl;
            rendered_ = true;
        } catch (const std::exception& e) {
            // The song playing before the edit's window goes on, at its own beat.
            if (windows && !new_mix_playing) windows->undo();
            std::cerr << "watch: " << e.what();
            if (new_mix_playing)
                std::cerr << "; the new render plays, the song file keeps the last one";
            else if (rendered_)
                std::cerr << "; keeping the last render";
            std::cerr << std::endl;
        }
    }

  private:
    // Hands the mix to the player (started on the first); true when it plays.
    bool play(std::shared_ptr<const Mix> mix, std::uint64_t bpm) {
        if (!player_) return false;
        // A new tempo goes on from the same beat.
        const double beat_ratio =
            playing_bpm_ > 0 && bpm > 0 ? static_cast<double>(playing_bpm_) / bpm : 1.0;
        playing_bpm_ = bpm;
        player_->swap(std::move(mix), beat_ratio);
        if (player_->playing()) {
            std::cerr << "watch: now playing the new render" << std::endl;
            return true;
        }
        try {
            player_->start();
            char latency[32];
            std::snprintf(latency, sizeof latency, "%.1f", player_->output_latency() * 1000.0);
            std::cerr << "watch: playing (in a loop), output latency " << latency << " ms"
                      << std::endl;
            return true;
        } catch (const std::exception& e) {
            std::cerr << "watch: cannot play: " << e.what() << "; watching on" << std::endl;
            player_.reset();
            return false;
        }
    }

    const WatchOptions& opts_;
    const std::uint64_t seed_;
    RenderCache cache_;
    PlayheadFirst edits_;
    bool rendered_ = false;
    std::uint64_t playing_bpm_ = 0;  // the tempo of the mix the player holds
    std::optional<LivePlayer> player_;
};

void run_watch(const WatchOptions& opts, int& status) {
    install_interrupt_cleanup();
    run_command("watch", status, [&] {
        // A song that would replace its own score is refused before anything is rendered.
        if (!opts.output.empty()) check_song_output(opts.score, opts.output);
        ScoreWatch watch(fs::absolute(opts.score).lexically_normal());
        WatchSession session(opts);
        session.render();
        for (;;) {
            watch.wait_for_save(DEBOUNCE);
            session.render();
        }
    });
}

}  // namespace

void add_watch_command(CLI::App& app, int& status) {
    auto opts = std::make_shared<WatchOptions>();
    CLI::App* cmd = app.add_subcommand(
        "watch",
        "Render a score again every time it is saved (only the tracks that changed), "
        "writing OUT and playing it when asked; Ctrl+C ends");
    cmd->add_option("SCORE", opts->score, "Score file (.dovrel)")->required();
    cmd->add_option("OUT", opts->output,
                    "Song file written after every render (.wav, .flac, .ogg; any other name is an "
                    "MP3)");
    cmd->add_flag("--play", opts->play,
                  "Play the song in a loop; each render takes over at the same place");
    opts->seed_opt = add_seed_option(
        cmd, opts->seed, "Seed of the random source: the same seed gives the same song");
    cmd->callback([opts, &status] { run_watch(*opts, status); });
}

}  // namespace dovrel::tool
