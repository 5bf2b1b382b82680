#pragma once
// The graphic equalizer editor: six draggable band points over a logarithmic frequency axis,
// an on/off switch and a menu of presets. Other threads read the setting through `get_gains`.

#include <QColor>
#include <QFrame>
#include <QPointF>
#include <QString>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dsp/eq.hpp"
#include "dsp/eq_setting.hpp"

class QCheckBox;
class QComboBox;
class QLabel;

namespace dovrel {

// Gains run from -EQ_RANGE to +EQ_RANGE dB, and the drawing spans that whole range.
inline constexpr double EQ_RANGE = 100.0;

struct EqPreset {
    std::string_view name;
    EqGains gains;  // dB, one per entry of EQ_BANDS
};

inline constexpr std::array<EqPreset, 6> EQ_PRESETS = {{
    {"Flat", {0, 0, 0, 0, 0, 0}},
    {"Bass Boost", {6, 4, 0, 0, 0, 0}},
    {"Treble Boost", {0, 0, 0, 2, 4, 6}},
    {"Bass Cut", {-6, -4, 0, 0, 0, 0}},
    {"Loudness", {4, 2, 0, -2, 0, 4}},
    {"Vocal", {-2, 0, 2, 4, 2, 0}},
}};

// Canvas geometry, in pixels: margins around the drawing area and the radius of a band point.
inline constexpr double EQ_PAD_L = 50;
inline constexpr double EQ_PAD_R = 20;
inline constexpr double EQ_PAD_T = 20;
inline constexpr double EQ_PAD_B = 30;
inline constexpr double EQ_DOT_R = 6;
// A press picks the nearest band point strictly closer than this.
inline constexpr double EQ_PICK_RADIUS = 20;

// Pure mappings between canvas pixels and values, for a canvas of w x h pixels.
double eq_band_x(std::size_t band, double w);
double eq_db_to_y(double db, double h);
double eq_y_to_db(double y, double h);  // meaningful only while h > PAD_T + PAD_B
// The band a press at `p` picks, or none: strictly nearest within the pick radius, ties to the
// lower band.
std::optional<std::size_t> eq_pick_band(std::span<const double> gains, QPointF p, double w,
                                        double h);
// The gain a drag to `y` sets: the mapped value clamped to the range and rounded to a tenth
// (halves to the even tenth). None when the drawing height is 0 or less.
std::optional<double> eq_drag_db(double y, double h);
// Label of a band: whole kilohertz rounded down from 1000 Hz on ("2KHz"), else hertz ("60Hz").
QString eq_band_label(double freq);

// One drawn item of the canvas, kept as a display list that paintEvent draws in order.
struct EqCanvasItem {
    enum class Kind { Line, Text, Polygon, Curve, Oval };
    Kind kind = Kind::Line;
    std::vector<QPointF> points;  // line ends, polygon corners, curve points, oval box corners
    QColor color;                 // line/curve/text colour; fill and outline of polygon/oval
    double width = 1;             // pen width of lines and curves
    std::vector<qreal> dash;      // dash pattern in pixels (on, off); empty = solid
    QString text;
    enum class Anchor { TopLeft, BottomLeft, Top } anchor = Anchor::TopLeft;
};

class EQWidget : public QFrame {
    Q_OBJECT
  public:
    explicit EQWidget(QWidget* parent = nullptr);

    // Any thread.
    std::optional<EqGains> get_gains() const { return setting_->get_gains(); }
    // The setting itself, for threads that may outlive this widget.
    std::shared_ptr<const EqSetting> setting() const { return setting_; }

    // UI thread: view state, for the window and its tests.
    const EqGains& gains() const { return gains_; }
    bool enabled() const;
    QString _preset_var() const;
    std::optional<std::size_t> _drag_idx() const { return drag_idx_; }
    QWidget* canvas() const { return canvas_; }
    QCheckBox* enabled_box() const { return enabled_box_; }
    QComboBox* preset_menu() const { return preset_menu_; }
    const std::vector<EqCanvasItem>& items() const { return items_; }

    double _band_x(std::size_t band) const;
    double _db_to_y(double db) const;
    double _y_to_db(double y) const;
    void _redraw();
    void _on_press(QPointF pos);
    void _on_drag(QPointF pos);
    void _on_release();
    void _on_preset(const QString& name);

    // The band that the arrow keys move, and the text that shows a band's value while it moves.
    std::size_t selected_band() const { return selected_; }
    QLabel* value_label() const { return value_label_; }
    // Keyboard: Left and Right choose a band; Up and Down move it by 1 dB, Page Up and Page Down
    // by 10. False for any other key, and while switched off.
    bool on_key(int key);
    // The editor's controls in the order Tab visits them.
    std::vector<QWidget*> focus_order() const;

  private:
    friend class EqCanvas;
    void publish();
    void set_gain(std::size_t band, double db);
    void show_value(std::optional<std::size_t> band);

    std::shared_ptr<EqSetting> setting_ = std::make_shared<EqSetting>();
    EqGains gains_{};
    std::optional<std::size_t> drag_idx_;
    QCheckBox* enabled_box_ = nullptr;
    QLabel* presets_label_ = nullptr;
    QComboBox* preset_menu_ = nullptr;
    QLabel* value_label_ = nullptr;
    std::size_t selected_ = 0;
    QWidget* canvas_ = nullptr;
    std::vector<EqCanvasItem> items_;
};

}  // namespace dovrel
