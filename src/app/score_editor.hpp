#pragma once
// "Editor": the score editor panel. It colours the score as the score library scans it, reads
// the diagnostics again once typing pauses (off the UI thread) and marks them in the text, and
// shows a diagnostic's message as the tool tip over its place.
//
// Threads: everything runs on the UI thread except the diagnostic pass, which works on its own
// copy of the text and posts its result back; a result that arrives after the panel has gone is
// dropped, and one for an older text is ignored.

#include <QGroupBox>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/score_highlighter.hpp"

class QPlainTextEdit;
class QTimer;

namespace dovrel {

class UiPoster;

class ScoreEditor : public QGroupBox {
  public:
    // Time without typing before the diagnostics are read again.
    static constexpr int DIAGNOSE_PAUSE_MS = 300;

    explicit ScoreEditor(QWidget* parent = nullptr);
    ~ScoreEditor() override;

    QPlainTextEdit* text_box() const { return text_; }
    ScoreHighlighter* highlighter() const { return highlighter_; }

    // Called after every change of the text, typed or set.
    std::function<void()> on_text_changed;
    // Called on the UI thread when a diagnostic pass fails (the failure also goes to standard
    // error); the window shows it.
    std::function<void(const std::string& message)> on_failure;

    // Runs the diagnostic pass now (one at a time: a request while one runs runs again after it).
    void run_diagnostics();
    // The diagnostics as last marked, in the editor's positions.
    const std::vector<EditorDiagnostic>& diagnostics() const { return shown_; }
    // The pause after typing that starts a pass, and whether a pass is under way.
    QTimer* diagnostics_timer() const { return pause_; }
    bool diagnostics_running() const { return running_; }
    // Passes started so far.
    int diagnostic_runs() const { return runs_; }
    // The messages of the diagnostics marked at a position of the editor, or empty.
    QString diagnostic_tooltip_at(int position) const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void edited();
    void show_diagnostics(std::uint64_t generation, std::vector<EditorDiagnostic> found);
    // Position of the character under a point of the viewport, or -1 over no character.
    int character_at(const QPoint& point) const;

    QPlainTextEdit* text_ = nullptr;
    ScoreHighlighter* highlighter_ = nullptr;
    QTimer* pause_ = nullptr;              // restarted by every edit; runs the diagnostics
    void failed(const std::string& message) {
        if (on_failure) on_failure(message);
    }

    std::uint64_t generation_ = 0;         // counts edits; a result for an older text is dropped
    bool running_ = false;                 // a diagnostic pass is under way
    bool again_ = false;                   // asked for meanwhile: run again afterwards
    int runs_ = 0;
    std::vector<EditorDiagnostic> shown_;
    std::shared_ptr<UiPoster> poster_;     // results of the pass come back through it
};

}  // namespace dovrel
