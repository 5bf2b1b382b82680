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
// - The audio callback only computes: it pins the kept mix through `RealtimeSlot` (a replaced
//   mix is released by the thread that replaced it, never by the callback), reads the gains as
//   a fixed-size snapshot, and equalises with transforms planned before the stream started.
// - Other threads change the window only by posting closures (`AppShared::root`). A posted
//   closure runs on the UI thread, in posting order, and only while the controller is alive, so
//   it may use `DovrelApp*` and its widgets; after the window has gone it is dropped.

#include <QString>
#include <QWidget>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "playback/audio_output.hpp"
#include "app/background_thread.hpp"
#include "app/eq_widget.hpp"
#include "app/score_highlighter.hpp"
#include "app/system_player.hpp"
#include "app/ui_poster.hpp"
#include "app/waveform_view.hpp"
#include "common/cleanup.hpp"
#include "common/realtime_slot.hpp"
#include "output/playback_block.hpp"
#include "synth/mix.hpp"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QProgressBar;
class QSplitter;
class QTimer;

namespace dovrel {

class AppAnchor;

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

// State shared with the worker, batch and audio threads; see the thread contract above.
struct AppShared {
    // Posts closures to the UI thread.
    UiPoster root;
    // The synthesis lock: one permit, claimed on the UI thread by Synthesize/Preview and
    // released by the worker as its last act; claimed and released by the batch thread.
    std::binary_semaphore _synth_lock{1};
    std::atomic<bool> _batch_stop{false};
    std::atomic<bool> _closing{false};
    // The kept mix (always at SAMPLE_RATE); null until the first render. Pinned by the audio
    // callback without a lock; `store` returns once no block still reads the mix it replaced.
    RealtimeSlot<Mix> _raw_audio;
    // The last exported MP3 file; null until the first export.
    std::atomic<std::shared_ptr<const ExportedFile>> temp_mp3;
    // The equalizer setting, readable from any thread.
    std::shared_ptr<const EqSetting> eq;
    // Home, then "Desktop", then "dovrel-output"; fixed at construction.
    std::filesystem::path _batch_output_dir;

    // Live playback state. `_play_pos` and `_ola_tail` are set on the UI thread before a stream
    // starts and touched only by the audio callback while it runs; `_hann` never changes.
    std::size_t _play_pos = 0;
    // Where live playback is: the first sample of the block the callback wrote last. Published
    // by the audio callback, polled by the UI thread for the waveform's playhead.
    std::atomic<std::size_t> _playhead{0};
    std::vector<float> _ola_tail;
    std::vector<float> _hann;

    // ---- playback and batch additions (owned by the playback developer) ----
    // Buffers and transform plans of the audio callback, made with the shared state on the UI
    // thread, so a block allocates and plans nothing (audio thread).
    PlaybackScratch _scratch;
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
    // Loads the score at `file_name` into the editor as Browse does (an error box when it cannot
    // be read); used for a file handed to the program by the desktop.
    void open_score_file(const QString& file_name);
    void _generate();
    void _toggle_batch();
    // Body of the batch thread; touches only the shared state and posts to the UI thread.
    static void _batch_loop(std::shared_ptr<AppShared> shared, DovrelApp* app);
    void _synth(bool preview_only = false);
    // The synthesis worker's procedure, on its own thread. `text` is the editor text captured
    // at the click (trimmed); `input_path` and `vintage` are read at the click as well.
    static void run(std::shared_ptr<AppShared> shared, DovrelApp* app, std::string text,
                    bool preview_only, std::optional<std::filesystem::path> input_path,
                    bool vintage, std::string title = {});
    void _stop_audio();
    // The stream's fill callback, on the audio thread: fills `frames` samples of `outdata`.
    // Returns true when the stream must end after this block.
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

    // Widgets, set by _build_ui; they belong to the window.
    QSplitter* paned = nullptr;
    QPushButton* _gen_btn = nullptr;
    QPushButton* _oneshot_btn = nullptr;
    QString _out_dir_var;
    EQWidget* eq = nullptr;
    QLabel* lbl = nullptr;
    QPushButton* browse_btn = nullptr;
    QPlainTextEdit* pre = nullptr;
    QPushButton* btn = nullptr;
    QCheckBox* resample_var = nullptr;
    QPushButton* prev_btn = nullptr;
    QPushButton* p_btn = nullptr;
    QLabel* stat = nullptr;
    QLabel* ref_box_title = nullptr;
    QPlainTextEdit* ref_box = nullptr;
    QLabel* out_dir_label = nullptr;

    // The synthesis worker started last (empty until the first Synthesize or Preview).
    std::shared_ptr<BackgroundThread> _worker_thread;

    // How the window asks the user, replaceable so tests can answer without a person.
    // Shows a modal error box and returns when it has been dismissed.
    std::function<void(const QString& title, const QString& text)> show_error;
    // Asks for a file to open; an empty text means cancelled.
    std::function<QString()> ask_open_file;

    // Convenience views of the shared state, for the UI thread.
    std::shared_ptr<const Mix> _raw_audio() const { return shared->_raw_audio.load(); }
    std::shared_ptr<const ExportedFile> temp_mp3() const { return shared->temp_mp3.load(); }

    // Replaces the editor's whole content.
    void set_editor_text(const QString& text);
    // Sets the status line.
    void set_status(const QString& text);

    // ---- playback and batch additions (owned by the playback developer) ----
    // ---- end of playback and batch additions ----

    // ---- score editor additions: highlighting, diagnostics, saving, shortcuts, drops ----
    enum class UnsavedChoice { Save, Discard, Cancel };
    // Save buttons, highlighter, live diagnostics, shortcuts and file drops (end of _build_ui).
    void _build_editor();
    // Save writes to the file the editor's score came from, else asks like Save As. Both return
    // false when nothing was saved (cancelled, or failed with an error box).
    bool _save();
    bool _save_as();
    // Writes the editor's text to `file_name` atomically; the file then becomes the loaded file.
    bool save_score_file(const QString& file_name);
    // Typed changes (or an unsaved One-Shot song) that replacing the text would lose.
    bool has_unsaved_changes() const;
    // Asks about unsaved changes; true when the caller may go on. `replacing_with_song`: an
    // untouched One-Shot song may be replaced by another without asking.
    bool _confirm_unsaved(bool replacing_with_song = false);
    void _loaded_into_editor(const QString& file_name);  // open_score_file, after loading
    void _generated_into_editor();                       // One-Shot, after composing
    // Loads a file dropped on the window, as Browse loads it.
    void open_dropped_file(const QString& file_name);
    // The messages of the diagnostics marked at a position of the editor, or empty.
    QString diagnostic_tooltip_at(int position) const;
    void _on_editor_changed();
    void _run_diagnostics();
    void _show_diagnostics(std::uint64_t generation, std::vector<EditorDiagnostic> found);

    QPushButton* save_btn = nullptr;
    QPushButton* save_as_btn = nullptr;
    ScoreHighlighter* highlighter = nullptr;
    QTimer* _diag_timer = nullptr;       // restarted by every edit; runs the diagnostics
    std::uint64_t _diag_generation = 0;  // counts edits; a result for an older text is dropped
    bool _diag_running = false;          // a diagnostic pass is under way
    bool _diag_pending = false;          // the timer fired meanwhile: run again afterwards
    int _diagnose_runs = 0;              // diagnostic passes started
    std::optional<std::filesystem::path> _score_file;  // where Save writes, if anywhere
    bool _generated_untouched = false;  // the editor holds a One-Shot song nobody typed in
    // Asks for a file to save to; an empty text means cancelled.
    std::function<QString()> ask_save_file;
    // Asks what to do with unsaved changes.
    std::function<UnsavedChoice()> ask_unsaved_changes;
    // ---- end of score editor additions ----

    // ---- media additions: progress bar, waveform with playhead, songs that carry scores ----
    // The progress bar and the waveform view (end of _build_ui).
    void _build_media();
    // A file that is an MP3 by its content loads the score it carries into the editor, or shows
    // why it cannot; true when `file_name` was such a file (open_score_file goes no further).
    bool _open_song_file(const QString& file_name);
    // The title a song made from the editor's score gets: the loaded file's name without its
    // extension, else "Untitled".
    std::string _song_title() const;
    // Any thread: a progress callback for one render that shows the bar and posts its value to
    // the window, at most once per percent.
    static RenderProgress _progress_poster(std::shared_ptr<AppShared> shared, DovrelApp* app);
    // UI thread: the render or song is over (done, failed or stopped): hides the progress bar
    // and shows the kept mix in the waveform view.
    void _render_ended();
    // UI thread: follows live playback with the playhead, about 30 times a second, until the
    // stream is gone.
    void _follow_playhead();
    void _poll_playhead();
    void _hide_playhead();

    QProgressBar* progress = nullptr;
    WaveformView* waveform = nullptr;
    QTimer* _playhead_timer = nullptr;
    // ---- end of media additions ----

  private:
    friend class AppAnchor;
    // Child of the window: deletes the controller with the window, routes the close request to
    // _on_exit and receives the posted closures.
    AppAnchor* anchor_ = nullptr;
};

}  // namespace dovrel
