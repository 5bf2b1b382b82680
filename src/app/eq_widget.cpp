// The equalizer editor. Mappings between canvas pixels and values, with w x h the canvas size:
//   x(band i) = PAD_L + W * (log10 f_i - log10 f_0) / (log10 f_5 - log10 f_0),  W = w - PAD_L -
//   PAD_R y(db)     = PAD_T + H * (RANGE - db) / (2 * RANGE),                            H = h -
//   PAD_T - PAD_B db(y)     = RANGE - 2 * RANGE * (y - PAD_T) / H
// Gains in dB, coordinates in canvas pixels.
#include "app/eq_widget.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <cfenv>
#include <cmath>

#include "app/app_fonts.hpp"
#include "app/window_panels.hpp"

namespace dovrel {

// The band frequencies are spaced by ratio, so equal ratios take equal widths. With w = 320 the
// drawing width is 250: the first band lands at x = 50, the last at x = 300. There is no bounds
// check, so `band` must be below EQ_BANDS.size().
double eq_band_x(std::size_t band, double w) {
    const double width = w - EQ_PAD_L - EQ_PAD_R;
    // A canvas of 70 pixels or less has no room between the margins, so all bands fall on the left
    // margin.
    if (width <= 0) return EQ_PAD_L;
    const double lo = std::log10(EQ_BANDS.front());
    const double hi = std::log10(EQ_BANDS.back());
    return EQ_PAD_L + width * (std::log10(EQ_BANDS[band]) - lo) / (hi - lo);
}

// Canvas y grows downwards, so the largest gain has the smallest y. With h = 160 the drawing
// height is 110: +100 dB gives y = 20, 0 dB gives 75 and -100 dB gives 130.
double eq_db_to_y(double db, double h) {
    const double height = h - EQ_PAD_T - EQ_PAD_B;
    return EQ_PAD_T + height * (EQ_RANGE - db) / (2 * EQ_RANGE);
}

// Inverse of eq_db_to_y, without a clamp: with h = 160, y = 0 lies above the drawing area and
// gives about 136.4 dB. It divides by the drawing height, so eq_drag_db rules out a height of 0 or
// less before calling it.
double eq_y_to_db(double y, double h) {
    const double height = h - EQ_PAD_T - EQ_PAD_B;
    return EQ_RANGE - 2 * EQ_RANGE * (y - EQ_PAD_T) / height;
}

std::optional<std::size_t> eq_pick_band(std::span<const double> gains, QPointF p, double w,
                                        double h) {
    // Starting from the radius lets one strict comparison do two jobs: a point exactly 20 pixels
    // away is not picked, and of two equally near points the earlier one stays.
    double best = EQ_PICK_RADIUS;
    std::optional<std::size_t> choice;
    for (std::size_t i = 0; i < gains.size() && i < EQ_BANDS.size(); ++i) {
        const double d = std::hypot(p.x() - eq_band_x(i, w), p.y() - eq_db_to_y(gains[i], h));
        if (d < best) {
            best = d;
            choice = i;
        }
    }
    return choice;
}

std::optional<double> eq_drag_db(double y, double h) {
    if (h - EQ_PAD_T - EQ_PAD_B <= 0) return std::nullopt;
    // The pointer can leave the drawing area during a drag, and the clamp then holds the gain at
    // the end of the range. With h = 160, y = 74 maps to 1.818 dB, which is rounded to 1.8 below.
    const double db = std::clamp(eq_y_to_db(y, h), -EQ_RANGE, EQ_RANGE);
    // nearbyint under the default rounding mode sends an exact half to the even neighbour.
    return std::nearbyint(db * 10) / 10;
}

QString eq_band_label(double freq) {
    if (freq >= 1000)
        return QString::number(static_cast<long long>(std::floor(freq / 1000))) + "KHz";
    return QString::number(static_cast<long long>(freq)) + "Hz";
}

// The drawing surface: paints the editor's display list and hands mouse events to the editor.
class EqCanvas : public QWidget {
  public:
    explicit EqCanvas(EQWidget* editor) : QWidget(editor), editor_(editor) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        setMinimumHeight(60);
        // Key presses reach a widget only while it has the focus; this policy lets both Tab and a
        // click give it.
        setFocusPolicy(Qt::StrongFocus);
        setToolTip(QStringLiteral(
            "Drag a point up or down to boost or cut its band. With the focus here, Left and "
            "Right choose a band, Up and Down move it by 1 dB, Page Up and Page Down by 10 dB"));
    }
    QSize sizeHint() const override { return {320, 160}; }

  protected:
    // The display list holds pixel positions computed for one canvas size, so it has to be rebuilt
    // for each new size; painting alone would replay the old positions.
    void resizeEvent(QResizeEvent*) override { editor_->_redraw(); }
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) editor_->_on_press(e->position());
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        // A move event reports no button of its own in button(), so the held buttons are tested
        // instead.
        if (e->buttons() & Qt::LeftButton) editor_->_on_drag(e->position());
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) editor_->_on_release();
    }
    void keyPressEvent(QKeyEvent* e) override {
        // A key the editor does not use, or any key while the equalizer is off, goes to the base
        // class, which leaves it to the parent widget.
        if (!editor_->on_key(e->key())) QWidget::keyPressEvent(e);
    }
    void paintEvent(QPaintEvent*) override;

  private:
    EQWidget* editor_;
};

// Replays the list that _redraw built, in order, so later items cover earlier ones. It reads no
// gains itself: a changed gain shows only after _redraw. Items must carry the points their kind
// needs: two for a line or an oval, one for a text, at least one for a curve.
void EqCanvas::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor("#1e1e2e"));
    p.setRenderHint(QPainter::Antialiasing);
    const QFont font = mono_font(8);
    const QFontMetricsF metrics(font, this);
    for (const EqCanvasItem& item : editor_->items()) {
        QPen pen(item.color, item.width);
        // Qt's default square cap lengthens every dash by half the pen width at both ends: a 1 on,
        // 3 off pattern at width 1 would look like 2 on, 2 off.
        pen.setCapStyle(Qt::FlatCap);
        if (!item.dash.empty()) {
            // Qt dash lengths are in units of the pen width.
            QList<qreal> pattern;
            for (qreal d : item.dash) pattern.push_back(d / item.width);
            pen.setDashPattern(pattern);
        }
        switch (item.kind) {
            case EqCanvasItem::Kind::Line:
                p.setPen(pen);
                p.drawLine(item.points[0], item.points[1]);
                break;
            case EqCanvasItem::Kind::Text: {
                p.setPen(item.color);
                p.setFont(font);
                // drawText takes the left end of the baseline, so the anchor is converted: Top
                // centres the text on x and, like TopLeft, moves down by the ascent; BottomLeft
                // moves up by the descent.
                QPointF at = item.points[0];
                const double w = metrics.horizontalAdvance(item.text);
                if (item.anchor == EqCanvasItem::Anchor::Top) at.rx() -= w / 2;
                if (item.anchor == EqCanvasItem::Anchor::BottomLeft)
                    at.ry() -= metrics.descent();
                else
                    at.ry() += metrics.ascent();
                p.drawText(at, item.text);
                break;
            }
            case EqCanvasItem::Kind::Polygon:
                p.setPen(Qt::NoPen);
                p.setBrush(item.color);
                p.drawPolygon(item.points.data(), static_cast<int>(item.points.size()));
                // drawPath fills with the current brush, so one left set here would fill the curve
                // drawn next.
                p.setBrush(Qt::NoBrush);
                break;
            case EqCanvasItem::Kind::Curve: {
                // Quadratic pieces: from the first point through the midpoints of the inner
                // segments to the last point, each pulled towards the inner point between.
                const auto& pts = item.points;
                QPainterPath path(pts.front());
                // Six points give four pieces, ending at the midpoints of points 1-2, 2-3 and 3-4
                // and then at point 5 itself. Inner points are control points: the curve bends
                // towards them but need not pass through them, so a dot can lie off the curve.
                for (std::size_t i = 1; i + 1 < pts.size(); ++i) {
                    const QPointF end =
                        (i + 2 == pts.size()) ? pts[i + 1] : (pts[i] + pts[i + 1]) / 2;
                    path.quadTo(pts[i], end);
                }
                // With two points the loop above adds nothing, so a straight line joins them.
                if (pts.size() == 2) path.lineTo(pts[1]);
                pen.setCapStyle(Qt::RoundCap);
                pen.setJoinStyle(Qt::RoundJoin);
                p.setPen(pen);
                p.drawPath(path);
                break;
            }
            case EqCanvasItem::Kind::Oval:
                p.setPen(QPen(item.color, 1));
                p.setBrush(item.color);
                p.drawEllipse(QRectF(item.points[0], item.points[1]));
                p.setBrush(Qt::NoBrush);
                break;
        }
    }
    if (hasFocus()) draw_focus_frame(p, rect());
}

EQWidget::EQWidget(QWidget* parent) : QFrame(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(0);
    enabled_box_ = new QCheckBox(QStringLiteral("Enabled"), this);
    enabled_box_->setChecked(true);
    presets_label_ = new QLabel(QStringLiteral("Presets"), this);
    preset_menu_ = new QComboBox(this);
    for (const EqPreset& preset : EQ_PRESETS)
        preset_menu_->addItem(QString::fromUtf8(preset.name.data(), preset.name.size()));
    // The first preset is Flat, which matches the zeros gains_ starts with.
    preset_menu_->setCurrentIndex(0);
    // A curve of the user's own: the menu shows no preset.
    preset_menu_->setPlaceholderText(QStringLiteral("Custom"));
    enabled_box_->setToolTip(
        QStringLiteral("Apply the equalizer to playback and to the songs you save"));
    preset_menu_->setToolTip(QStringLiteral("Set all six bands to a ready-made curve"));
    value_label_ = new QLabel(this);
    value_label_->setFont(mono_font(8));
    top->addWidget(enabled_box_);
    top->addSpacing(10);
    top->addWidget(presets_label_);
    top->addSpacing(4);
    top->addWidget(preset_menu_);
    top->addStretch(1);
    column->addLayout(top);

    column->addSpacing(4);
    canvas_ = new EqCanvas(this);
    column->addWidget(canvas_, 1);
    // Under the canvas, holding its line even while empty so the canvas does not jump.
    value_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value_label_->setFixedHeight(value_label_->fontMetrics().height());
    column->addWidget(value_label_);

    // Connected only after the canvas exists: setChecked(true) above emits toggled, and _redraw
    // would then use a null canvas_.
    connect(enabled_box_, &QCheckBox::toggled, this, [this](bool) {
        publish();
        _redraw();
    });
    // `activated` is sent only for a choice by the user, so the setCurrentIndex calls in set_gain
    // and _on_preset do not come back here.
    connect(preset_menu_, &QComboBox::activated, this,
            [this](int index) { _on_preset(preset_menu_->itemText(index)); });
    publish();
}

bool EQWidget::enabled() const {
    return enabled_box_->isChecked();
}

// Empty while no preset is current, since the placeholder "Custom" is not an item's text.
QString EQWidget::_preset_var() const {
    return preset_menu_->currentText();
}

double EQWidget::_band_x(std::size_t band) const {
    return eq_band_x(band, canvas_->width());
}
double EQWidget::_db_to_y(double db) const {
    return eq_db_to_y(db, canvas_->height());
}
double EQWidget::_y_to_db(double y) const {
    return eq_y_to_db(y, canvas_->height());
}

// Hands the switch and all gains over together. Other threads read setting_, not gains_, so each
// change of either must be followed by this call, or it would show on the canvas without reaching
// them.
void EQWidget::publish() {
    setting_->set(enabled(), gains_);
}

void EQWidget::_redraw() {
    items_.clear();
    const double w = canvas_->width();
    const double h = canvas_->height();
    // With almost no room the list stays empty, and the canvas paints just its background and, if
    // focused, the focus frame.
    if (w < 10 || h < 10) {
        canvas_->update();
        return;
    }
    const bool on = enabled();
    const QColor line_c(on ? "#555" : "#444");
    const QColor dot_c(on ? "#ffffff" : "#666");
    const QColor fill_c(on ? "#2a6e3f" : "#333");
    const QColor curve_c(on ? "#4ade80" : "#555");
    const QColor label_c("#888");
    using Kind = EqCanvasItem::Kind;
    using Anchor = EqCanvasItem::Anchor;

    const double y0 = _db_to_y(0);
    items_.push_back({Kind::Line, {{EQ_PAD_L, y0}, {w - EQ_PAD_R, y0}}, line_c, 1, {2, 4}, {}, {}});
    const QString range = QString::number(static_cast<int>(EQ_RANGE)) + "dB";
    items_.push_back({Kind::Text, {{4, EQ_PAD_T}}, label_c, 1, {}, "+" + range, Anchor::TopLeft});
    items_.push_back(
        {Kind::Text, {{4, h - EQ_PAD_B}}, label_c, 1, {}, "-" + range, Anchor::BottomLeft});
    for (std::size_t i = 0; i < EQ_BANDS.size(); ++i) {
        const double x = _band_x(i);
        items_.push_back(
            {Kind::Line, {{x, EQ_PAD_T}, {x, h - EQ_PAD_B}}, QColor("#333"), 1, {1, 3}, {}, {}});
        // The drawing area ends at h - 30, so the label's top sits 4 pixels below it.
        items_.push_back(
            {Kind::Text, {{x, h - 26}}, label_c, 1, {}, eq_band_label(EQ_BANDS[i]), Anchor::Top});
    }
    std::vector<QPointF> points;
    for (std::size_t i = 0; i < EQ_BANDS.size(); ++i)
        points.emplace_back(_band_x(i), _db_to_y(gains_[i]));

    std::vector<QPointF> area;
    // The filled area reaches down to the bottom of the range, not to the 0 dB line, so a flat
    // setting still fills the lower half.
    area.emplace_back(points.front().x(), h - EQ_PAD_B);
    area.insert(area.end(), points.begin(), points.end());
    area.emplace_back(points.back().x(), h - EQ_PAD_B);
    items_.push_back({Kind::Polygon, area, fill_c, 1, {}, {}, {}});
    items_.push_back({Kind::Curve, points, curve_c, 2, {}, {}, {}});
    for (const QPointF& pt : points) {
        items_.push_back(
            {Kind::Oval,
             {{pt.x() - EQ_DOT_R, pt.y() - EQ_DOT_R}, {pt.x() + EQ_DOT_R, pt.y() + EQ_DOT_R}},
             dot_c,
             1,
             {},
             {},
             {}});
    }
    canvas_->update();
}

// A press only picks a band; the gain changes with the first move. A miss clears drag_idx_, so the
// moves that follow do nothing, while selected_ keeps its band for the keys.
void EQWidget::_on_press(QPointF pos) {
    if (!enabled()) return;
    drag_idx_ = eq_pick_band(gains_, pos, canvas_->width(), canvas_->height());
    if (drag_idx_) selected_ = *drag_idx_;
    show_value(drag_idx_);
}

// Only y counts: moving sideways across another band's column keeps changing the band picked at
// the press.
void EQWidget::_on_drag(QPointF pos) {
    if (!drag_idx_) return;
    const std::optional<double> db = eq_drag_db(pos.y(), canvas_->height());
    if (!db) return;
    set_gain(*drag_idx_, *db);
}

void EQWidget::_on_release() {
    drag_idx_.reset();
    show_value(std::nullopt);
}

// Shared end of a drag and a key step. The callers have already limited and rounded `db`. gains_
// is written first because publish, _redraw and show_value all read it.
void EQWidget::set_gain(std::size_t band, double db) {
    gains_[band] = db;
    publish();
    preset_menu_->setCurrentIndex(-1);
    _redraw();
    show_value(band);
}

void EQWidget::show_value(std::optional<std::size_t> band) {
    if (!band) {
        value_label_->clear();
        return;
    }
    value_label_->setText(QStringLiteral("%1: %2 dB")
                              .arg(eq_band_label(EQ_BANDS[*band]))
                              .arg(gains_[*band], 0, 'f', 1));
}

bool EQWidget::on_key(int key) {
    if (!enabled()) return false;
    const std::size_t last = EQ_BANDS.size() - 1;
    double step = 0;
    switch (key) {
        case Qt::Key_Left:
            // selected_ is unsigned, so subtracting from 0 would wrap to a huge index.
            selected_ = selected_ == 0 ? 0 : selected_ - 1;
            show_value(selected_);
            return true;
        case Qt::Key_Right:
            selected_ = std::min(selected_ + 1, last);
            show_value(selected_);
            return true;
        case Qt::Key_Up: step = 1; break;
        case Qt::Key_Down: step = -1; break;
        case Qt::Key_PageUp: step = 10; break;
        case Qt::Key_PageDown: step = -10; break;
        default: return false;
    }
    // Rounded to the tenth a drag would give, so keys and the mouse meet on the same values.
    const double db = std::clamp(std::nearbyint((gains_[selected_] + step) * 10.0) / 10.0,
                                 -EQ_RANGE, EQ_RANGE);
    // A gain of 1.8 stepped by 1 gives 2.8, and 95 stepped by 10 stops at 100. A step at the limit
    // leaves the gain as it is but still switches the menu to "Custom".
    set_gain(selected_, db);
    return true;
}

std::vector<QWidget*> EQWidget::focus_order() const {
    return {enabled_box_, preset_menu_, canvas_};
}

// Finds the preset by its text; a name that matches none changes nothing.
void EQWidget::_on_preset(const QString& name) {
    for (std::size_t i = 0; i < EQ_PRESETS.size(); ++i) {
        const EqPreset& preset = EQ_PRESETS[i];
        if (name == QString::fromUtf8(preset.name.data(), preset.name.size())) {
            gains_ = preset.gains;
            publish();
            // The constructor filled the menu in the order of EQ_PRESETS, so i is also the menu
            // row. Setting it keeps the menu right when the call comes with a name rather than
            // from the menu.
            preset_menu_->setCurrentIndex(static_cast<int>(i));
            _redraw();
            // Every band has moved: a value shown for one of them is stale.
            show_value(std::nullopt);
            return;
        }
    }
}

}  // namespace dovrel
