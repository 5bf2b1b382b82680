// The window on a machine without an audio device, a program of its own: ALSA is given a
// default device that does not exist before anything asks for one, so live playback is not
// available and Play hands the song to the system player. What the player answers reaches the
// status line, after the reason it was used: the missing device first, then the program.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/dovrel_app.hpp"
#include "playback_support.hpp"

namespace dovrel {
namespace {

namespace fs = std::filesystem;
using namespace dovrel::testing;

const std::string SCORE = "BPM 160\nTRACK lead {\n[C5:s E5:s G5:s B5:s] x8\n}\n";

// What the status says first: why the song goes to the system player.
QString reason() {
    return live_playback_expected(true) ? QStringLiteral("No audio device was found")
                                        : QStringLiteral("Live playback is not part of this build");
}

TEST(NoAudioDevice, LivePlaybackIsNotAvailable) {
    EXPECT_FALSE(HAS_SD());
}

class NoDeviceWindow : public RealWindowTest {
  protected:
    TempDir bin;
    ScopedEnv tmp_env{"TMPDIR", home.path().string()};

    void SetUp() override {
        synthesize(SCORE);
        ASSERT_EQ(win.status(), "Done!");
    }
    void TearDown() override {
        app->_stop_audio();
        wait_for_worker();
        EXPECT_TRUE(errors.empty());
    }
    // A stand-in system player first on the search path, running `body`.
    void install_player(const std::string& body) {
        const fs::path script = bin.path() / "xdg-open";
        write_file(script, "#!/bin/sh\n" + body);
        fs::permissions(script, fs::perms::owner_all);
    }
};

// Each way the system player can go, and what the status line says of it.
TEST_F(NoDeviceWindow, PlaySaysWhyTheSystemPlayerIsUsedAndWhatItAnswered) {
    struct Case {
        const char* what;
        const char* player;  // the stand-in's script; null: no player on the search path
        bool edited;         // Live on and the editor changed since the render
        QString status;      // the status once the player has ended (or started, if it runs)
    };
    const fs::path song = app->temp_mp3()->path;
    const QString name = QString::fromStdString(song.filename().string());
    const QString failed = reason() + ", and the system player could not play the song: ";
    const Case cases[] = {
        {"the player cannot open the file", "echo \"xdg-open: no method available for "
                                            "opening '$1'\" >&2\nexit 3\n",
         false,
         failed + "xdg-open ended with exit status 3: xdg-open: no method available for "
                  "opening '" + QString::fromStdString(song.string()) + "'"},
        {"the player is missing", nullptr, false,
         failed + "Cannot start xdg-open: No such file or directory"},
        {"the player plays", "exec sleep 30\n", false,
         reason() + ": playing " + name + " in the system player"},
        {"the player plays and ends well", "exit 0\n", false,
         reason() + ": playing " + name + " in the system player"},
        {"the player plays what was last rendered", "exec sleep 30\n", true,
         reason() + ": playing " + name +
             " in the system player, as last rendered, without the edits since"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        app->_stop_audio();
        app->set_status("Ready");
        app->controls().live_box()->setChecked(c.edited);
        app->pre->setPlainText(QString::fromStdString(c.edited ? SCORE + "# edited\n" : SCORE));
        if (c.player) install_player(c.player);
        // Without a player, nothing of that name anywhere on the search path.
        ScopedEnv path_env{"PATH", c.player ? bin.path().string() + ":/usr/bin:/bin"
                                            : (home.path() / "nowhere").string()};
        QTest::mouseClick(app->p_btn, Qt::LeftButton);
        if (c.player) {
            ASSERT_TRUE(app->player_process);
            if (std::string(c.player).find("sleep") == std::string::npos) {
                ASSERT_TRUE(wait_until([&] { return app->player_process->reaped(); }));
                // The window's poll sees the end at its next tick.
                ASSERT_TRUE(wait_until([&] { return win.status() == c.status; }))
                    << win.status().toStdString();
            }
        }
        EXPECT_EQ(win.status(), c.status);
        const qsizetype device = win.status().indexOf(reason());
        const qsizetype program = win.status().indexOf("xdg-open");
        EXPECT_EQ(device, 0);
        if (program >= 0) {
            EXPECT_GT(program, device) << "the device first, then the program";
        }
        EXPECT_EQ(app->p_btn->text(), "Play Audio");
        EXPECT_TRUE(app->p_btn->isEnabled());
    }
}

}  // namespace
}  // namespace dovrel

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    // Before anything asks for an audio device: a default that names a card this machine does
    // not have, so that no output device is found (an empty configuration would make PortAudio
    // abort).
    const fs::path conf =
        fs::temp_directory_path() / ("dovrel-no-device-" + std::to_string(getpid()) + ".conf");
    dovrel::testing::write_file(conf, "pcm.!default { type hw card 97 }\n"
                                      "ctl.!default { type hw card 97 }\n");
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen"
                                                                     : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::error_code ignored;
    fs::remove(conf, ignored);
    return result;
}
