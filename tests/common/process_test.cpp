/*
 * Runs real child processes through ChildProcess and write_pieces and checks what the parent sees
 * of them. Most tests write a small shell script into a temporary folder, start it, then check its
 * wait status, its output or the error code of a write. The order in which a test closes pipe
 * ends, waits and reaps matters, because an open descriptor or an unreaped child changes what the
 * next call sees. The PATH search is checked on its own, without starting a program.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace dovrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The shebang line lets the file be executed directly by its path; passing perms without an
// execute bit makes a script that cannot start.
fs::path script(const TempDir& dir, const std::string& name, const std::string& body,
                fs::perms perms = fs::perms::owner_all) {
    const fs::path p = dir.write(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, perms);
    return p;
}

TEST(ExecCandidates, AreThePathItselfOrEachFolderOfPathInOrder) {
    EXPECT_EQ(exec_candidates("./lame"), std::vector<std::string>{"./lame"});
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", "/a::/b", 1);
    const std::vector<std::string> found = exec_candidates("lame");
    ::setenv("PATH", saved.c_str(), 1);
    // The empty entry between the two colons of /a::/b means the current folder, hence ./lame in
    // second place.
    EXPECT_EQ(found, (std::vector<std::string>{"/a/lame", "./lame", "/b/lame"}));
}

// A program that cannot run is reported by the start itself, with the system's reason, and
// leaves no process behind.
TEST(ChildProcess, AProgramThatCannotRunIsAFailedStart) {
    TempDir dir;
    // With no execute bit set at all, exec fails with EACCES even for root.
    const fs::path not_executable = script(dir, "plain", "exit 0", fs::perms::owner_read);
    struct Case {
        const char* what;
        std::string program;
        int error;
    } cases[] = {{"missing", (dir / "missing").string(), ENOENT},
                 {"not executable", not_executable.string(), EACCES},
                 {"missing on the search path", "dovrel-no-such-program", ENOENT}};
    for (const Case& c : cases) {
        StartFailure failure;
        ChildProcess child = ChildProcess::start({c.program}, {}, failure);
        EXPECT_FALSE(child.started()) << c.what;
        EXPECT_TRUE(failure.exec_failed) << c.what;
        EXPECT_EQ(failure.error, c.error) << c.what;
    }
    // waitpid gives -1 only when the test program has no children: a running child would give 0
    // and a zombie its process id.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child is left unreaped";
}

TEST(ChildProcess, ReapsTheExitStatusAndTheSignalThatEndedIt) {
    TempDir dir;
    struct Case {
        const char* body;
        bool exited;
        // The exit code if exited is true, otherwise the number of the signal.
        int code;
    } cases[] = {{"exit 0", true, 0}, {"exit 3", true, 3}, {"kill -9 $$", false, SIGKILL}};
    for (const Case& c : cases) {
        StartFailure failure;
        ChildProcess child = ChildProcess::start({script(dir, "run", c.body).string()}, {}, failure);
        ASSERT_TRUE(child.started()) << c.body;
        EXPECT_TRUE(child.wait_for_exit(ProcessClock::now() + std::chrono::minutes(1)));
        EXPECT_FALSE(child.reaped()) << "waiting leaves the process id taken";
        // This is the raw wait status, not the exit code: on Linux exit 3 arrives as 768 (3 << 8),
        // so the macros below must decode it.
        const int status = child.reap();
        EXPECT_TRUE(child.reaped());
        if (c.exited) {
            ASSERT_TRUE(WIFEXITED(status)) << c.body;
            EXPECT_EQ(WEXITSTATUS(status), c.code) << c.body;
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << c.body;
            EXPECT_EQ(WTERMSIG(status), c.code) << c.body;
        }
    }
}

// The child's standard input and error are the descriptors given: what it reads from the pipe it
// writes to the file.
TEST(ChildProcess, ReadsThePipeAndWritesItsErrorsWhereTold) {
    TempDir dir;
    const fs::path errors = dir / "errors";
    const int error_fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(error_fd, 0);
    int fds[2];
    // Close-on-exec keeps the write end out of the script; a copy held there would stop cat from
    // ever reaching end of file.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ProcessOptions options;
    options.stdin_fd = fds[0];
    options.stderr_fd = error_fd;
    StartFailure failure;
    ChildProcess child =
        ChildProcess::start({script(dir, "echo-back", "cat >&2").string()}, options, failure);
    ::close(fds[0]);
    ::close(error_fd);
    ASSERT_TRUE(child.started());
    // The last piece is larger than the usual 65536-byte Linux pipe, so the write can finish only
    // while cat is reading.
    const std::vector<std::string> pieces = {"one ", "two ", std::string(200'000, 'x')};
    std::size_t next = 0;
    const int error = write_pieces(
        fds[1],
        [&]() -> std::string_view {
            // After the third piece an empty view marks the end of the input.
            return next < pieces.size() ? std::string_view(pieces[next++]) : std::string_view();
        },
        ProcessClock::now() + std::chrono::minutes(1));
    ::close(fds[1]);
    EXPECT_EQ(error, 0);
    // Closing the write end above is what lets cat finish, and reaping it first means the file is
    // complete when it is read below.
    EXPECT_EQ(child.reap(), 0);
    std::ifstream in(errors, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, "one two " + std::string(200'000, 'x'));
}

// A reader that stops gives EPIPE to the writer instead of ending the program with SIGPIPE.
TEST(WritePieces, AReaderThatStopsIsAnErrorNotASignal) {
    TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ProcessOptions options;
    options.stdin_fd = fds[0];
    StartFailure failure;
    ChildProcess child =
        ChildProcess::start({script(dir, "quits", "exit 0").string()}, options, failure);
    ::close(fds[0]);
    ASSERT_TRUE(child.started());
    // Once the script has gone and the parent's read end is closed, the pipe has no reader, so the
    // write meets EPIPE.
    ASSERT_TRUE(child.wait_for_exit(ProcessClock::now() + std::chrono::minutes(1)));
    const std::string block(65536, 'x');
    const int error = write_pieces(
        fds[1], [&]() -> std::string_view { return block; },
        ProcessClock::now() + std::chrono::minutes(1));
    ::close(fds[1]);
    EXPECT_EQ(error, EPIPE);
    child.reap();
    sigset_t pending;
    // A SIGPIPE blocked during the write would stay pending and strike once unblocked, so
    // surviving the write proves too little.
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no SIGPIPE is left for the thread";
}

}  // namespace
}  // namespace dovrel
