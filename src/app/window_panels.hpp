#pragma once
// The window's panels, each a self-contained widget that the window places: the reference pane,
// the batch generator box, the equalizer box, the input-file row and the controls row. A panel
// builds its own children and layout and offers its controls through accessors; the window
// connects them to its commands. No panel reaches into another's layout.

#include <QGroupBox>
#include <QLabel>
#include <QString>
#include <QWidget>
#include <optional>

class QCheckBox;
class QComboBox;
class QPainter;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace dovrel {

class EQWidget;

// Sets the text colour of a label or a text box.
void set_text_color(QWidget* w, const QColor& color);

// The frame a drawn control (the equalizer curve, the waveform) shows around itself while it
// has the keyboard focus, in `focus_frame_color()`.
QColor focus_frame_color();
void draw_focus_frame(QPainter& painter, const QRect& area);

// A dark, monospaced text box without line wrapping, as the reference and the editor use.
QPlainTextEdit* make_text_box(QWidget* parent, const QColor& background, const QColor& text);

// The score-language reference: a title and the read-only reference text.
class ReferencePane : public QWidget {
  public:
    explicit ReferencePane(QWidget* parent = nullptr);
    QPlainTextEdit* text_box() const { return box_; }

  private:
    QPlainTextEdit* box_ = nullptr;
};

// "Batch Generator": Generate, One-Shot and the folder the songs go to.
class BatchBox : public QGroupBox {
  public:
    BatchBox(const QString& folder, QWidget* parent = nullptr);
    QPushButton* generate_button() const { return generate_; }
    QPushButton* one_shot_button() const { return one_shot_; }
    QLabel* folder_label() const { return folder_; }

  private:
    QPushButton* generate_ = nullptr;
    QPushButton* one_shot_ = nullptr;
    QLabel* folder_ = nullptr;
};

// "Equalizer": the equalizer editor.
class EqualizerBox : public QGroupBox {
  public:
    explicit EqualizerBox(QWidget* parent = nullptr);
    EQWidget* editor() const { return eq_; }

  private:
    EQWidget* eq_ = nullptr;
};

// "Input File": the name of the score's file, Browse, Save and Save As.
class InputFileRow : public QGroupBox {
  public:
    explicit InputFileRow(QWidget* parent = nullptr);
    QLabel* file_label() const { return label_; }
    QPushButton* browse_button() const { return browse_; }
    QPushButton* save_button() const { return save_; }
    QPushButton* save_as_button() const { return save_as_; }

    // What the label says: no file, a file's name (its whole path as tool tip), or a song
    // composed in the window.
    void show_no_file();
    void show_file(const QString& path);
    void show_generated();
    void show_example(const QString& name);

  private:
    QLabel* label_ = nullptr;
    QPushButton* browse_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* save_as_ = nullptr;
};

// A status line that never asks for more width than it is given: a text too long for its width
// is shown shortened with "…", and the whole text is its tool tip. `text()` is the whole text.
class StatusLabel : public QLabel {
  public:
    explicit StatusLabel(const QString& text, QWidget* parent = nullptr);
    // The tool tip is the whole text, or `tip` when one is given.
    void set_status(const QString& text, const QString& tip = {});
    // True when the text is shown shortened at the current width.
    bool is_elided() const;

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// A loudness the songs can be brought to, as the controls offer it.
struct LoudnessChoice {
    const char* label;
    std::optional<double> lufs;  // none: as rendered
};
inline constexpr LoudnessChoice LOUDNESS_CHOICES[] = {
    {"Loudness: as rendered", std::nullopt},
    {"-14 LUFS (streaming)", -14.0},
    {"-16 LUFS (podcasts)", -16.0},
    {"-23 LUFS (broadcast)", -23.0},
};

// "Controls": Synthesize, the vintage switch, Preview, Play, Live, Save Song, the loudness of saved
// songs, the progress of a render and the status line.
class ControlsRow : public QGroupBox {
  public:
    explicit ControlsRow(QWidget* parent = nullptr);
    QPushButton* synthesize_button() const { return synthesize_; }
    QCheckBox* vintage_box() const { return vintage_; }
    QPushButton* preview_button() const { return preview_; }
    QPushButton* play_button() const { return play_; }
    QCheckBox* live_box() const { return live_; }
    QPushButton* save_song_button() const { return save_song_; }
    QComboBox* loudness_box() const { return loudness_; }
    // The loudness chosen for songs, or none to keep them as rendered.
    std::optional<double> loudness_target() const;
    QProgressBar* progress_bar() const { return progress_; }
    // Stops the running render; shown beside the progress bar while one can be stopped.
    QPushButton* cancel_button() const { return cancel_; }
    StatusLabel* status_label() const { return status_; }

    // Shows the progress bar at `percent`, or hides it when there is no render.
    void show_progress(int percent);
    // Shows the bar running with no end known, labelled `what`.
    void show_busy(const QString& what);
    void hide_progress();

  private:
    QPushButton* synthesize_ = nullptr;
    QCheckBox* vintage_ = nullptr;
    QPushButton* preview_ = nullptr;
    QPushButton* play_ = nullptr;
    QCheckBox* live_ = nullptr;
    QPushButton* save_song_ = nullptr;
    QComboBox* loudness_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* cancel_ = nullptr;
    StatusLabel* status_ = nullptr;
};

}  // namespace dovrel
