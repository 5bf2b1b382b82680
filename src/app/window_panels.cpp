/*
 * Builds the window's panels from Qt widgets and sets the wording and colours of their labels.
 * Each constructor creates its children with the panel as parent, so Qt deletes them along with it
 * and the member pointers own nothing. No signal is connected here: callers reach the controls
 * through the accessors, while the show_ methods and set_status change only what is displayed.
 * StatusLabel paints its own shortened text, and ControlsRow switches a single progress bar
 * between a percentage and a busy state.
 */
#include "app/window_panels.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QVBoxLayout>

#include "app/app_fonts.hpp"
#include "app/eq_widget.hpp"
#include "app/flow_layout.hpp"
#include "score/score.hpp"

namespace dovrel {

namespace {

// The narrowest the status line gets before the controls row wraps it onto a line of its own.
constexpr int STATUS_MIN_WIDTH = 120;

}  // namespace

// Sets both roles because labels draw with WindowText and text boxes with Text. Starting from a
// copy of the widget's palette keeps its other colours, such as the background from make_text_box.
void set_text_color(QWidget* w, const QColor& color) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, color);
    pal.setColor(QPalette::Text, color);
    w->setPalette(pal);
}

// The box belongs to `parent`. Wrapping is off by default, and a caller may turn it on afterwards,
// as ReferencePane does.
QPlainTextEdit* make_text_box(QWidget* parent, const QColor& background, const QColor& text) {
    auto* box = new QPlainTextEdit(parent);
    QPalette pal = box->palette();
    pal.setColor(QPalette::Base, background);
    pal.setColor(QPalette::Text, text);
    box->setPalette(pal);
    box->setFont(mono_font(10));
    box->document()->setDocumentMargin(10);
    box->setLineWrapMode(QPlainTextEdit::NoWrap);
    return box;
}

ReferencePane::ReferencePane(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* title = new QLabel(QStringLiteral("Reference"), this);
    title->setFont(sans_font(12, true));
    title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    column->addWidget(title);
    box_ = make_text_box(this, QColor("#1e1e2e"), QColor("#cdd6f4"));
    // The length is passed explicitly, so the conversion does not depend on a terminating zero.
    box_->setPlainText(
        QString::fromUtf8(LANGUAGE_REF.data(), static_cast<qsizetype>(LANGUAGE_REF.size())));
    box_->setReadOnly(true);
    // The reference is read, not edited: wrap it at the pane's edge rather than hide line ends.
    box_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box_->setToolTip(QStringLiteral("The score language: every keyword, note and setting"));
    // The stretch factor gives the box all the spare height, and the title keeps its own.
    column->addWidget(box_, 1);
}

// Only lays out the controls; generating songs is up to whoever connects the buttons. The folder
// is shown as passed in, and a later change has to go through folder_label().
BatchBox::BatchBox(const QString& folder, QWidget* parent)
    : QGroupBox(QStringLiteral("Batch Generator"), parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(0);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(4);
    generate_ = new QPushButton(QStringLiteral("Generate"), this);
    generate_->setFont(sans_font(10, true));
    one_shot_ = new QPushButton(QStringLiteral("One-Shot"), this);
    generate_->setToolTip(QStringLiteral(
        "Compose, render and save random songs into the folder below until you press Stop"));
    one_shot_->setToolTip(QStringLiteral("Compose one random song into the editor"));
    row->addWidget(generate_);
    row->addWidget(one_shot_);
    // Takes up the rest of the row, which keeps both buttons at their natural width on the left.
    row->addStretch(1);
    column->addLayout(row);
    column->addSpacing(4);
    folder_ = new QLabel(folder, this);
    set_text_color(folder_, QColor("#888"));
    folder_->setFont(mono_font(9));
    folder_->setWordWrap(true);
    // Together with word wrap this keeps a long folder path from widening the whole box.
    folder_->setMaximumWidth(300);
    folder_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    folder_->setToolTip(QStringLiteral("Where Generate saves its songs"));
    column->addWidget(folder_);
}

EqualizerBox::EqualizerBox(QWidget* parent) : QGroupBox(QStringLiteral("Equalizer"), parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    eq_ = new EQWidget(this);
    column->addWidget(eq_);
}

QColor focus_frame_color() {
    return QColor("#89b4fa");
}

// Fills four strips instead of stroking a rectangle, so the painter's pen does not matter and
// nothing falls outside `area`. They overlap in the corners, which is harmless with an opaque
// colour.
void draw_focus_frame(QPainter& painter, const QRect& area) {
    // Two pixels along each edge, inside the area.
    constexpr int T = 2;
    const QColor color = focus_frame_color();
    painter.fillRect(QRect(area.left(), area.top(), area.width(), T), color);
    // QRect::bottom() is the last row inside the rectangle, hence the + 1: with top 0 and height
    // 50 it is 49, and the strip covers rows 48 and 49. The right edge below works the same way.
    painter.fillRect(QRect(area.left(), area.bottom() - T + 1, area.width(), T), color);
    painter.fillRect(QRect(area.left(), area.top(), T, area.height()), color);
    painter.fillRect(QRect(area.right() - T + 1, area.top(), T, area.height()), color);
}

InputFileRow::InputFileRow(QWidget* parent) : QGroupBox(QStringLiteral("Input File"), parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    label_ = new QLabel(this);
    // A long name gives way to the buttons; the tool tip holds the whole path.
    label_->setMinimumWidth(40);
    // Ignored drops the text's width from the layout's reckoning; the label gets what the buttons
    // leave over, through its stretch factor.
    label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    browse_ = new QPushButton(QStringLiteral("Browse..."), this);
    save_ = new QPushButton(QStringLiteral("Save"), this);
    save_as_ = new QPushButton(QStringLiteral("Save As..."), this);
    row->addWidget(label_, 1);
    row->addWidget(browse_);
    row->addWidget(save_);
    row->addWidget(save_as_);
    // Gives the label its first text; it needs label_ to exist already.
    show_no_file();
}

// Like the other show_ methods, sets text, tool tip and colour together, so nothing remains of the
// state shown before.
void InputFileRow::show_no_file() {
    label_->setText(QStringLiteral("No file selected"));
    label_->setToolTip({});
    set_text_color(label_, QColor("#888"));
}

// The label shows only the last part of the path, so two files of the same name in different
// folders differ only in the tool tip.
void InputFileRow::show_file(const QString& path) {
    label_->setText(QFileInfo(path).fileName());
    label_->setToolTip(path);
    set_text_color(label_, QColor("#000"));
}

void InputFileRow::show_example(const QString& name) {
    label_->setText(QStringLiteral("(copy of example %1)").arg(name));
    label_->setToolTip(QStringLiteral("A copy of a bundled example; Save asks where to keep it"));
    set_text_color(label_, QColor("#4ade80"));
}

void InputFileRow::show_generated() {
    label_->setText(QStringLiteral("(generated)"));
    label_->setToolTip(QStringLiteral("A song composed by One-Shot; it is in no file yet"));
    set_text_color(label_, QColor("#4ade80"));
}

StatusLabel::StatusLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    set_status(text);
}

// The full text goes into the label even when it does not fit; shortening happens in paintEvent,
// so text() and the tool tip stay complete.
void StatusLabel::set_status(const QString& text, const QString& tip) {
    setText(text);
    setToolTip(tip.isEmpty() ? text : tip);
}

// Measures against the same contentsRect width that paintEvent shortens to, so the two agree. A
// text exactly as wide as the area still fits.
bool StatusLabel::is_elided() const {
    return fontMetrics().horizontalAdvance(text()) > contentsRect().width();
}

// Leaves the text's width out, so a long message cannot force the window to grow.
QSize StatusLabel::minimumSizeHint() const {
    return QSize(STATUS_MIN_WIDTH, QLabel::minimumSizeHint().height());
}

// Asks for the whole text when there is room: a text 300 pixels wide asks for 300, one of 40
// pixels for 120.
QSize StatusLabel::sizeHint() const {
    const QSize whole = QLabel::sizeHint();
    return QSize(std::max(whole.width(), STATUS_MIN_WIDTH), whole.height());
}

// Replaces QLabel's own painting, which would cut a long text off without an ellipsis.
void StatusLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    const QRect area = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
    // The colour comes from the widget's palette by way of initFrom, which is how set_text_color
    // takes effect here.
    style()->drawItemText(&painter, area, Qt::AlignRight | Qt::AlignVCenter, option.palette,
                          isEnabled(), shown, QPalette::WindowText);
}

ControlsRow::ControlsRow(QWidget* parent) : QGroupBox(QStringLiteral("Controls"), parent) {
    // The row wraps in a narrow window rather than cut its buttons off; the status line takes
    // the rest of the last line.
    auto* row = new FlowLayout(this, 10);
    row->setContentsMargins(10, 10, 10, 10);
    row->set_last_stretches(true);
    synthesize_ = new QPushButton(QStringLiteral("Synthesize"), this);
    synthesize_->setFont(sans_font(10, true));
    vintage_ = new QCheckBox(QStringLiteral("Vintage Resample (22kHz)"), this);
    vintage_->setToolTip(
        QStringLiteral("Save the song at 22050 Hz for a duller, older sound; playback is unchanged"));
    preview_ = new QPushButton(QStringLiteral("Preview"), this);
    play_ = new QPushButton(QStringLiteral("Play Audio"), this);
    // Play and Save Song start out disabled, and no method of this class enables them; that is
    // done through the accessors.
    play_->setEnabled(false);
    live_ = new QCheckBox(QStringLiteral("Live"), this);
    save_song_ = new QPushButton(QStringLiteral("Save Song\u2026"), this);
    save_song_->setEnabled(false);
    loudness_ = new QComboBox(this);
    // Items are added in table order, so an item's index is also its index in LOUDNESS_CHOICES.
    // loudness_target relies on this.
    for (const LoudnessChoice& c : LOUDNESS_CHOICES) loudness_->addItem(QString::fromUtf8(c.label));
    loudness_->setToolTip(QStringLiteral(
        "Bring songs you save or synthesize to a loudness target, true peak at most -1 dBTP"));
    progress_ = new QProgressBar(this);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(true);
    progress_->setFixedWidth(140);
    progress_->setVisible(false);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setToolTip(QStringLiteral("Stop this render and keep the last song (Esc)"));
    cancel_->setVisible(false);
    status_ = new StatusLabel(QStringLiteral("Ready"), this);
    set_text_color(status_, QColor("#555"));
    // Replaces the "Ready" tool tip that the constructor set, and lasts until the next set_status.
    status_->setToolTip(QStringLiteral("What the window is doing"));
    // This order is the order on screen, whatever order the widgets were created in.
    for (QWidget* w : std::initializer_list<QWidget*>{synthesize_, vintage_, preview_, play_, live_,
                                                      save_song_, loudness_, progress_, cancel_,
                                                      status_})
        row->addWidget(w);
}

// Sets the format and range again on every call because show_busy leaves its own behind. At 40 the
// bar reads "40%". The Cancel button is not touched by any of the progress methods.
void ControlsRow::show_progress(int percent) {
    progress_->setFormat(QStringLiteral("%p%"));
    progress_->setRange(0, 100);
    progress_->setValue(percent);
    progress_->setVisible(true);
}

// Index 1 gives -14.0. Index 0 gives none because its table entry holds none, and so does -1,
// which Qt reports when nothing is selected.
std::optional<double> ControlsRow::loudness_target() const {
    const int at = loudness_->currentIndex();
    if (at < 0 || at >= static_cast<int>(std::size(LOUDNESS_CHOICES))) return std::nullopt;
    return LOUDNESS_CHOICES[at].lufs;
}

void ControlsRow::show_busy(const QString& what) {
    // An empty range from 0 to 0 is how QProgressBar is told to show activity without a
    // percentage.
    progress_->setRange(0, 0);
    progress_->setFormat(what);
    progress_->setVisible(true);
}

// Also undoes what show_busy changed, so the hidden bar is back at 0 with a percentage format,
// ready for the next render.
void ControlsRow::hide_progress() {
    progress_->setFormat(QStringLiteral("%p%"));
    progress_->setVisible(false);
    progress_->setRange(0, 100);
    progress_->setValue(0);
}

}  // namespace dovrel
