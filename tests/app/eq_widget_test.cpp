// The equalizer editor on real widgets: mappings, picking and dragging with mouse events,
// presets, the switch, the drawing and reads of the setting from another thread.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <cmath>
#include <thread>

#include "app/eq_widget.hpp"

namespace dovrel {
namespace {

TEST(EqMapping, BandsGainsAndPixelsOnA320By160Canvas) {
    const double expected_x[] = {50, 91.49, 135.90, 177.39, 217.02, 300};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(eq_band_x(i, 320), expected_x[i], 0.005) << i;

    struct Case {
        double db, y;
    };
    for (const Case c :
         {Case{0, 75}, Case{100, 20}, Case{-100, 130}, Case{6, 71.7}, Case{-50, 102.5}}) {
        EXPECT_NEAR(eq_db_to_y(c.db, 160), c.y, 1e-9) << c.db;
        EXPECT_NEAR(eq_y_to_db(c.y, 160), c.db, 1e-9) << c.y;
    }
}

TEST(EqMapping, NarrowCanvasPutsEveryBandAtTheLeftMargin) {
    for (double w : {10.0, 40.0, 70.0})
        for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(eq_band_x(i, w), 50) << w << " band " << i;
    EXPECT_GT(eq_band_x(5, 71), 50);
}

TEST(EqMapping, PickTakesTheStrictlyNearestPointWithinTwentyPixels) {
    const std::array<double, 6> flat{};
    struct Case {
        double w, x, y;
        std::optional<std::size_t> band;
    };
    const Case cases[] = {
        {320, 95, 75, 1},              // 3.51 px from the 150 Hz point
        {320, 50, 95, std::nullopt},   // exactly 20 px below the 60 Hz point
        {320, 50, 94.9, 0},            // just inside
        {320, 300, 75, 5},             // on the 15 kHz point
        {320, 240, 75, std::nullopt},  // between points, far from both
        {60, 50, 80, 0},               // all points coincide: the lowest band wins the tie
    };
    for (const Case& c : cases)
        EXPECT_EQ(eq_pick_band(flat, {c.x, c.y}, c.w, 160), c.band) << c.x << "," << c.y;

    // Two neighbours equally near: the lower one is kept.
    const double mid = (eq_band_x(1, 320) + eq_band_x(2, 320)) / 2;
    EXPECT_EQ(eq_pick_band(flat, {mid, 75}, 320, 160), std::nullopt);  // 22.2 px from both
}

TEST(EqMapping, DragClampsAndRoundsToTheEvenTenth) {
    struct Case {
        double y, h;
        std::optional<double> db;
    };
    const Case cases[] = {
        {50, 160, 45.5},                             // 45.4545... dB
        {140, 160, -100},                            // below the range
        {0, 160, 100},                               // above the range
        {75, 160, 0},           {20.25, 250, 99.8},  // 99.75 exactly: halves go to the even tenth
        {20.75, 250, 99.2},                          // 99.25 exactly
        {30, 50, std::nullopt},                      // no drawing height
        {30, 40, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto db = eq_drag_db(c.y, c.h);
        ASSERT_EQ(db.has_value(), c.db.has_value()) << c.y;
        if (db) {
            EXPECT_DOUBLE_EQ(*db, *c.db) << c.y << " on height " << c.h;
        }
    }
}

TEST(EqMapping, BandLabelsUseWholeKilohertzRoundedDown) {
    QStringList labels;
    for (double f : EQ_BANDS) labels << eq_band_label(f);
    EXPECT_EQ(labels, QStringList({"60Hz", "150Hz", "400Hz", "1KHz", "2KHz", "15KHz"}));
    EXPECT_EQ(eq_band_label(999), "999Hz");
}

// An editor shown offscreen with its canvas held at 320 x 160.
class EqEditor : public ::testing::Test {
  protected:
    void SetUp() override {
        eq.resize(400, 260);
        eq.show();
        eq.canvas()->setFixedSize(320, 160);
        QCoreApplication::processEvents();
        ASSERT_EQ(eq.canvas()->size(), QSize(320, 160));
    }
    QPoint band_point(std::size_t i) const {
        return QPointF(eq._band_x(i), eq._db_to_y(eq.gains()[i])).toPoint();
    }
    void drag(QPoint from, QPoint to) {
        QTest::mousePress(eq.canvas(), Qt::LeftButton, {}, from);
        QTest::mouseMove(eq.canvas(), to);
        QTest::mouseRelease(eq.canvas(), Qt::LeftButton, {}, to);
    }
    void choose(const QString& name) {
        const int index = eq.preset_menu()->findText(name);
        ASSERT_GE(index, 0) << name.toStdString();
        eq.preset_menu()->setCurrentIndex(index);
        emit eq.preset_menu()->activated(index);
    }
    QColor pixel(int x, int y) { return eq.canvas()->grab().toImage().pixelColor(x, y); }

    EQWidget eq;
};

TEST_F(EqEditor, StartsEnabledFlatWithSixZeroGains) {
    EXPECT_TRUE(eq.enabled());
    EXPECT_EQ(eq._preset_var(), "Flat");
    EXPECT_FALSE(eq._drag_idx().has_value());
    const auto gains = eq.get_gains();
    ASSERT_TRUE(gains.has_value());
    EXPECT_EQ(*gains, EqGains{});
    QStringList names;
    for (int i = 0; i < eq.preset_menu()->count(); ++i) names << eq.preset_menu()->itemText(i);
    EXPECT_EQ(names,
              QStringList({"Flat", "Bass Boost", "Treble Boost", "Bass Cut", "Loudness", "Vocal"}));
}

TEST_F(EqEditor, PressAndDragMoveOnlyThePickedBand) {
    struct Step {
        int y;
        double db;
    };
    QTest::mousePress(eq.canvas(), Qt::LeftButton, {}, QPoint(95, 75));
    ASSERT_EQ(eq._drag_idx(), 1u);
    for (const Step s :
         {Step{50, 45.5}, Step{140, -100}, Step{0, 100}, Step{75, 0}, Step{60, 27.3}}) {
        QTest::mouseMove(eq.canvas(), QPoint(95, s.y));
        EXPECT_DOUBLE_EQ(eq.gains()[1], s.db) << s.y;
        EXPECT_EQ(eq._preset_var(), "");
    }
    QTest::mouseRelease(eq.canvas(), Qt::LeftButton, {}, QPoint(95, 60));
    EXPECT_FALSE(eq._drag_idx().has_value());
    EXPECT_EQ(*eq.get_gains(), (EqGains{0, 27.3, 0, 0, 0, 0}));

    // A motion after the release moves nothing; a press far from every point picks nothing.
    QTest::mouseMove(eq.canvas(), QPoint(95, 20));
    QTest::mousePress(eq.canvas(), Qt::LeftButton, {}, QPoint(240, 150));
    EXPECT_FALSE(eq._drag_idx().has_value());
    QTest::mouseMove(eq.canvas(), QPoint(240, 20));
    QTest::mouseRelease(eq.canvas(), Qt::LeftButton, {}, QPoint(240, 20));
    EXPECT_EQ(*eq.get_gains(), (EqGains{0, 27.3, 0, 0, 0, 0}));
}

// While a point moves, its band and value are shown; once the curve is the user's own, the menu
// reads "Custom" (its text stays empty).
TEST_F(EqEditor, ADraggedPointShowsItsValueAndTheMenuReadsCustom) {
    EXPECT_TRUE(eq.value_label()->text().isEmpty());
    QTest::mousePress(eq.canvas(), Qt::LeftButton, {}, QPoint(95, 75));
    QTest::mouseMove(eq.canvas(), QPoint(95, 50));
    EXPECT_EQ(eq.value_label()->text(), "150Hz: 45.5 dB");
    EXPECT_EQ(eq.preset_menu()->currentIndex(), -1);
    EXPECT_EQ(eq.preset_menu()->placeholderText(), "Custom");
    QTest::mouseRelease(eq.canvas(), Qt::LeftButton, {}, QPoint(95, 50));
    EXPECT_TRUE(eq.value_label()->text().isEmpty());
}

// With the focus on the curve, Left and Right choose a band and Up, Down, Page Up and Page Down
// move it, within the range; switched off, the keys do nothing.
TEST_F(EqEditor, ArrowKeysMoveTheChosenPoint) {
    eq.canvas()->setFocus();
    struct Step {
        Qt::Key key;
        std::size_t band;
        double db;
    };
    for (const Step& s : {Step{Qt::Key_Up, 0, 1}, Step{Qt::Key_Right, 1, 0},
                          Step{Qt::Key_PageUp, 1, 10}, Step{Qt::Key_Down, 1, 9},
                          Step{Qt::Key_Right, 2, 0}, Step{Qt::Key_Left, 1, 9},
                          Step{Qt::Key_Left, 0, 1}, Step{Qt::Key_Left, 0, 1},
                          Step{Qt::Key_PageDown, 0, -9}}) {
        QTest::keyClick(eq.canvas(), s.key);
        EXPECT_EQ(eq.selected_band(), s.band);
        EXPECT_DOUBLE_EQ(eq.gains()[s.band], s.db) << s.key;
    }
    EXPECT_EQ(*eq.get_gains(), (EqGains{-9, 9, 0, 0, 0, 0}));
    EXPECT_EQ(eq._preset_var(), "");
    for (int i = 0; i < 12; ++i) QTest::keyClick(eq.canvas(), Qt::Key_PageUp);
    EXPECT_DOUBLE_EQ(eq.gains()[0], 100) << "held at the top of the range";
    EXPECT_EQ(eq.value_label()->text(), "60Hz: 100.0 dB");

    eq.enabled_box()->setChecked(false);
    QTest::keyClick(eq.canvas(), Qt::Key_Down);
    EXPECT_DOUBLE_EQ(eq.gains()[0], 100);
}

TEST_F(EqEditor, PresetsReplaceAllGainsAndFlatRestoresTheMenuAfterADrag) {
    for (const EqPreset& preset : EQ_PRESETS) {
        const QString name = QString::fromUtf8(preset.name.data(), preset.name.size());
        choose(name);
        EXPECT_EQ(eq._preset_var(), name);
        EXPECT_EQ(*eq.get_gains(), preset.gains);
    }
    drag(band_point(3), QPoint(band_point(3).x(), 30));
    EXPECT_EQ(eq._preset_var(), "");
    choose("Flat");
    EXPECT_EQ(eq._preset_var(), "Flat");
    EXPECT_EQ(*eq.get_gains(), EqGains{});
    // Choosing the shown preset again applies it again.
    drag(band_point(0), QPoint(band_point(0).x(), 30));
    eq.preset_menu()->setCurrentIndex(0);  // as if the menu still showed it
    emit eq.preset_menu()->activated(0);
    EXPECT_EQ(*eq.get_gains(), EqGains{});
}

// A value shown for one band is stale once a preset has moved every band: the readout clears.
TEST_F(EqEditor, APresetClearsTheShownValue) {
    eq.canvas()->setFocus();
    QTest::keyClick(eq.canvas(), Qt::Key_Up);
    ASSERT_EQ(eq.value_label()->text(), "60Hz: 1.0 dB");
    choose("Bass Boost");
    EXPECT_DOUBLE_EQ(eq.gains()[0], 6);
    EXPECT_TRUE(eq.value_label()->text().isEmpty()) << eq.value_label()->text().toStdString();
}

TEST_F(EqEditor, SwitchedOffReportsNoGainsIgnoresPressesAndTurnsGrey) {
    choose("Bass Boost");
    const QPoint inside_area(60, 125);
    EXPECT_EQ(pixel(inside_area.x(), inside_area.y()), QColor("#2a6e3f"));

    eq.enabled_box()->click();
    EXPECT_FALSE(eq.enabled());
    EXPECT_FALSE(eq.get_gains().has_value());
    EXPECT_EQ(pixel(inside_area.x(), inside_area.y()), QColor("#333"));
    int ovals = 0;
    for (const EqCanvasItem& item : eq.items()) {
        if (item.kind == EqCanvasItem::Kind::Oval) {
            EXPECT_EQ(item.color, QColor("#666"));
            ++ovals;
        }
        if (item.kind == EqCanvasItem::Kind::Curve) {
            EXPECT_EQ(item.color, QColor("#555"));
        }
    }
    EXPECT_EQ(ovals, 6);

    drag(band_point(0), QPoint(band_point(0).x(), 130));
    EXPECT_FALSE(eq._drag_idx().has_value());
    EXPECT_EQ(eq.gains()[0], 6);

    choose("Treble Boost");  // takes effect once switched on again
    EXPECT_FALSE(eq.get_gains().has_value());
    eq.enabled_box()->click();
    EXPECT_EQ(*eq.get_gains(), (EqGains{0, 0, 0, 2, 4, 6}));
    EXPECT_EQ(pixel(inside_area.x(), inside_area.y()), QColor("#2a6e3f"));
}

TEST_F(EqEditor, DrawsTwentyThreeItemsWithLabelsAndASmoothedCurve) {
    // Band 1 up to +100 dB, band 2 down to -100 dB.
    drag(band_point(1), QPoint(band_point(1).x(), 0));
    drag(band_point(2), QPoint(band_point(2).x(), 159));
    ASSERT_EQ(eq.gains()[1], 100);
    ASSERT_EQ(eq.gains()[2], -100);

    const auto& items = eq.items();
    ASSERT_EQ(items.size(), 23u);
    QStringList texts;
    for (const EqCanvasItem& item : items)
        if (item.kind == EqCanvasItem::Kind::Text) texts << item.text;
    EXPECT_EQ(texts,
              QStringList({"+100dB", "-100dB", "60Hz", "150Hz", "400Hz", "1KHz", "2KHz", "15KHz"}));
    EXPECT_EQ(items[0].kind, EqCanvasItem::Kind::Line);  // zero line first, dashed
    EXPECT_EQ(items[0].points[0].y(), 75);
    EXPECT_EQ(items[0].points[1].x(), 300);
    EXPECT_EQ(items[0].dash, (std::vector<qreal>{2, 4}));

    // The curve passes through the middle of the segment between bands 1 and 2 ...
    const QImage image = eq.canvas()->grab().toImage();
    const int mid_x = static_cast<int>(std::round((eq._band_x(1) + eq._band_x(2)) / 2));
    bool curve_at_mid = false;
    for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            const QColor c = image.pixelColor(mid_x + dx, 75 + dy);
            curve_at_mid |= c.green() > 190 && c.red() < 120;
        }
    EXPECT_TRUE(curve_at_mid);
    // ... but not through the point of band 1 itself: above that dot lies plain background.
    const int x1 = static_cast<int>(std::round(eq._band_x(1)));
    EXPECT_EQ(image.pixelColor(x1, 20 - 6 - 3), QColor("#1e1e2e"));
    // The dot of band 2 is white at its centre.
    EXPECT_EQ(image.pixelColor(static_cast<int>(std::round(eq._band_x(2))), 130),
              QColor("#ffffff"));
}

TEST_F(EqEditor, TinyCanvasDrawsNothingUntilItGrowsAndFlatCanvasIgnoresDrags) {
    eq.canvas()->setFixedSize(8, 160);
    QCoreApplication::processEvents();
    EXPECT_TRUE(eq.items().empty());
    eq.canvas()->setFixedSize(60, 160);
    QCoreApplication::processEvents();
    ASSERT_EQ(eq.items().size(), 23u);
    for (const EqCanvasItem& item : eq.items())
        if (item.kind == EqCanvasItem::Kind::Oval) {
            EXPECT_EQ(item.points[0].x(), 50 - 6);
        }

    eq.canvas()->setFixedSize(320, 50);  // no drawing height left
    QCoreApplication::processEvents();
    QTest::mousePress(eq.canvas(), Qt::LeftButton, {}, QPoint(50, 20));
    ASSERT_EQ(eq._drag_idx(), 0u);
    QTest::mouseMove(eq.canvas(), QPoint(50, 5));
    QTest::mouseRelease(eq.canvas(), Qt::LeftButton, {}, QPoint(50, 5));
    EXPECT_EQ(eq.gains()[0], 0);
    EXPECT_EQ(eq._preset_var(), "Flat");
}

// The setting's snapshot, as the audio callback takes it: the last published state, the switch
// and the gains together; get_gains gives the same state as a list, or absent when off.
TEST(EqSettingSnapshot, GivesTheLastPublishedStateAndGetGainsAgrees) {
    EqSetting setting;
    EXPECT_TRUE(setting.snapshot().enabled);
    EXPECT_EQ(setting.snapshot().gains, (std::array<double, 6>{}));
    EXPECT_EQ(setting.snapshot().in_force().size(), 6u);
    struct Case {
        bool enabled;
        std::array<double, 6> gains;
    };
    // More states than the ring has slots, so every slot is written again.
    const Case cases[] = {{true, {6, 4, 0, 0, 0, 0}},    {false, {6, 4, 0, 0, 0, 0}},
                          {false, {-6, -4, 0, 0, 0, 0}}, {true, {-6, -4, 0, 0, 0, 0}},
                          {true, {0, 0, 0, 0, 0, 0}},    {true, {100, -100, 0.1, -0.1, 45.5, 1}},
                          {false, {0, 0, 0, 0, 0, 0}},   {true, {4, 2, 0, -2, 0, 4}},
                          {true, {-2, 0, 2, 4, 2, 0}}};
    for (const Case& c : cases) {
        setting.set(c.enabled, c.gains);
        const EqSnapshot snap = setting.snapshot();
        EXPECT_EQ(snap.enabled, c.enabled);
        EXPECT_EQ(snap.gains, c.gains);
        EXPECT_EQ(snap.in_force().size(), c.enabled ? 6u : 0u);
        const std::optional<EqGains> gains = setting.get_gains();
        ASSERT_EQ(gains.has_value(), c.enabled);
        if (gains) {
            EXPECT_EQ(*gains, c.gains);
        }
    }
}

// A writer publishing as fast as it can, readers copying all the while: every copy is one
// published state (all seven values derived from one counter), and a reader never goes back.
TEST(EqSettingSnapshot, ReadersNeverSeeAMixOfTwoStates) {
    EqSetting setting;
    setting.set(false, {0, 0.5, 1, 1.5, 2, 2.5});
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::atomic<int> torn{0}, backwards{0};
    auto reader = [&] {
        double last = 0;
        while (!done) {
            const EqSnapshot s = setting.snapshot();
            const double k = s.gains[0];
            bool whole = s.enabled == (static_cast<long>(k) % 3 != 0);
            for (std::size_t i = 0; i < 6; ++i) whole = whole && s.gains[i] == k + 0.5 * i;
            if (!whole) ++torn;
            if (k < last) ++backwards;
            last = k;
            ++reads;
        }
    };
    std::thread r1(reader), r2(reader);
    for (long k = 1; k <= 1000000; ++k) {
        const double v = static_cast<double>(k);
        setting.set(k % 3 != 0, {v, v + 0.5, v + 1, v + 1.5, v + 2, v + 2.5});
    }
    while (reads < 1000) std::this_thread::yield();
    done = true;
    r1.join();
    r2.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
}

TEST_F(EqEditor, AnotherThreadAlwaysReadsOneWholeState) {
    // The UI thread flips between two presets and drags the top band in between; a reader on
    // another thread must never see the low bands of one preset mixed with the other's.
    choose("Bass Boost");
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0};
    std::thread reader([&] {
        const std::vector<double> boost{6, 4, 0, 0, 0}, cut{-6, -4, 0, 0, 0};
        while (!done.load()) {
            const auto g = eq.get_gains();
            if (!g || g->size() != 6) {
                ++torn;
                continue;
            }
            const std::vector<double> low(g->begin(), g->begin() + 5);
            if (low != boost && low != cut) ++torn;
            ++reads;
        }
    });
    for (int k = 0; k < 200; ++k) {
        choose(k % 2 ? "Bass Boost" : "Bass Cut");
        drag(band_point(5), QPoint(300, 20 + k % 100));
    }
    while (reads.load() < 1000) std::this_thread::yield();
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_NE(eq.gains()[5], 0);
}

}  // namespace
}  // namespace dovrel
