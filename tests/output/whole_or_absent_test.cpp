// Every output is whole or absent: pending files, the checked encode and the move into place,
// on real folders with the real encoder and stand-in encoders that fail in every way seen.
// Each case asserts the destination's bytes afterwards and that the folder holds nothing else.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utime.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>

#include "common/cleanup.hpp"
#include "common/error.hpp"
#include "output/encoder.hpp"
#include "output/export.hpp"
#include "output/pending_file.hpp"
#include "output/tags.hpp"
#include "process_util.hpp"

namespace dovrel {
namespace {
using namespace dovrel::test;

// Planted at a destination before a case runs and compared byte for byte afterwards, which tells a
// file left alone from one that was replaced, cut short or emptied.
const std::string EARLIER = "the user's earlier song";

// A 440 Hz sine at 44100 samples a second. The peak of 12000 stays well inside the 16-bit range,
// so the cast cannot overflow. The count matters to callers: the encode test expects exactly n
// samples back from the decoder.
std::vector<std::int16_t> tone(std::size_t n) {
    std::vector<std::int16_t> pcm(n);
    for (std::size_t i = 0; i < n; ++i)
        pcm[i] = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 440 * i / 44100.0));
    return pcm;
}

// --- Pending files -----------------------------------------------------------------------------

TEST(PendingFile, IsHiddenBesideTheDestinationUntilCommittedAndGoneWhenDropped) {
    TempDir dir;
    const fs::path dest = dir / "song.wav";
    {
        // The inner scope ends without a commit, so the destructor has to remove the hidden file
        // before the emptiness check that follows.
        PendingFile file(dest);
        file.write("half");
        EXPECT_EQ(file.path().parent_path(), dir.path());
        EXPECT_TRUE(is_pending_file_name(file.path().filename().string()));
        EXPECT_EQ(file.path().filename().string().front(), '.');
        EXPECT_EQ(folder_names(dir.path()),
                  std::vector<std::string>{file.path().filename().string()});
        EXPECT_FALSE(fs::exists(dest));
    }
    EXPECT_TRUE(fs::is_empty(dir.path())) << "a dropped pending file is removed";

    PendingFile file(dest);
    file.write("first ");
    // Replaces what was written so far instead of appending: a result of "first whole" would mean
    // the earlier bytes survived.
    file.replace_contents("whole");
    EXPECT_EQ(file.read_contents(), "whole");
    file.commit();
    EXPECT_EQ(read_file(dest), "whole");
    // The object is still alive here, so a single entry shows that the commit moved the pending
    // file and left no hidden copy for the destructor to clear.
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"song.wav"});
}

// What sits at the destination before the move: the replacing commit puts a regular file there
// (a link is replaced, never followed); the no-replace commit leaves every existing entry alone.
TEST(PendingFile, CommitsReplaceOrRefuseWhateverHasTheName) {
    enum class Before { Nothing, File, LinkToFile, DanglingLink };
    // Four starting states times two kinds of commit give eight combinations, each in new folders
    // so that no case sees another's leftovers.
    for (Before before : {Before::Nothing, Before::File, Before::LinkToFile, Before::DanglingLink}) {
        for (bool replace : {true, false}) {
            TempDir dir, elsewhere;
            const fs::path dest = dir / "out.mp3";
            // The link targets live in a second folder, so the listing of the first one counts the
            // destination entry alone.
            const fs::path outside = elsewhere / "target";
            write_file(outside, "outside");
            if (before == Before::File) write_file(dest, EARLIER);
            if (before == Before::LinkToFile) fs::create_symlink(outside, dest);
            // Writing through this link would create "none" in the other folder; its absence is
            // checked after the commit.
            if (before == Before::DanglingLink) fs::create_symlink(elsewhere / "none", dest);
            {
                // The pending file must be destroyed before the folder is listed, because a
                // refused commit leaves the hidden file to the destructor.
                PendingFile file(dest);
                file.write("new");
                if (replace) {
                    file.commit();
                } else {
                    // A taken name is an ordinary answer here, false and no exception. A dangling
                    // link counts as taken too, although fs::exists would report nothing there.
                    EXPECT_EQ(file.commit_if_free(), before == Before::Nothing);
                }
            }
            // True in five of the eight combinations: all four replacing commits, and the
            // no-replace commit onto a free name.
            const bool placed = replace || before == Before::Nothing;
            EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"out.mp3"});
            EXPECT_EQ(read_file(outside), "outside") << "a link's target is never written";
            EXPECT_FALSE(fs::exists(elsewhere / "none"));
            if (placed) {
                // symlink_status looks at the entry itself. Plain status would follow a surviving
                // link to its target and wrongly accept it as a regular file.
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest)));
                EXPECT_EQ(read_file(dest), "new");
            } else if (before == Before::File) {
                EXPECT_EQ(read_file(dest), EARLIER);
            } else {
                EXPECT_TRUE(fs::is_symlink(dest));
            }
        }
    }
}

TEST(PendingFile, ReplacingKeepsTheOldFilesPermissions) {
    TempDir dir;
    const fs::path dest = dir / "private.mp3";
    write_file(dest, EARLIER);
    // Mode 0600. If the commit did not carry it over, the new file would keep whatever mode the
    // pending file was made with, and a private song could become readable by others.
    fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_write);
    PendingFile file(dest);
    file.write("new");
    file.commit();
    // The mask keeps the nine read, write and execute bits and drops set-user-id, set-group-id and
    // sticky, which this test does not care about.
    EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// The pending name does not grow with the destination's, so any name the folder takes works.
TEST(PendingFile, TheLongestNamesAFolderTakesStillWork) {
    TempDir dir;
    // 251 letters plus ".wav" make 255 bytes, the usual limit for one name on Linux file systems.
    // A pending name built by adding to this one would be refused by the system.
    const fs::path dest = dir / (std::string(251, 'n') + ".wav");
    PendingFile file(dest);
    file.write("long");
    file.commit();
    EXPECT_EQ(read_file(dest), "long");
}

TEST(PendingFile, AMissingFolderOrNoNameFailsClearly) {
    TempDir dir;
    // The constructor itself must throw, as nothing is written or committed in these cases.
    // Appending "" to a path ends it in a separator, so the third case has no file name even
    // though "folder" does not exist.
    struct Case {
        fs::path dest;
        const char* message;
    } cases[] = {{dir / "gone" / "song.mp3", "does not exist"},
                 {fs::path(), "No output file"},
                 {dir / "folder" / "", "names a folder"}};
    for (const Case& c : cases) {
        try {
            PendingFile file(c.dest);
            ADD_FAILURE() << c.dest;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Io);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // A refused construction leaves no hidden file and does not create the missing "gone" folder.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Only a regular file, a link or nothing is ever replaced: a named pipe, a socket or a folder in
// the destination's place is refused when the pending file is made, and again when one took
// the destination's place while the file was being written.
TEST(PendingFile, RefusesToReplaceAnythingButARegularFileOrALink) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* message;
        // The type the entry must still have afterwards, so a refusal that damaged or removed it
        // is caught as well.
        fs::file_type stays;
    };
    const Case cases[] = {
        {"named pipe", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
         "it is a named pipe, not a regular file", fs::file_type::fifo},
        {"socket",
         [](const fs::path& p) {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             // snprintf bounds the copy and ends it with a zero. The path has to fit in sun_path
             // for the socket to appear under the name the test looks at.
             std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
             ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
             // bind created the entry in the folder, and closing the descriptor does not remove
             // it, so a socket with no owner stays behind for the test.
             close(fd);
         },
         "it is a socket", fs::file_type::socket},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, "it is a folder",
         fs::file_type::directory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool before_writing : {true, false}) {
            TempDir dir;
            const fs::path dest = dir / "out.wav";
            if (before_writing) c.make(dest);
            try {
                PendingFile file(dest);
                file.write("new");
                // The name was free at construction, so commit has to look again. A plain rename
                // would silently replace a pipe or a socket.
                if (!before_writing) c.make(dest);
                file.commit();
                ADD_FAILURE() << "replaced";
            } catch (const Error& e) {
                EXPECT_EQ(e.kind(), ErrorKind::Io);
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
            EXPECT_EQ(fs::symlink_status(dest).type(), c.stays);
            EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"out.wav"});
        }
    }
}

// The same file by device and inode, whatever names lead to it, is refused as an output.
TEST(PendingFile, AnOutputThatIsTheInputItselfIsRefused) {
    TempDir dir;
    const fs::path score = dir / "s.dovrel";
    write_file(score, "TRACK A { C4:q }\n");
    write_file(dir / "other.mp3", EARLIER);
    fs::create_hard_link(score, dir / "hard.mp3");
    // A relative target is resolved from the link's own folder, so this leads to the score
    // whatever the working directory is.
    fs::create_symlink("s.dovrel", dir / "link.mp3");
    fs::create_symlink("link.mp3", dir / "link-to-link.mp3");
    // The folder must exist for "sub/.." to resolve to the score; the case checks that a different
    // spelling of the path does not hide the same file.
    fs::create_directory(dir / "sub");
    struct Case {
        fs::path output;
        bool refused;
    } cases[] = {{score, true},
                 {dir / "sub" / ".." / "s.dovrel", true},
                 {dir / "hard.mp3", true},
                 {dir / "link.mp3", true},
                 {dir / "link-to-link.mp3", true},
                 {dir / "other.mp3", false},
                 {dir / "new.mp3", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        if (c.refused) {
            try {
                require_not_input(score, c.output);
                ADD_FAILURE() << "not refused";
            } catch (const Error& e) {
                EXPECT_NE(std::string(e.what()).find("is the input file"), std::string::npos)
                    << e.what();
            }
        } else {
            // An existing file with its own inode and a name not yet in use are both acceptable
            // outputs.
            EXPECT_NO_THROW(require_not_input(score, c.output));
        }
    }
    // An input that is not there (yet) has no output to clash with.
    EXPECT_NO_THROW(require_not_input(dir / "none.dovrel", dir / "none.dovrel"));
}

// The window's close sequence: what is still being made is removed, the owner's own clean-up
// afterwards is harmless, and a file already in place is not touched.
TEST(PendingFile, CleanupNowRemovesUnfinishedFilesOnly) {
    TempDir dir;
    PendingFile done(dir / "done.mp3");
    done.write("done");
    done.commit();
    PendingFile unfinished(dir / "unfinished.mp3");
    unfinished.write("half");
    // Both objects are still alive. The committed one must no longer be registered for removal,
    // and the other's destructor later finds its file already gone.
    cleanup_now();
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"done.mp3"});
    EXPECT_EQ(read_file(dir / "done.mp3"), "done");
}

// A name claimed by moving a pending file there stays registered under the new name, so an
// interruption right after the move removes the claimed file; a refused claim leaves the
// registration on the pending file.
TEST(PendingFile, AClaimedNameIsRemovedOnInterruptionAndARefusedOneKeepsThePendingFile) {
    TempDir dir;
    write_file(dir / "taken", "someone else's");
    PendingFile refused(dir / "taken");
    refused.write("mine");
    // An empty optional reports the taken name without an exception, and the object keeps its
    // hidden file.
    EXPECT_FALSE(refused.claim_name(dir / "taken").has_value());
    PendingFile claimed(dir / "free");
    claimed.write("mine");
    // Kept in a variable through cleanup_now, so the registration under the new name is still in
    // force when the clean-up runs.
    std::optional<CleanupPath> registration = claimed.claim_name(dir / "free");
    ASSERT_TRUE(registration.has_value());
    EXPECT_TRUE(registration->held());
    EXPECT_EQ(read_file(dir / "free"), "mine");
    cleanup_now();
    // One listing proves both halves: "free" went because the claim was registered under that
    // name, and the refused object's hidden file went because it was still registered. "taken" was
    // registered by neither.
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"taken"});
    EXPECT_EQ(read_file(dir / "taken"), "someone else's");
}

TEST(PendingFile, StaleRemainsAreRemovedOnceAnHourOld) {
    TempDir dir;
    const std::string old_name = ".dovrel-aaaaaaaaaaaaaaaa.tmp";
    const std::string young_name = ".dovrel-bbbbbbbbbbbbbbbb.tmp";
    // Shares the prefix and the ending of a pending name but has five letters between them where
    // the others have sixteen, so it must stay however old it is.
    const std::string not_ours = ".dovrel-notes.tmp";
    write_file(dir / old_name, "old");
    write_file(dir / young_name, "young");
    write_file(dir / not_ours, "kept");
    // A folder with a well-formed pending name, made old below, shows that the sweep removes files
    // and not folders.
    fs::create_directory(dir / ".dovrel-cccccccccccccccc.tmp");
    // 7200 seconds is two hours, clearly past the one-hour limit. The young file keeps its fresh
    // time and must survive on age alone.
    const std::time_t two_hours_ago = std::time(nullptr) - 7200;
    for (const std::string& name : {old_name, not_ours, std::string(".dovrel-cccccccccccccccc.tmp")}) {
        const utimbuf times{two_hours_ago, two_hours_ago};
        ASSERT_EQ(::utime((dir / name).c_str(), &times), 0);
    }
    remove_stale_pending_files(dir.path());
    EXPECT_EQ(folder_names(dir.path()),
              (std::vector<std::string>{young_name, ".dovrel-cccccccccccccccc.tmp", not_ours}));
}

// --- The checked encode ------------------------------------------------------------------------

struct EncodeCase {
    const char* what;
    std::string script;  // body of the stand-in encoder; $7 is the file it must write
    // When false, the script is written as a plain file without execute permission; if the script
    // is empty too, no encoder file is made at all.
    bool executable;
    // Text the error must contain; a null pointer means the encode has to succeed.
    const char* message;
};
// GoogleTest finds this by argument lookup and shows the case's name in failures instead of the
// raw bytes of the struct.
void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << c.what;
}

// The table's tests run under the suite name Table/EncodeOutcome, so the plain TESTs below that
// use EncodeOutcome form a separate suite and need not share this fixture.
class EncodeOutcome : public ::testing::TestWithParam<EncodeCase> {};

// Whatever the encoder does, the destination holds the complete new song or exactly what it
// held before, and the folder holds nothing else.
TEST_P(EncodeOutcome, DestinationIsWholeOrAsBefore) {
    const EncodeCase& c = GetParam();
    TempDir bin, dir;
    const fs::path encoder = bin / "lame";
    if (c.executable) {
        write_script(encoder, c.script);
    } else if (!c.script.empty()) {
        write_file(encoder, c.script);
    }
    // 300,000 samples are 600,000 bytes, against the 64 KiB a Linux pipe holds by default. An
    // encoder that stops reading is therefore met in the middle of the write, not after it.
    const std::vector<std::int16_t> pcm = tone(300'000);  // far more than a pipe holds
    const fs::path fresh = dir / "fresh.mp3";
    const fs::path kept = dir / "kept.mp3";
    write_file(kept, EARLIER);
    const SongText text{"title", "TRACK Lead { C4:q }\n"};
    for (const fs::path& out : {fresh, kept}) {
        try {
            // encode_mp3 returns a pending file and commit moves it into place. A failed encode
            // throws before commit is reached, so the destination has not been touched.
            encode_mp3(pcm, 44100, out, text, EncoderChoice{encoder.string(), {}}).commit();
            EXPECT_EQ(c.message, nullptr) << c.what << ": no failure";
        } catch (const Error& e) {
            // Stops the test on an unexpected failure, since the searches below would otherwise be
            // given a null pointer.
            ASSERT_NE(c.message, nullptr) << c.what << ": " << e.what();
            EXPECT_EQ(e.kind(), ErrorKind::Encoder) << c.what;
            const std::string msg = e.what();
            EXPECT_NE(msg.find(c.message), std::string::npos) << c.what << ": " << msg;
            EXPECT_NE(msg.find(encoder.string()), std::string::npos) << "names the encoder";
            EXPECT_NE(msg.find(out.string() + "\" was not written"), std::string::npos) << msg;
        }
    }
    if (c.message) {
        EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"kept.mp3"}) << c.what;
        EXPECT_EQ(read_file(kept), EARLIER) << c.what;
    } else {
        EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"fresh.mp3", "kept.mp3"}));
        for (const fs::path& out : {fresh, kept}) {
            const auto wav = decode_mp3(out);
            ASSERT_TRUE(wav.has_value()) << out;
            // MP3 frames hold 1152 samples, and 300,000 is about 260.4 frames. Equal counts
            // therefore show that the encoder's delay and padding were trimmed in decoding.
            EXPECT_EQ(wav->samples.size(), pcm.size());
            EXPECT_EQ(read_score_tag(out), text.score);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EncodeOutcome,
    ::testing::Values(
        EncodeCase{"the real encoder", "exec lame \"$@\"", true, nullptr},
        EncodeCase{"failure status after writing",
                   "cat >/dev/null; printf partial > \"$7\"; exit 3", true, "exit status 3"},
        EncodeCase{"truncates its output, then fails", "lame \"$@\"; : > \"$7\"; exit 1", true,
                   "exit status 1"},
        EncodeCase{"killed", "printf partial > \"$7\"; kill -KILL $$", true, "killed by signal 9"},
        EncodeCase{"exits at once without reading", "exit 4", true, "exit status 4"},
        EncodeCase{"closes its input and claims success", "exec 0<&-; sleep 0.2; exit 0", true,
                   "stopped reading"},
        EncodeCase{"writes text and claims success",
                   "cat >/dev/null; printf 'seventeen bytes!!' > \"$7\"", true, "wrote no MP3"},
        EncodeCase{"writes nothing and claims success", "cat >/dev/null", true,
                   "ended without writing"},
        EncodeCase{"cuts the end off and claims success",
                   "lame \"$@\" && truncate -s -3000 \"$7\"", true, "incomplete MP3"},
        EncodeCase{"loses its LAME tag and claims success",
                   "lame \"$@\" && dd if=/dev/zero of=\"$7\" bs=1 seek=4 count=400 conv=notrunc "
                   "2>/dev/null",
                   true, "incomplete MP3"},
        EncodeCase{"encodes at another rate", "lame --quiet -V 5 --resample 32 - \"$7\"", true,
                   "32000 Hz"},
        EncodeCase{"not executable", "cat >/dev/null", false, "Permission denied"},
        EncodeCase{"missing", "", false, "No such file or directory"}));

TEST(EncodeOutcome, AHungEncoderIsStoppedAtItsTimeLimit) {
    TempDir bin, dir;
    const fs::path encoder = bin / "lame";
    // exec lets sleep take over the shell's process, so the recorded number belongs to the process
    // that hangs and not to a parent of it.
    write_script(encoder, "echo $$ > '" + (bin / "pid").string() + "'; exec sleep 600");
    write_file(dir / "kept.mp3", EARLIER);
    try {
        encode_mp3(tone(300'000), 44100, dir / "kept.mp3", std::nullopt,
                   EncoderChoice{encoder.string(), std::chrono::milliseconds(1500)})
            .commit();
        ADD_FAILURE() << "a hung encoder counted as done";
    } catch (const Error& e) {
        // The limit of 1500 ms is reported in whole seconds, rounded down to 1.
        EXPECT_NE(std::string(e.what()).find("did not finish within 1 s"), std::string::npos)
            << e.what();
    }
    ASSERT_TRUE(fs::exists(bin / "pid"));
    const pid_t pid = std::stoi(read_file(bin / "pid"));
    // Polled, because a killed process may take a moment to disappear.
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << "the encoder was left running";
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"kept.mp3"});
    EXPECT_EQ(read_file(dir / "kept.mp3"), EARLIER);
}

// Sixty seconds plus samples divided by rate: 44100 * 360 samples at 44100 Hz last 360 s, giving
// 420,000 ms. The 22050 Hz case lasts one second and gives 61,000 ms, which shows that the given
// rate is used and not a fixed one.
TEST(EncoderTimeout, IsAMinutePlusTheAudiosLength) {
    EXPECT_EQ(encoder_timeout(0, 44100), std::chrono::milliseconds(60'000));
    EXPECT_EQ(encoder_timeout(44100 * 360, 44100), std::chrono::milliseconds(420'000));
    EXPECT_EQ(encoder_timeout(22050, 22050), std::chrono::milliseconds(61'000));
}

// No samples make no song: the decoders refuse what the encoder makes of them.
TEST(EncodeOutcome, NoAudioIsRefusedAndNothingIsWritten) {
    TempDir dir;
    write_file(dir / "kept.mp3", EARLIER);
    for (const char* name : {"kept.mp3", "fresh.mp3"}) {
        try {
            encode_mp3(std::span<const std::int16_t>(), 44100, dir / name, std::nullopt).commit();
            ADD_FAILURE() << name;
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("no audio"), std::string::npos) << e.what();
        }
        // The overload that takes a mix must throw by itself: no commit follows here, so a refusal
        // put off until the move would fail the test.
        EXPECT_THROW(encode_mp3(MixToEncode{}, 44100, dir / name, std::nullopt), Error);
    }
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"kept.mp3"});
    EXPECT_EQ(read_file(dir / "kept.mp3"), EARLIER);
}

TEST(EncodeOutcome, OnlyIfFreeNeverReplacesAndLeavesNothingBehind) {
    TempDir dir;
    write_file(dir / "taken.mp3", EARLIER);
    const std::vector<std::int16_t> pcm = tone(4410);
    for (const auto& [name, placed] : {std::pair{"taken.mp3", false}, std::pair{"free.mp3", true}}) {
        // The encode runs in full even when the name is taken; the clash is decided at placement,
        // which answers false and does not throw.
        PendingFile file = encode_mp3(pcm, 44100, dir / name, std::nullopt);
        EXPECT_EQ(place_file(file, Placement::OnlyIfFree), placed) << name;
    }  // a refused pending file is removed with its object
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"free.mp3", "taken.mp3"}));
    EXPECT_EQ(read_file(dir / "taken.mp3"), EARLIER);
    EXPECT_TRUE(decode_mp3(dir / "free.mp3").has_value());
}

}  // namespace
}  // namespace dovrel
