/*
 * Tests processes on Linux: a spawned child gets the added environment and no stray descriptor,
 * ends on request and is collected; failures to start throw; a detached child leaves no zombie;
 * and an interrupt ends one sleep. The child checks /proc, and system_name must be "Linux", so
 * these tests need Linux.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "ov_process/interrupt.hpp"
#include "ov_process/process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/wait.hpp"

namespace test_process {

namespace fs = std::filesystem;
using ov_process::ChildProcess;
using ov_testing::eventually;
using ov_testing::read_file;

// Signal 0 only probes; an error other than ESRCH still means the process exists, and so does a
// zombie not yet collected.
bool process_exists(std::int64_t id) {
    return ::kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH;
}

TEST(Process, ChildGetsTheAdditionsAndNoStrayDescriptorAndEndsOnRequest) {
    const fs::path dir = ov_testing::fresh_dir("child");
    ::setenv("OV_INHERITED", "ours", 1);
    int stray[2];
    ASSERT_EQ(::pipe(stray), 0);  // inheritable: the child must still not hold it
    // The script writes out.tmp and then renames it to out, so the test never reads a half-written
    // file; it adds "stray" only if the pipe's end is open in the child, then execs sleep so there
    // is a running process to end.
    const std::string script =
        "printf '%s|%s|' \"$OV_ADDED\" \"$OV_INHERITED\" > \"$1/out.tmp\"; "
        "[ -e /proc/$$/fd/" +
        std::to_string(stray[1]) + " ] && printf stray >> \"$1/out.tmp\"; " +
        "mv \"$1/out.tmp\" \"$1/out\"; exec sleep 60";
    auto child =
        ChildProcess::spawn({"/bin/sh", "-c", script, "sh", dir.string()}, {{"OV_ADDED", "given"}});
    ::close(stray[0]);
    ::close(stray[1]);
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "out"); }));
    EXPECT_EQ(read_file(dir / "out"), "given|ours|");
    EXPECT_TRUE(child.running());
    EXPECT_TRUE(child.terminate());
    child.wait();
    EXPECT_FALSE(child.running());
    EXPECT_FALSE(child.terminate());  // already ended: nothing to ask
    EXPECT_FALSE(process_exists(child.id()));
}

TEST(Process, FailuresToStartAndUnknownProcesses) {
    EXPECT_THROW(ChildProcess::spawn({"/nonexistent/program"}), std::system_error);
    // With PATH set to /nonexistent in the given environment, the search finds nothing to start.
    EXPECT_THROW(ov_process::spawn_detached({"no-such-tool-anywhere"}, {{"PATH", "/nonexistent"}}),
                 std::system_error);
    auto ended = ChildProcess::spawn({"/bin/true"});
    const auto id = ended.id();
    ended.wait();
    EXPECT_FALSE(ov_process::terminate(id));  // collected: no such process any more
}

TEST(Process, DetachedChildLeavesNoZombie) {
    auto child = ChildProcess::spawn({"/bin/sh", "-c", "exit 3"});
    const auto id = child.id();
    child.detach();
    EXPECT_EQ(child.id(), -1);
    EXPECT_FALSE(child.running());
    // A zombie would still answer kill(pid, 0).
    EXPECT_TRUE(eventually([&] { return !process_exists(id); }));
}

TEST(Process, EnvironmentAndSystem) {
    ::setenv("OV_PROCESS_PROBE", "a=b", 1);
    EXPECT_EQ(ov_process::current_environment().at("OV_PROCESS_PROBE"), "a=b");
    EXPECT_EQ(ov_process::system_name(), "Linux");
    EXPECT_FALSE(ov_process::parent_gone());
}

TEST(Process, InterruptEndsTheSleepOnce) {
    ov_process::install_interrupt_handler();
    // The handler writes a byte to the self-pipe, which the 30-second sleep finds at once.
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_THROW(ov_process::interruptible_sleep(30), ov_process::KeyboardInterrupt);
    EXPECT_NO_THROW(ov_process::interruptible_sleep(0.01));  // taken: the next sleep is a sleep
}

}  // namespace test_process
