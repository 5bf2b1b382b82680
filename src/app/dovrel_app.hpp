#pragma once
// The main window's controller: builds the widgets, loads and composes scores, renders them on
// a worker thread, and owns the state that playback and the batch generator share.
//
// Thread contract
// - The UI thread owns every widget and every member of DovrelApp itself.
// - Worker, batch and audio threads touch only `AppShared`, which they hold through a
//   std::shared_ptr, so it outlives the window when they run on after it has closed. Its flags
//   are atomics, the kept mix and the last exported file are std::shared_ptr<const ...> values
//   replaced whole, never changed in place, and the equalizer setting is read as one
//   consistent state (`EqSetting::get_gains`, or `snapshot` without allocating).
// - Live playback is the shared `LivePlayer`: the kept mix is its mix, the audio callback is
//   its fill (which pins the mix without a lock, reads the equalizer setting as a fixed-size
//   snapshot, and equalises with transforms planned with the player), and the playback fields
//   are views of its state.
// - Other threads change the window only by posting closures (`AppShared::root`). A posted
//   closure runs on the UI thread, in posting order, and only while the controller is alive, so
//   it may use `DovrelApp*` and its widgets; after the window has gone it is dropped.

#include <QString>
#include <QWidget>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <vector>

#include "playback/audio_output.hpp"
#include "playback/live_player.hpp"
#include "app/background_thread.hpp"
#include "app/eq_widget.hpp"
#include "app/file_watch.hpp"
#include "app/guarded.hpp"
#include "app/playback_view.hpp"
#include "app/score_file_text.hpp"
#include "app/score_editor.hpp"
#include "app/system_player.hpp"
#include "app/ui_poster.hpp"
#include "app/window_panels.hpp"
#include "common/cleanup.hpp"
#include "output/export.hpp"
#include "synth/mix.hpp"

class QCheckBox;
class QDialog;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QProgressBar;
class QShortcut;
class QSplitter;
class QTimer;

namespace dovrel {

class AppAnchor;
struct LiveSession;

// True when real-time playback is available; decided once, at first use, and never changes.
bool HAS_SD();

// The last exported MP3 file and who wrote it. Only a temporary preview file (written by the
// synthesis worker) may ever be deleted; a song saved by the batch generator never is.
struct ExportedFile {
    std::filesystem::path path;
    bool temporary = false;
    // A temporary file is removed when the program is interrupted, as long as it is the last.
    CleanupPath cleanup{};
};

// Where the kept mix came from when a render of this window made it: the seed of its random
// source (so that Live renders the same song again, reusing its tracks) and its tempo (so that
// a tempo edit goes on from the same beat). It describes `mix` only: a batch song replaces the
// mix and leaves no record.
struct KeptOrigin {
    std::weak_ptr<const Mix> mix;
    std::uint64_t seed = 0;
    std::uint64_t bpm = 0;
};

// Thrown through a render by its progress listener when the user cancels it.
struct RenderCancelled {};

// The kept mix as the window's threads see it: the live player's mix, replaced whole. A stream
// that plays goes on at the same sample, or with `beat_ratio` (bpm_old / bpm_new) at the same
// beat.
class KeptMix {
  public:
    explicit KeptMix(LivePlayer& player) : player_(player) {}
    void store(std::shared_ptr<const Mix> mix, double beat_ratio = 1.0) {
        player_.swap(std::move(mix), beat_ratio);
    }
    std::shared_ptr<const Mix> load() const { return player_.mix(); }

  private:
    LivePlayer& player_;
};

// State shared with the worker, batch and audio threads; see the thread contract above.
struct AppShared {
    // Posts closures to the UI thread.
    UiPoster root;
    // The synthesis lock: one permit, claimed on the UI thread by Synthesize/Preview and
    // released by the worker as its last act; claimed and released by the batch thread.
    std::binary_semaphore _synth_lock{1};
    std::atomic<bool> _batch_stop{false};
    std::atomic<bool> _closing{false};
    // The one live player: it plays the kept mix through the window's stream (`_audio_callback`
    // is its fill), reading the equalizer setting once per hop.
    LivePlayer player;
    // The kept mix (always at SAMPLE_RATE), which is the player's mix; null until the first
    // render. `store` returns once no block still reads the mix it replaced.
    KeptMix _raw_audio{player};
    // The last exported MP3 file; null until the first export.
    std::atomic<std::shared_ptr<const ExportedFile>> temp_mp3;
    // The equalizer setting, readable from any thread.
    std::shared_ptr<const EqSetting> eq;
    // The score and title of the kept mix, stored just before the mix by the same writer, so
    // Save Song writes the song with the score it was rendered from.
    std::atomic<std::shared_ptr<const SongText>> _kept_text;
    // Counts the edits live mode has seen: a live render whose text is no longer the editor's
    // does not replace the playing mix. Written by the UI thread, read by the live render.
    std::atomic<std::uint64_t> _live_generation{0};
    // Where the kept mix came from, stored just before the mix by the same writer.
    std::atomic<std::shared_ptr<const KeptOrigin>> _kept_origin;
    // The record of `mix` when it is the one `_kept_origin` describes, else null.
    std::shared_ptr<const KeptOrigin> origin_of(const std::shared_ptr<const Mix>& mix) const {
        std::shared_ptr<const KeptOrigin> origin = _kept_origin.load();
        return origin && mix && origin->mix.lock() == mix ? origin : nullptr;
    }
    // Set by Cancel (UI thread) while Synthesize or Preview renders; the render's progress
    // listener then stops it at its next report.
    std::atomic<bool> _cancel_render{false};
    // The loudness the batch brings its songs to; set on the UI thread before a batch starts.
    std::optional<double> _batch_loudness;
    // Home, then "Desktop", then "dovrel-output"; fixed at construction.
    std::filesystem::path _batch_output_dir;

    // Views of the live player's state. `_play_pos`: the first sample of the next block;
    // `_ola_tail`: the tail of the last frame, waiting to be added; `_hann`: the window, made
    // once with the player. Read the buffers only while no stream runs.
    std::size_t _play_pos() const { return player.position(); }
    std::span<const float> _ola_tail() const { return player.ola_tail(); }
    std::span<const float> _hann() const { return player.hann(); }

    // Points of a batch pass at which `_batch_probe` is called, on the batch thread.
    enum class BatchStage {
        PassStart,  // the song number is assigned; nothing of this pass is posted yet
        Composed,   // the score text is composed and not yet shown; the probe may change it
        Rendering,  // the synthesis lock is held and the stop test passed; the render follows
        Ended,      // the end closure is posted; the thread returns right after this
    };
    // Observes (and lets tests pace) the batch thread; empty in the program. Set before a batch
    // starts and never while one runs.
    std::function<void(BatchStage, int song_num, std::string& text)> _batch_probe;
    // ---- end of playback and batch additions ----
};

class DovrelApp {
  public:
    // Builds the controller on `root`. Create it with `new`: the window owns the controller
    // and deletes it when the window is destroyed.
    explicit DovrelApp(QWidget* root);
    ~DovrelApp();
    DovrelApp(const DovrelApp&) = delete;
    DovrelApp& operator=(const DovrelApp&) = delete;

    void _build_ui();
    void _set_controls(bool enabled);
    bool _is_batch_running() const;
    void _browse();
    void _generate();
    void _toggle_batch();
    // Body of the batch thread; touches only the shared state and posts to the UI thread.
    static void _batch_loop(std::shared_ptr<AppShared> shared, DovrelApp* app);
    void _synth(bool preview_only = false);
    // The synthesis worker's procedure, on its own thread. `text` is the editor text captured
    // at the click (trimmed); `input_path` and `vintage` are read at the click as well.
    static void run(std::shared_ptr<AppShared> shared, DovrelApp* app, std::string text,
                    bool preview_only, std::optional<std::filesystem::path> input_path,
                    bool vintage, std::string title = {},
                    std::optional<double> loudness_lufs = std::nullopt,
                    std::optional<std::uint64_t> seed = std::nullopt,
                    std::shared_ptr<LiveSession> live = nullptr);
    void _stop_audio();
    // The stream's fill callback, on the audio thread: fills `frames` samples of `outdata`
    // (pieces of any size) through the shared player. Returns true when the stream must end
    // after this block.
    static bool _audio_callback(AppShared& shared, float* outdata, std::size_t frames,
                                const void* time_info, unsigned long status);
    // The stream's finished notification, on any thread: only posts to the UI thread.
    static void _playback_finished(std::shared_ptr<AppShared> shared, DovrelApp* app);
    void _cleanup_stream();
    void _play();
    void _on_exit();

    // Fields, in the order the constructor sets them.
    QWidget* root = nullptr;
    std::optional<std::filesystem::path> input_path;
    std::unique_ptr<PlayerProcess> player_process;  // the system player, or null
    std::unique_ptr<AudioStream> _sd_stream;        // the live output stream, or null
    std::shared_ptr<BackgroundThread> _batch_thread;
    std::shared_ptr<AppShared> shared;

    // Widgets, set by _build_ui; they belong to the window and sit in its panels.
    QPushButton* _gen_btn = nullptr;
    QPushButton* _oneshot_btn = nullptr;
    QString _out_dir_var;
    EQWidget* eq = nullptr;
    QLabel* lbl = nullptr;
    QPlainTextEdit* pre = nullptr;
    QPushButton* btn = nullptr;
    QCheckBox* resample_var = nullptr;
    QPushButton* prev_btn = nullptr;
    QPushButton* p_btn = nullptr;
    StatusLabel* stat = nullptr;

    // The panels the window places.
    ReferencePane& reference() const { return *reference_; }
    BatchBox& batch_box() const { return *batch_box_; }
    InputFileRow& input_row() const { return *input_row_; }
    ScoreEditor& editor() const { return *editor_; }
    PlaybackView& playback_view() const { return *playback_view_; }
    ControlsRow& controls() const { return *controls_; }

    // Loads the score at `file_name` into the editor as Browse does (an error box when it cannot
    // be read); used for a file handed to the program by the desktop.
    void open_score_file(const QString& file_name);
    // Loads a file dropped on the window, as Browse loads it.
    void open_dropped_file(const QString& file_name);
    // Replaces the editor's whole content.
    void set_editor_text(const QString& text);
    // Sets the status line.
    void set_status(const QString& text);
    // Shows a failure of a window command in the status line (it also goes to standard error).
    FailureShown _shown_in_status();
    // The same for a failure a background thread's body lets through: posted to the window.
    BackgroundThread::FailureFn _thread_failure_shown();
    // Typed changes (or an unsaved One-Shot song) that replacing the text would lose.
    bool has_unsaved_changes() const;
    // Where Save writes the editor's score, if anywhere.
    const std::optional<std::filesystem::path>& score_file() const { return _score_file; }
    // The title a song made from the editor's score gets: the loaded file's name without its
    // extension, else "Untitled".
    std::string song_title() const;
    // UI thread: follows live playback with the playhead until the stream is gone.
    void _follow_playhead();
    // Moves the playhead to `sample` of the kept mix: live playback goes on from there, and the
    // next Play starts there.
    void seek_to(std::size_t sample);

    // The synthesis worker started last (empty until the first Synthesize or Preview).
    const std::shared_ptr<BackgroundThread>& worker_thread() const { return _worker_thread; }
    // Convenience views of the shared state, for the UI thread.
    std::shared_ptr<const Mix> _raw_audio() const { return shared->_raw_audio.load(); }
    std::shared_ptr<const ExportedFile> temp_mp3() const { return shared->temp_mp3.load(); }

    // How the window asks the user, replaceable so tests can answer without a person.
    // Shows a modal error box and returns when it has been dismissed.
    std::function<void(const QString& title, const QString& text)> show_error;
    // Asks for a file to open; an empty text means cancelled.
    std::function<QString()> ask_open_file;
    // Asks for a file to save the score to; an empty text means cancelled.
    std::function<QString()> ask_save_file;
    enum class UnsavedChoice { Save, Discard, Cancel };
    // Asks what to do with unsaved changes.
    std::function<UnsavedChoice()> ask_unsaved_changes;
    // Asks where to save the last rendered song, suggesting `suggested` (a full path); an empty
    // text means cancelled.
    std::function<QString(const QString& suggested)> ask_song_file;
    // Asks whether to load the score file again, changed on disk where loading it would lose
    // something: unsaved changes, or the editor's text for an empty file or one that is not
    // text. `question` says what; true to load it.
    std::function<bool(const QString& file_name, const QString& question)> ask_reload;
    // The watch on the score file: up to date once every change made to it has been looked at.
    const FileWatch& score_watch() const { return *_file_watch; }
    // Opens a copy of the example score `file_name` as an untitled score.
    void open_example(const QString& file_name);
    // Help > Score language: the guide to the score language in a window of its own.
    void show_language_guide();
    QDialog* language_guide_window() const { return _guide; }

    // Live renders started so far (live mode: re-rendered and swapped in while playing).
    int live_renders() const { return _live_renders; }
    // Whether a live render (or the one that fills the cache when Live is switched on) runs.
    bool live_rendering() const { return _live_running; }
    // Whether an edit waits for the typing pause to end before a live render starts.
    bool live_render_waiting() const;
    // The tracks the last live render rendered anew (the others came from the cache), in score
    // order; empty while a render runs.
    std::vector<std::string> live_rendered_tracks() const;
    // Stops the running Synthesize or Preview (Cancel, Escape): the kept song and files stay as
    // they were.
    void cancel_render();

  private:
    friend class AppAnchor;
    friend class WindowDrops;

    // The Play button's command: _play, and a failure to start shown in the status line as
    // well as on standard error.
    void _play_pressed();
    // The window's keyboard shortcuts and its drop target.
    void _build_shortcuts();
    void _connect_ui();
    // The order Tab visits the controls in: left pane, then the right pane, top to bottom.
    void _set_tab_order();

    // The title: the score's file name, "*" while it has unsaved changes, then the program.
    void _show_title();
    // The folder file dialogs start in: the current score's, else the home folder.
    QString _dialog_folder() const;
    // Save Song: writes the kept mix, in the format the chosen name's extension names, on a
    // worker thread; the status then names the saved file.
    void _save_song();
    static void save_song_worker(std::shared_ptr<AppShared> shared, DovrelApp* app,
                                 std::shared_ptr<const Mix> mix,
                                 std::shared_ptr<const SongText> text, std::filesystem::path path,
                                 std::optional<EqGains> gains, std::optional<double> loudness_lufs);
    // Live mode: a typing pause while playing renders the editor's score again, reusing the
    // tracks that did not change, and swaps it in at the playing position.
    void _build_live();
    void _live_edited();
    void _live_render();
    void _live_render_ended(bool swapped, const QString& error, double beat_ratio);
    // Starts the live worker on `text`, the synthesis lock already held; `warm` only fills the
    // cache (with the kept song, when Live is switched on) and replaces nothing.
    void _start_live_worker(std::string text, bool warm);
    // Whether the editor holds a score other than the one the kept mix was rendered from.
    bool _editor_differs_from_kept() const;
    // Play with Live on after the render of the edited score has ended (or could not run).
    void _play_after_live(bool swapped, const QString& error);
    // Opens and starts the live stream on the kept mix, from _play_from.
    void _start_stream();
    // What the status line's tool tip adds while a stream plays: its output latency.
    QString _stream_latency_text() const;
    // Why Play hands the song to the system player instead of playing it live.
    QString _why_system_player() const;
    // Follows the system player until it ends, to say so when it fails.
    void _watch_player();
    // The Cancel button beside the progress bar, and Escape.
    void _build_cancel();
    // UI thread: the render of Synthesize or Preview is over (kept, failed or cancelled): Cancel
    // goes away, since a song being encoded is finished whole.
    void _cancel_over();
    // The score file, watched for changes by other programs: each change, once settled, is
    // read once and loaded, or asked about when loading would lose something.
    void _build_file_watch();
    void _watch_score_file();
    void _score_file_changed();
    // The menu bar (File: the score commands and the bundled examples) and the editor's
    // first-run hint and keys.
    void _build_menu();
    // UI thread: a render or a song's encoding has begun to encode: the bar runs busy.
    void _encoding_started();
    // The status of a batch; once a song has failed, its tool tip adds the last error and the
    // number of songs that failed.
    void _batch_status(const QString& status);
    void _batch_failed(const QString& status);

    // Save writes to the file the editor's score came from, else asks like Save As. Both return
    // false when nothing was saved (cancelled, or failed with an error box).
    bool _save();
    bool _save_as();
    // Writes the editor's text to `file_name` atomically; the file then becomes the loaded file.
    bool save_score_file(const QString& file_name);
    // Asks about unsaved changes; true when the caller may go on. `replacing_with_song`: an
    // untouched One-Shot song may be replaced by another without asking.
    bool _confirm_unsaved(bool replacing_with_song = false);
    // A score file's text into the editor, as Browse loads it; a text that is not UTF-8 is
    // marked so that Save never writes over its file.
    // `undoable`: the editor's previous text stays one Ctrl+Z away (a reload from disk).
    void _take_loaded_text(const QString& file_name, const LoadedText& loaded,
                           bool undoable = false);
    // A file that cannot be read: the error box, and the same words in the status line.
    void _cannot_read(const std::exception& e);
    // The score file's text, or none after saying why it cannot be read.
    std::optional<LoadedText> _read_or_say(const QString& file_name);
    void _loaded_into_editor(const QString& file_name);  // _take_loaded_text, after loading
    void _generated_into_editor();                       // One-Shot, after composing

    // A file that is a song by its content loads the score it carries into the editor, or shows
    // why it cannot; true when `file_name` was such a file (open_score_file goes no further).
    bool _open_song_file(const QString& file_name);
    // Any thread: a progress callback for one render that shows the bar and posts its value to
    // the window, at most once per percent.
    static RenderProgress _progress_poster(std::shared_ptr<AppShared> shared, DovrelApp* app);
    // UI thread: the render or song is over (done, failed or stopped): hides the progress bar
    // and shows the kept mix in the waveform view.
    void _render_ended();
    void _hide_playhead();

    ReferencePane* reference_ = nullptr;
    BatchBox* batch_box_ = nullptr;
    InputFileRow* input_row_ = nullptr;
    ScoreEditor* editor_ = nullptr;
    PlaybackView* playback_view_ = nullptr;
    ControlsRow* controls_ = nullptr;
    QSplitter* paned_ = nullptr;

    std::shared_ptr<BackgroundThread> _worker_thread;
    std::optional<std::filesystem::path> _score_file;  // where Save writes, if anywhere
    // The file whose bytes were not UTF-8: it was shown with replacement characters, so the
    // editor's text is not its content and is never written over it.
    std::optional<std::filesystem::path> _not_text_file;
    QString _shown_file;           // the file the editor's score came from (title), or empty
    std::size_t _play_from = 0;    // where the next live Play starts
    int _batch_failures = 0;       // songs of the running (or last) batch that failed
    QTimer* _live_timer = nullptr; // restarted by every edit while live; starts a live render
    bool _live_running = false;    // a live render is under way (at most one)
    bool _live_again = false;      // an edit came while it ran: render again afterwards
    bool _live_play_pending = false;  // Play waits for the live render of the edited score
    bool _synth_running = false;   // Synthesize or Preview is rendering (Cancel applies)
    QTimer* _player_timer = nullptr;  // polls the system player while it runs
    QShortcut* _cancel_key = nullptr; // Escape, while a render can be cancelled
    int _live_renders = 0;
    std::shared_ptr<LiveSession> _live;  // the cache and seed of the live renders
    FileWatch* _file_watch = nullptr;
    QDialog* _guide = nullptr;  // Help > Score language, made when first asked for
    // What the watched file held when the editor last loaded, saved or was asked about it: a
    // change back to it (our own save, a touch) is no change.
    std::optional<QString> _disk_text;
    bool _reload_asking = false;  // the question about a changed file is open
    bool _reload_again = false;   // the file changed again while it was open
    QString _batch_last_error;
    bool _generated_untouched = false;  // the editor holds a One-Shot song nobody typed in

    // Child of the window: deletes the controller with the window, routes the close request to
    // _on_exit and receives the posted closures.
    AppAnchor* anchor_ = nullptr;
};

}  // namespace dovrel
