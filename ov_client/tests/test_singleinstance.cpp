#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>

#include "ov_client/singleinstance.hpp"
#include "ov_core/dirs.hpp"

extern char** environ;

namespace {

// A lock holder in a process of its own, with pipes to its standard streams.
class Holder {
  public:
    explicit Holder(const std::string& name) {
        int in[2], out[2], err[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::string path = OV_LOCK_HOLDER;
        std::array<char*, 3> argv{path.data(), const_cast<char*>(name.c_str()), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
    }
    ~Holder() {
        if (pid_ > 0) release();
        ::close(stdout_);
        ::close(stderr_);
    }

    // Reads stdout until the holder says it has the lock, or ends.
    bool wait_locked() {
        std::string text;
        char buf[64];
        ssize_t n;
        while ((n = ::read(stdout_, buf, sizeof buf)) > 0) {
            text.append(buf, n);
            if (text.find("locked\n") != std::string::npos) return true;
        }
        return false;
    }
    // Closes its stdin and returns its wait status.
    int release() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    void kill_hard() {
        ::kill(pid_, SIGKILL);
        release();
    }
    std::string read_stderr() {
        std::string text;
        char buf[256];
        ssize_t n;
        while ((n = ::read(stderr_, buf, sizeof buf)) > 0) text.append(buf, n);
        return text;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
};

TEST(SingleInstance, SecondProcessOfTheSameNameEndsWithStatusMinusOne) {
    Holder first("ov-watcher-afk-at-127.0.0.1-on-5600");
    ASSERT_TRUE(first.wait_locked());

    Holder second("ov-watcher-afk-at-127.0.0.1-on-5600");
    EXPECT_FALSE(second.wait_locked());
    const int status = second.release();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_NE(second.read_stderr().find("[ERROR]: Another instance is already running, quitting."),
              std::string::npos);

    // Other ports and hosts run beside it.
    Holder testing("ov-watcher-afk-at-127.0.0.1-on-5666");
    Holder other_host("ov-watcher-afk-at-localhost-on-5600");
    EXPECT_TRUE(testing.wait_locked());
    EXPECT_TRUE(other_host.wait_locked());

    // The first is undisturbed and ends cleanly; its empty lock file stays.
    const int first_status = first.release();
    EXPECT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0);
    const auto file =
        ov_core::dirs::get_cache_dir("client_locks") / "ov-watcher-afk-at-127.0.0.1-on-5600";
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

TEST(SingleInstance, LockOfAKilledProcessDoesNotBlock) {
    Holder crashed("ov-crashy-at-127.0.0.1-on-5600");
    ASSERT_TRUE(crashed.wait_locked());
    crashed.kill_hard();
    Holder next("ov-crashy-at-127.0.0.1-on-5600");
    EXPECT_TRUE(next.wait_locked());
}

TEST(SingleInstance, SameProcessMayTakeItTwiceAndNamesStayInTheLockFolder) {
    const ov_client::SingleInstance a("ov-same-at-127.0.0.1-on-5600");
    const ov_client::SingleInstance b("ov-same-at-127.0.0.1-on-5600");
    EXPECT_EQ(a.lockfile(), b.lockfile());

    const ov_client::SingleInstance odd("ov-x-at-../../etc/passwd%-on-5600");
    EXPECT_EQ(odd.lockfile().parent_path(), ov_core::dirs::get_cache_dir("client_locks"));
    EXPECT_EQ(odd.lockfile().filename(), "ov-x-at-..%2F..%2Fetc%2Fpasswd%25-on-5600");
}

}  // namespace
