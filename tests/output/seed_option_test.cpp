// The --seed option of every dovrel-tool command that takes one, run as the real program: only a
// whole decimal number from 0 to 2^64 - 1 is a seed; anything else is a usage error (status 2)
// that writes nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process_util.hpp"

namespace dovrel {
namespace {

using namespace dovrel::test;
namespace fs = std::filesystem;

const std::string TOOL = std::string(DOVREL_BIN_DIR) + "/dovrel-tool";

// The arguments of one command around its seed, run in `dir`; `made` is what a run writes.
struct Command {
    const char* name;
    std::vector<std::string> before_seed;
    const char* made;  // relative to the folder; nullptr: standard output only
};

const Command COMMANDS[] = {
    {"generate", {"generate", "--minutes", "0.1"}, nullptr},
    {"render", {"render", "s.dovrel", "out.wav"}, "out.wav"},
    {"stems", {"stems", "s.dovrel", "stems"}, "stems"},
    {"batch", {"batch", "songs", "--count", "1", "--minutes", "0.1"}, "songs"},
};

RunResult run_with_seed(const Command& c, const std::string& seed, const fs::path& dir) {
    std::vector<std::string> args{TOOL};
    args.insert(args.end(), c.before_seed.begin(), c.before_seed.end());
    args.insert(args.end(), {"--seed", seed});
    return run_program(args, dir);
}

TEST(SeedOption, RefusesAnythingButAWholeNumberIn64Bits) {
    const char* const refused[] = {
        "1.5", "1e3", "-1", "+5", "0x10", " 5", "5 ", "", "abc", "18446744073709551616",
        "99999999999999999999999999",
    };
    for (const Command& c : COMMANDS) {
        for (const char* seed : refused) {
            TempDir dir;
            write_file(dir / "s.dovrel", "TRACK A { C4:e }\n");
            const RunResult r = run_with_seed(c, seed, dir.path());
            const std::string shown = std::string(c.name) + " --seed '" + seed + "'";
            EXPECT_EQ(r.exit_code, 2) << shown << "\n" << r.err;
            EXPECT_EQ(r.out, "") << shown;
            EXPECT_NE(r.err.find("--seed"), std::string::npos) << shown << "\n" << r.err;
            EXPECT_NE(r.err.find("whole number from 0 to 18446744073709551615"), std::string::npos)
                << shown << "\n"
                << r.err;
            if (c.made) {
                EXPECT_FALSE(fs::exists(dir / c.made)) << shown;
            }
        }
    }
}

// The largest seed and zero are taken by every command; leading zeros are decimal, not octal.
TEST(SeedOption, TakesEveryWholeNumberIn64BitsAsDecimal) {
    for (const Command& c : COMMANDS) {
        for (const char* seed : {"0", "18446744073709551615"}) {
            TempDir dir;
            write_file(dir / "s.dovrel", "TRACK A { C4:e }\n");
            const RunResult r = run_with_seed(c, seed, dir.path());
            EXPECT_EQ(r.exit_code, 0) << c.name << " --seed " << seed << "\n" << r.err;
            if (c.made) {
                EXPECT_TRUE(fs::exists(dir / c.made)) << c.name << " --seed " << seed;
            }
        }
    }
    TempDir dir;
    const Command& generate = COMMANDS[0];
    const std::string ten = run_with_seed(generate, "10", dir.path()).out;
    ASSERT_NE(ten, "");
    EXPECT_EQ(run_with_seed(generate, "0010", dir.path()).out, ten);
    EXPECT_NE(run_with_seed(generate, "8", dir.path()).out, ten)
        << "seeds 8 and 10 must give different songs for the check above to mean anything";
    EXPECT_EQ(run_with_seed(generate, "18446744073709551615", dir.path()).out,
              run_with_seed(generate, "018446744073709551615", dir.path()).out);
}

}  // namespace
}  // namespace dovrel
