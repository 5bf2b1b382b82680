// The batch loop that the window and `dovrel-tool batch` share, with real files, the real
// renderer and encoder, and hooks that record what the front ends would hear.

#include "pipeline/batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "output/tags.hpp"
#include "tests/support/temp_dir.hpp"

namespace dovrel {
namespace {
using namespace dovrel::test;

// Short scores, so a pass renders and encodes in a moment.
const std::string SHORT = "BPM 140\nTRACK keys {\n  C4,E4,G4:h A3,C4,E4:h\n}\n";
const std::string BROKEN = "TRACK keys LPF abc {\n  C4:q\n}\n";  // refused by the reader

// Hooks that log every step as "step:number" and replace each composed song with `text`.
struct Recorder {
    std::vector<std::string> log;
    std::string text;
    BatchHooks hooks() {
        BatchHooks h;
        auto note = [this](const std::string& what, int n) {
            log.push_back(what + ":" + std::to_string(n));
        };
        h.pass_started = [=](int n) { note("start", n); return true; };
        h.composed = [=, this](int n, std::string& text) {
            note("composed", n);
            text = this->text;
            return true;
        };
        h.render_starting = [=] { note("lock", 0); return true; };
        h.rendering = [=](int n, const std::string&) { note("render", n); };
        h.render_ended = [=] { note("unlock", 0); };
        h.render_failed = [=](int n, const std::exception&) { note("render failed", n); };
        h.rendered = [=](int n) { note("rendered", n); return true; };
        h.save_failed = [=](int n, const std::exception&) { note("save failed", n); };
        h.saved = [=](BatchSong&& song) { note("saved", song.number); };
        return h;
    }
};

TEST(Batch, EachPassClaimsRendersAndSavesInOrderAroundTheLock) {
    TempDir dir;
    dir.write("lofi_002.dovrel", "someone else's");  // taken: the second song skips it
    Recorder rec;
    rec.text = SHORT;
    SeededRandom rng(7);
    int last = -1;
    run_batch(BatchSettings{dir.path(), 2, "Minimal", 0.1, &rng, std::nullopt}, rec.hooks(), last);
    EXPECT_EQ(last, 3);
    EXPECT_EQ(rec.log, (std::vector<std::string>{
                           "start:1", "composed:1", "lock:0", "render:1", "unlock:0", "rendered:1",
                           "saved:1", "start:3", "composed:3", "lock:0", "render:3", "unlock:0",
                           "rendered:3", "saved:3"}));
    for (const char* stem : {"lofi_001", "lofi_003"}) {
        EXPECT_EQ(read_all(dir / (std::string(stem) + ".dovrel")), SHORT) << stem;
        EXPECT_EQ(read_score_tag(dir / (std::string(stem) + ".mp3")), SHORT) << stem;
    }
    EXPECT_EQ(read_all(dir / "lofi_002.dovrel"), "someone else's");
}

// A render that fails ends its pass (the lock is given back, the number stays used and leaves no
// file) and the batch goes on; a hook that answers false ends the batch there.
TEST(Batch, AFailedRenderEndsOnlyItsPassAndAHookCanEndTheBatch) {
    TempDir dir;
    Recorder rec;
    rec.text = BROKEN;
    BatchHooks hooks = rec.hooks();
    int passes = 0;
    hooks.stop_requested = [&] { return ++passes > 2; };
    int last = -1;
    run_batch(BatchSettings{dir.path(), std::nullopt, "Ambient", 0.1, nullptr, std::nullopt}, hooks, last);
    EXPECT_EQ(last, 2);
    EXPECT_EQ(rec.log, (std::vector<std::string>{"start:1", "composed:1", "lock:0", "render:1",
                                                 "unlock:0", "render failed:1", "start:2",
                                                 "composed:2", "lock:0", "render:2", "unlock:0",
                                                 "render failed:2"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    rec.log.clear();
    hooks.stop_requested = {};
    hooks.render_starting = [&] { rec.log.push_back("refused"); return false; };
    run_batch(BatchSettings{dir.path(), 5, "Ambient", 0.1, nullptr, std::nullopt}, hooks, last);
    EXPECT_EQ(rec.log, (std::vector<std::string>{"start:1", "composed:1", "refused"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the claim went with the pass";
}

// A folder that refuses the claim: the tool ends the batch at once, the window renders and
// reports the refusal as the song's save failure.
TEST(Batch, ARefusedClaimEndsTheBatchOrIsReportedAtTheSave) {
    TempDir dir;
    const std::filesystem::path file = dir.write("not_a_folder", "x");
    for (const bool render_anyway : {false, true}) {
        Recorder rec;
        rec.text = SHORT;
        BatchHooks hooks = rec.hooks();
        hooks.claim_failed = [&](int n, const std::exception&) {
            rec.log.push_back("claim failed:" + std::to_string(n));
            return render_anyway;
        };
        int last = -1;
        run_batch(BatchSettings{file, 1, "Lush", 0.1, nullptr, std::nullopt}, hooks, last);
        const std::vector<std::string> ended = {"start:1", "composed:1", "claim failed:1"};
        std::vector<std::string> reported = ended;
        for (const char* step : {"lock:0", "render:1", "unlock:0", "rendered:1", "save failed:1"})
            reported.push_back(step);
        EXPECT_EQ(rec.log, render_anyway ? reported : ended);
    }
    EXPECT_EQ(read_all(file), "x");
}

}  // namespace
}  // namespace dovrel
