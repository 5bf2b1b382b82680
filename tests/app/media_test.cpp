// Seeing the work and keeping it, on real widgets (offscreen): the waveform's sample/pixel
// mappings and peaks, the progress bar of a render and of a batch song, the playhead following
// the audio callback, and MP3 files (real `lame` output with real tags) opened by Browse.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "playback/audio_output.hpp"
#include "app/waveform_view.hpp"
#include "output/export.hpp"
#include "output/song_files.hpp"
#include "output/song_export.hpp"
#include "output/tags.hpp"
#include "playback_support.hpp"
#include "synth/mix.hpp"
#include "../support/id3_craft.hpp"

namespace dovrel {
namespace {

using namespace dovrel::testing;
namespace fs = std::filesystem;

// ---- mappings and peaks -------------------------------------------------------------------

TEST(WaveformMapping, EverySampleMapsToTheColumnWhoseRangeHoldsIt) {
    // The pairs cover widths that divide the sample count and widths that don't, one sample per
    // column (4096 over 4096), and more columns than samples (5 over 10, 1 over 3), where some
    // columns have no sample of their own.
    const struct {
        std::size_t samples;
        int width;
    } cases[] = {{10, 4}, {3, 2}, {1000, 7}, {4096, 4096}, {44100 * 3, 613}, {5, 10}, {1, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.samples) + " samples over " + std::to_string(c.width));
        // The two outer edges pin the whole split: column 0 begins at the first sample, and the
        // edge after the last column is the sample count, so the columns leave nothing out at
        // either end.
        EXPECT_EQ(column_begin(0, c.samples, c.width), 0u);
        EXPECT_EQ(column_begin(c.width, c.samples, c.width), c.samples);
        int previous = 0;
        for (std::size_t s = 0; s < c.samples; ++s) {
            const int x = sample_to_x(s, c.samples, c.width);
            ASSERT_GE(x, previous) << "sample " << s;
            ASSERT_LT(x, c.width);
            ASSERT_LE(column_begin(x, c.samples, c.width), s) << "sample " << s;
            // With fewer samples than columns some neighbouring columns begin at the same sample,
            // so their ranges are empty and a strict upper bound could not hold. It is asked only
            // where there is at least one sample per column.
            if (c.samples >= static_cast<std::size_t>(c.width)) {
                ASSERT_LT(s, column_begin(x + 1, c.samples, c.width)) << "sample " << s;
            }
            previous = x;
        }
        // The last sample must reach the last column, or the playhead would stop short of the
        // right edge. A position past the end stays in that column instead of leaving the widget.
        EXPECT_EQ(sample_to_x(c.samples - 1, c.samples, c.width), c.width - 1);
        EXPECT_EQ(sample_to_x(c.samples + 5000, c.samples, c.width), c.width - 1);
    }
    // An empty mix and a view of zero width both give column 0, so a caller needs no check of its
    // own before it asks.
    EXPECT_EQ(sample_to_x(5, 0, 100), 0);
    EXPECT_EQ(sample_to_x(5, 100, 0), 0);
}

TEST(WaveformMapping, LevelsMapOntoTheHeight) {
    // The finite rows follow y = (1 - level) / 2 * (height - 1) with the level held to -1..1: 0.5
    // in 73 rows gives 0.25 * 72 = 18, and 2.0 lands on row 0 like 1.0. NaN goes to the middle
    // row, the same as silence.
    const struct {
        float level;
        int height, y;
    } cases[] = {
        {1.0f, 73, 0},  {-1.0f, 73, 72},
        {0.0f, 73, 36}, {0.5f, 73, 18},
        {2.0f, 73, 0},  {-7.0f, 73, 72},
        {0.0f, 72, 36},  // 35.5 goes to the even neighbour
        {0.0f, 1, 0},   {std::numeric_limits<float>::quiet_NaN(), 73, 36},
    };
    for (const auto& c : cases)
        EXPECT_EQ(level_to_y(c.level, c.height), c.y) << c.level << " in " << c.height;
}

TEST(WaveformMapping, ColumnPeaksAreTheExtremesUnderEachColumn) {
    // Three columns of four samples.
    const std::vector<float> twelve = {0.1f, -0.2f, 0.3f, 0.0f,  0.5f,   0.4f,
                                       0.6f, 0.45f, -1,   -0.5f, -0.25f, -0.75f};
    // The second column has only positive samples and the third only negative ones. Their expected
    // peaks, 0.4 to 0.6 and -1 to -0.25, show that the extremes come from the samples themselves
    // and are not stretched to include zero.
    EXPECT_EQ(column_peaks(twelve, 3),
              (std::vector<ColumnPeak>{{-0.2f, 0.3f}, {0.4f, 0.6f}, {-1.0f, -0.25f}}));
    // Fewer samples than columns: an empty column shows the sample at its start.
    EXPECT_EQ(column_peaks(std::vector<float>{0.25f, -0.5f}, 5),
              (std::vector<ColumnPeak>{
                  {0.25f, 0.25f}, {0.25f, 0.25f}, {0.25f, 0.25f}, {-0.5f, -0.5f}, {-0.5f, -0.5f}}));
    // No samples or no width gives an empty list, not a list of zero peaks.
    EXPECT_TRUE(column_peaks({}, 10).empty());
    EXPECT_TRUE(column_peaks(twelve, 0).empty());

    // Against a plain scan of each column's range, on noise.
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // 10007 samples do not divide evenly over 613 columns: 16 * 613 = 9808 leaves 199 over, so the
    // columns cannot all have the same size and a wrong edge would show up as a wrong peak.
    std::vector<float> noise(10007);
    for (float& v : noise) v = u(gen);
    const std::vector<ColumnPeak> peaks = column_peaks(noise, 613);
    ASSERT_EQ(peaks.size(), 613u);
    for (int c = 0; c < 613; ++c) {
        // Both start values lie outside the noise's range of -1 to 1, so the first sample of the
        // column replaces them both.
        float lo = 2, hi = -2;
        for (std::size_t i = column_begin(c, noise.size(), 613);
             i < column_begin(c + 1, noise.size(), 613); ++i)
            lo = std::min(lo, noise[i]), hi = std::max(hi, noise[i]);
        ASSERT_EQ(peaks[static_cast<std::size_t>(c)], (ColumnPeak{lo, hi})) << "column " << c;
    }
}

// ---- the waveform view --------------------------------------------------------------------

std::shared_ptr<const Mix> ramp_mix(std::size_t n) {
    auto mix = std::make_shared<Mix>();
    mix->samples.resize(n);
    // A sine of amplitude 0.9 that repeats about every 628 samples (2 * pi / 0.01). It never
    // reaches full scale, and its peaks differ with the column width.
    for (std::size_t i = 0; i < n; ++i)
        mix->samples[i] = static_cast<float>(0.9 * std::sin(static_cast<double>(i) * 0.01));
    return mix;
}

TEST(WaveformViewWidget, PeaksAreComputedWhenTheMixOrWidthChangesNotWhenPainting) {
    WaveformView view;
    view.resize(300, 72);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // The count is read only after the window is exposed, so passes caused by the first resize and
    // show stay out of the comparison.
    const int before = view.peak_passes();
    const auto mix = ramp_mix(44100);
    view.set_mix(mix);
    EXPECT_EQ(view.peak_passes(), before + 1);
    EXPECT_EQ(view.peaks(), column_peaks(mix->samples, 300));

    // repaint() paints at once, where update() would merge several requests into one paint, so
    // five paints have really run before the count is checked.
    for (int i = 0; i < 5; ++i) view.repaint();
    view.set_mix(mix);  // the same mix again
    EXPECT_EQ(view.peak_passes(), before + 1);

    // The mix is unchanged here; the new width alone must bring new peaks, one for each of the 200
    // columns. The short wait lets the event loop deliver whatever the resize has queued.
    view.resize(200, 72);
    QTest::qWait(20);
    EXPECT_EQ(view.peaks(), column_peaks(mix->samples, 200));
    view.set_mix(nullptr);
    EXPECT_TRUE(view.peaks().empty());
}

TEST(WaveformViewWidget, DrawsTheWaveAndThePlayheadWhereTheMappingsSay) {
    WaveformView view;
    // The odd height puts level 0 exactly on row 36, with as many rows above it as below.
    view.resize(240, 73);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // Silence, then a loud stretch in the second quarter.
    auto mix = std::make_shared<Mix>();
    mix->samples.assign(24000, 0.0f);
    // At 100 samples per column the loud stretch fills columns 60 to 119. The sign flips with
    // every sample, so each of those columns holds both extremes and is drawn from near the top to
    // near the bottom.
    for (std::size_t i = 6000; i < 12000; ++i) mix->samples[i] = (i % 2) ? 0.95f : -0.95f;
    view.set_mix(mix);
    EXPECT_EQ(view.playhead_x(), std::nullopt);

    view.set_playhead(std::size_t{18000});
    ASSERT_EQ(view.playhead_x(), std::optional<int>(sample_to_x(18000, 24000, 240)));
    const QImage image = view.grab().toImage();
    // Sample 9000 is column 90, in the loud stretch, and sample 3000 is column 30, in the silence.
    // Both are probed at level 0.8, about row 7: inside a wave of 0.95 but far from the middle
    // row, where silence may leave a line.
    const int loud_x = sample_to_x(9000, 24000, 240), quiet_x = sample_to_x(3000, 24000, 240);
    const QColor background("#1e1e2e");
    EXPECT_NE(image.pixelColor(loud_x, level_to_y(0.8f, 73)), background) << "the loud part";
    EXPECT_EQ(image.pixelColor(quiet_x, level_to_y(0.8f, 73)), background) << "the silence";
    // Column 180 lies in the silence after the loud stretch, so a coloured pixel near the top of
    // it can come only from the playhead.
    EXPECT_EQ(image.pixelColor(*view.playhead_x(), 5), QColor("#f38ba8")) << "the playhead";

    view.set_playhead(std::nullopt);
    EXPECT_EQ(view.playhead_x(), std::nullopt);
}

// ---- the window -----------------------------------------------------------------------------

// A score of about two hundred events that renders in a moment.
const std::string BUSY_SCORE =
    "BPM 160\nTRACK lead {\n[C5:s E5:s G5:s B5:s] x30\n}\nTRACK Beat {\n[K:s S:s] x40\n}\n";

// Runs the real window with its file dialog replaced and its progress bar recorded. A test sets
// the file through browse(), and the recorded values are judged once the render is over.
class MediaWindow : public RealWindowTest {
  protected:
    QString next_file;
    // Every value the bar takes, with whether it was shown at that moment.
    std::vector<std::pair<int, bool>> bar_values;

    void SetUp() override {
        // Browse gets its answer from next_file when it is clicked, so no modal dialog opens to
        // block the test.
        app->ask_open_file = [this] { return next_file; };
        // Visibility is read inside the signal, at the moment of the change; read afterwards, it
        // would only say that the bar is hidden. The bar is also the context object, so the
        // connection ends with it.
        QObject::connect(app->controls().progress_bar(), &QProgressBar::valueChanged, app->controls().progress_bar(),
                         [this](int v) { bar_values.emplace_back(v, app->controls().progress_bar()->isVisible()); });
    }
    void TearDown() override {
        // These copies keep the thread objects alive while the waits below poll them, even if the
        // window lets go of its own. Either may be null when a test started no such work.
        std::shared_ptr<BackgroundThread> worker = app->worker_thread();
        std::shared_ptr<BackgroundThread> batch = app->_batch_thread;
        // The stop flag goes up before the wait, so that a batch still running after a failed test
        // can come to its end.
        app->shared->_batch_stop.store(true);
        if (worker) {
            EXPECT_TRUE(wait_until([&] { return !worker->alive(); }));
        }
        if (batch) {
            EXPECT_TRUE(wait_until([&] { return !batch->alive(); }));
        }
    }
    void browse(const fs::path& file) {
        next_file = QString::fromStdString(file.string());
        QTest::mouseClick(app->input_row().browse_button(), Qt::LeftButton);
    }
    // The bar rose while shown, reached 100, and was hidden and reset at the end.
    void expect_bar_ran_and_ended() {
        // Zeros and values taken while hidden are left out, so the reset at the end does not count
        // as a step back. bar_values is not cleared between renders: a second render in the same
        // test would start below 100 and fail the rising check.
        std::vector<int> shown;
        for (const auto& [v, visible] : bar_values) {
            if (visible && v > 0) shown.push_back(v);
        }
        ASSERT_FALSE(shown.empty()) << "the bar never moved while shown";
        for (std::size_t i = 1; i < shown.size(); ++i) {
            EXPECT_GT(shown[i], shown[i - 1]);
        }
        EXPECT_EQ(shown.back(), 100);
        EXPECT_GE(shown.size(), 10u) << "updates along the way, not only the end";
        // The signal comes only when the value changes, so a last entry of 0 while not visible
        // means that the bar was hidden first and reset afterwards. In the other order the entry
        // would read 0 while shown.
        EXPECT_EQ(bar_values.back(), std::make_pair(0, false));
        EXPECT_FALSE(app->controls().progress_bar()->isVisible());
    }
    fs::path tagged_mp3(const std::string& name, const std::string& score) {
        const fs::path mp3 = home.path() / name;
        // Dovrel writes no song under a score's name: a song disguised as one is renamed.
        const bool disguised = mp3.extension() == ".dovrel";
        const fs::path made = disguised ? fs::path(mp3).replace_extension(".mp3") : mp3;
        // The sound is always that of BUSY_SCORE; `score` goes only into the tags. A test may
        // therefore pass any text without paying for its render.
        const Mix mix = synthesize_mix(std::nullopt, false, std::string(BUSY_SCORE));
        // The extension chooses the format; without a score, a plain MP3.
        if (score.empty())
            encode_mp3(MixToEncode{mix.samples, {}}, mix.output_rate, made, std::nullopt).commit();
        else
            save_song_as(mix.samples, mix.output_rate, made, SongText{"a title", score},
                         SongOptions{});
        if (disguised) fs::rename(made, mp3);
        return mp3;
    }
};

TEST_F(MediaWindow, ProgressBarRunsDuringSynthesizeAndHidesAfterItAndTheWaveShowsTheMix) {
    EXPECT_FALSE(app->controls().progress_bar()->isVisible()) << "hidden while nothing renders";
    app->set_editor_text(QString::fromStdString(BUSY_SCORE));
    QTest::mouseClick(app->btn, Qt::LeftButton);
    // The status is checked straight after the click, before any waiting, so it has to be set
    // while the click is handled and not by the worker later.
    EXPECT_EQ(win.status(), "Synthesizing...");
    ASSERT_TRUE(wait_until([&] { return win.status().startsWith("Done!"); }));
    expect_bar_ran_and_ended();
    EXPECT_EQ(win.status(), HAS_SD() ? "Done! (real-time EQ)" : "Done!");
    ASSERT_TRUE(app->_raw_audio());
    // This compares pointers: the view must show the very mix that is kept, not an equal copy of
    // it.
    EXPECT_EQ(app->playback_view().waveform()->mix(), app->_raw_audio());
    EXPECT_EQ(app->playback_view().waveform()->peaks().size(), static_cast<std::size_t>(app->playback_view().waveform()->width()));

    // The preview file carries the score it was rendered from.
    const auto exported = app->temp_mp3();
    ASSERT_TRUE(exported);
    const SongTags tags = read_song_tags(exported->path);
    EXPECT_EQ(tags.title, "Untitled");
    EXPECT_EQ(tags.encoding_software, "Dovrel");
    // Text taken from the editor is carried trimmed, so the final newline of BUSY_SCORE is gone. A
    // score read from a file or made by a batch is carried whole, as the tests further down
    // expect.
    EXPECT_EQ(tags.score, std::optional<std::string>(
                              QString::fromStdString(BUSY_SCORE).trimmed().toStdString()));
}

TEST_F(MediaWindow, ProgressBarIsHiddenWhenTheRenderFails) {
    // The tempo of 0 makes the render fail, which takes the path that ends in an error instead of
    // a finished mix.
    app->set_editor_text("BPM 0\nTRACK a { C4:q }\n");
    QTest::mouseClick(app->btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return win.status() == "Error"; }));
    EXPECT_EQ(errors.size(), 1u);
    // A failed render has to put the bar away as well, hidden and back at 0, or it would stay on
    // screen with nothing running.
    EXPECT_FALSE(app->controls().progress_bar()->isVisible());
    EXPECT_EQ(app->controls().progress_bar()->value(), 0);
}

TEST_F(MediaWindow, BatchSongShowsProgressAndCarriesItsScore) {
    // One song of a short score: stop is pressed once its render has begun.
    app->shared->_batch_probe = [this](AppShared::BatchStage stage, int, std::string& text) {
        // `text` is a reference, so writing to it replaces the composed score with the short one,
        // and that is the score found in the song's tags at the end.
        if (stage == AppShared::BatchStage::Composed) text = BUSY_SCORE;
        // Stop raised at this stage ends the batch after the current song, not in the middle of
        // it: the bar still reaches 100 and lofi_001.mp3 is written with its tags.
        if (stage == AppShared::BatchStage::Rendering) app->shared->_batch_stop.store(true);
    };
    QTest::mouseClick(app->_gen_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return win.status().startsWith("Batch complete"); }));
    expect_bar_ran_and_ended();
    const fs::path out = app->shared->_batch_output_dir;
    const SongTags tags = read_song_tags(out / "lofi_001.mp3");
    EXPECT_EQ(tags.title, "lofi_001");
    EXPECT_EQ(tags.score, std::optional<std::string>(BUSY_SCORE));
    EXPECT_EQ(app->playback_view().waveform()->mix(), app->_raw_audio());
}

TEST_F(MediaWindow, BrowseOfATaggedSongLoadsTheScoreItCarries) {
    // The text mixes characters outside ASCII with one CRLF among plain newlines, so a wrong
    // encoding or an unconverted line end would show in the editor.
    const std::string score = "# Gr\u00fc\u00dfe \u266a\r\nBPM 100\nTRACK pad {\nC3,E3,G3:w\n}\n";
    struct Case {
        const char* name;
    } cases[] = {{"tune.mp3"},  {"disguised.dovrel"},  // the content decides, not the name
                 {"tune.flac"}, {"tune.ogg"},
                 {"tune.wav"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path mp3 = tagged_mp3(c.name, score);
        // A path left from an earlier file must be dropped by Browse; starting from an empty one,
        // the check for nullopt below would prove nothing.
        app->input_path = home.path() / "earlier.dovrel";
        browse(mp3);
        EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
        // Line ends as Browse gives them for any score.
        EXPECT_EQ(app->pre->toPlainText().toStdString(),
                  "# Gr\u00fc\u00dfe \u266a\nBPM 100\nTRACK pad {\nC3,E3,G3:w\n}\n");
        EXPECT_EQ(app->lbl->text(), c.name);
        EXPECT_EQ(app->input_path, std::nullopt) << "the MP3 is no score file to read again";
        EXPECT_EQ(app->score_file(), std::nullopt) << "Save must not write text into the MP3";
        EXPECT_EQ(app->song_title(), fs::path(c.name).stem().string());
    }

    // An emptied editor has nothing to render: the MP3 is never read as score text.
    app->set_editor_text("");
    // Browse has left input_path empty, so with no text in the editor there is neither text nor a
    // file to render from.
    QTest::mouseClick(app->btn, Qt::LeftButton);
    EXPECT_EQ(win.status(), "Nothing to synthesize");
}

TEST_F(MediaWindow, BrowseOfAnMp3WithoutAScoreShowsAnError) {
    const fs::path plain = tagged_mp3("plain.mp3", "");
    app->set_editor_text("BPM 90\n");
    // The assignment yields the optional itself, so this one line sets the path and keeps a copy
    // to compare with after the failed Browse.
    const auto before_path = app->input_path = home.path() / "kept.dovrel";
    browse(plain);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(
        errors[0].startsWith("Cannot read file: plain.mp3 is an MP3 file that carries no "
                             "Dovrel score"))
        << errors[0].toStdString();
    EXPECT_EQ(app->pre->toPlainText(), "BPM 90\n") << "the editor keeps its text";
    EXPECT_EQ(app->input_path, before_path);
    EXPECT_EQ(app->lbl->text(), "No file selected");

    // A score file whose name ends in .mp3 is still a score.
    const fs::path text_named_mp3 = home.path() / "notes.mp3";
    // Here the name says MP3 but the content is plain text, the reverse of the disguised song
    // above. It loads without a new error, and its path is kept because it is a real score file.
    write_file(text_named_mp3, "BPM 77\n");
    browse(text_named_mp3);
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(app->pre->toPlainText(), "BPM 77\n");
    EXPECT_EQ(app->input_path, std::optional<fs::path>(text_named_mp3));
}

TEST_F(MediaWindow, BrowseOfAnMp3WhoseScoreCannotBeReadShowsAnErrorAndKeepsTheEditor) {
    // In the first tag the byte C3 opens a two-byte UTF-8 character, and "(" cannot be its second
    // byte, so the text is invalid at that point.
    const struct Case {
        const char* what;
        std::string tag;
        const char* message;
    } cases[] = {
        {"a score that is not valid UTF-8",
         test::id3_tag(4, 0, test::id3_frame(4, "TXXX", 0, test::score_fields("BPM 90\n\xC3(\n"))),
         "holds a score that is not valid UTF-8 text"},
        // A frame of 1 KB that would inflate to 1 GiB: refused before the window waits on it.
        {"a compressed score frame that inflates past its stated size",
         test::id3_tag(3, 0, test::compressed_frame(3, "TXXX", 1000, test::zlib_of_zeros(1024))),
         "inflates past the 1000 bytes it states"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One window serves both cases, so the earlier error is cleared for the count of exactly
        // one to speak of this case alone.
        errors.clear();
        const fs::path mp3 = tagged_mp3("bad.mp3", "");
        // The sound is an ordinary MP3 without a score; only the tag put on it is damaged. The
        // error must therefore come from reading the score, not from an unknown kind of file.
        write_file(mp3, test::with_tag(read_file(mp3), c.tag));
        app->set_editor_text("BPM 90\n");
        const auto before_path = app->input_path = home.path() / "kept.dovrel";
        browse(mp3);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].startsWith("Cannot read file: ")) << errors[0].toStdString();
        EXPECT_TRUE(errors[0].contains(QString::fromUtf8(c.message))) << errors[0].toStdString();
        EXPECT_EQ(app->pre->toPlainText(), "BPM 90\n") << "the editor keeps its text";
        EXPECT_EQ(app->input_path, before_path);
        EXPECT_EQ(app->lbl->text(), "No file selected");
    }
}

TEST_F(MediaWindow, SynthesizeAfterBrowseTitlesTheSongAfterTheFile) {
    const fs::path score = home.path() / "my song.dovrel";
    write_file(score, BUSY_SCORE);
    browse(score);
    ASSERT_TRUE(errors.empty());
    app->set_editor_text("");  // the file is read afresh and carried whole
    // With the editor empty and the path set again, the file is the only source left for the
    // score.
    app->input_path = score;
    QTest::mouseClick(app->prev_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return win.status().startsWith("Done!"); }));
    const SongTags tags = read_song_tags(app->temp_mp3()->path);
    EXPECT_EQ(tags.title, "my song");
    // The final newline is still there, unlike in a score taken from the editor: the file's text
    // is carried as it was read.
    EXPECT_EQ(tags.score, std::optional<std::string>(BUSY_SCORE));
}

// The playhead follows what the audio callback publishes, polled by the window's timer, and
// disappears when the stream goes.
TEST_F(MediaWindow, PlayheadFollowsTheAudioCallback) {
    if (!HAS_SD()) GTEST_SKIP() << "built without PortAudio";
    const auto mix = ramp_mix(20 * PLAYBACK_CHUNK);
    AppShared& s = *app->shared;
    // The mix is put straight into the shared state, since only its length and identity matter
    // here and a render would add nothing.
    s._raw_audio.store(mix);
    // A stream that is opened but never started: the callback is driven by hand below, from a
    // thread of its own as the audio library would.
    app->_sd_stream = std::make_unique<AudioStream>([](std::span<float>) { return true; }, [] {});
    s.player.prepare(0);
    // No Play click happens in this test, so following is started by hand, after the stream exists
    // and the player stands at 0.
    app->_follow_playhead();
    EXPECT_TRUE(app->playback_view().is_following());
    EXPECT_EQ(app->playback_view().waveform()->mix(), mix);

    auto play_blocks = [&](int n) {
        std::thread audio([&] {
            std::vector<float> block(PLAYBACK_CHUNK);
            for (int k = 0; k < n; ++k)
                DovrelApp::_audio_callback(s, block.data(), block.size(), nullptr, 0);
        });
        // Joining first means that all n blocks are filled when this returns; what the test then
        // waits for is only the window's timer picking up the position.
        audio.join();
    };
    play_blocks(3);  // the third block starts at sample 2 * 4096
    ASSERT_TRUE(wait_until([&] { return app->playback_view().waveform()->playhead() == 2 * PLAYBACK_CHUNK; }));
    EXPECT_EQ(app->playback_view().waveform()->playhead_x(),
              sample_to_x(2 * PLAYBACK_CHUNK, mix->samples.size(), app->playback_view().waveform()->width()));
    // Thirteen blocks have now been played, and the published position is the start of the latest
    // one, 12 * PLAYBACK_CHUNK. The mix has 20, so the end is not reached and cannot clear the
    // playhead.
    play_blocks(10);
    ASSERT_TRUE(wait_until([&] { return app->playback_view().waveform()->playhead() == 12 * PLAYBACK_CHUNK; }));

    app->_stop_audio();
    EXPECT_EQ(app->playback_view().waveform()->playhead(), std::nullopt);
    EXPECT_FALSE(app->playback_view().is_following());
}

TEST_F(MediaWindow, PlayheadIsGoneWhenALiveStreamEndsByItself) {
    if (!HAS_SD()) GTEST_SKIP() << "built without PortAudio";
    app->shared->_raw_audio.store(ramp_mix(30 * PLAYBACK_CHUNK));
    // Nothing was rendered in this window, so the button is enabled by hand; a click on a disabled
    // button would do nothing.
    app->p_btn->setEnabled(true);
    QTest::mouseClick(app->p_btn, Qt::LeftButton);
    ASSERT_TRUE(app->_sd_stream);
    EXPECT_TRUE(app->playback_view().is_following());
    // The test never calls _stop_audio here: the stream has to go away because the mix has run
    // out, and the view has to be told of it.
    ASSERT_TRUE(wait_until([&] { return !app->_sd_stream; }));
    EXPECT_EQ(app->playback_view().waveform()->playhead(), std::nullopt);
    EXPECT_FALSE(app->playback_view().is_following());
    // The device's last block lies in the last hop.
    EXPECT_GE(app->shared->player.playhead(), 29 * PLAYBACK_CHUNK);
    // The playhead is the start of a block, so it stays below the mix's length of 30 hops even
    // after the last one. A range is checked because the device need not ask for blocks of exactly
    // one hop.
    EXPECT_LT(app->shared->player.playhead(), 30 * PLAYBACK_CHUNK);
}

}  // namespace
}  // namespace dovrel
