/*
 * Tests the single-instance lock three ways. Holder spawns the OV_LOCK_HOLDER program with a lock
 * name, reads its stdout until it reports "locked", and closes its stdin and waits to end it, so
 * real processes can compete for one name and their exit status and stderr can be checked. Other
 * tests build SingleInstance in this process to check that one process may take a name twice and
 * that names are escaped. FakeWindowsFiles records each file call and keeps files and open handles
 * in memory, so the Windows delete-then-create acquisition, its release order and its error paths
 * run anywhere.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "ov_client/singleinstance.hpp"
#include "ov_core/dirs.hpp"
#include "ov_core/log.hpp"
#include "tests/support/log_capture.hpp"

// Passed to posix_spawn so the holder runs with this test's environment.
extern char** environ;

namespace test_singleinstance {

// A lock holder in a process of its own, with pipes to its standard streams.
class Holder {
  public:
    explicit Holder(const std::string& name) {
        // Each pipe is {read end, write end}; O_CLOEXEC keeps the parent's ends out of the child,
        // so once stdin_ is closed the holder has no other writer and sees end of file.
        int in[2], out[2], err[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 in the child leaves fds 0, 1 and 2 without close-on-exec, so only these copies of
        // the pipes survive the exec.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::string path = OV_LOCK_HOLDER;
        // argv[0] is the program path and argv[1] the lock name; posix_spawn takes non-const char
        // pointers, hence the const_cast.
        std::array<char*, 3> argv{path.data(), const_cast<char*>(name.c_str()), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
        // After spawning, the parent closes the child's ends so that reading stdout_ or stderr_
        // reaches end of file when the holder exits instead of blocking on the parent's own write
        // end.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
    }
    ~Holder() {
        // release and kill_hard set pid_ to -1, so an already reaped holder is not waited for
        // twice; otherwise this ends and reaps the child.
        if (pid_ > 0) release();
        ::close(stdout_);
        ::close(stderr_);
    }

    // Reads stdout until the holder says it has the lock, or ends.
    bool wait_locked() {
        std::string text;
        char buf[64];
        ssize_t n;
        // Chunks are appended before searching, so "locked\n" split across two reads is still
        // found; end of file or a read error returns false, as when a holder quits without the
        // lock.
        while ((n = ::read(stdout_, buf, sizeof buf)) > 0) {
            text.append(buf, n);
            if (text.find("locked\n") != std::string::npos) return true;
        }
        return false;
    }
    // Closes its stdin and returns its wait status.
    int release() {
        // stdin_ is set to -1 so a second call does not close the descriptor again; waitpid then
        // blocks until the holder exits.
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    // SIGKILL lets the holder run no cleanup, like a crash; release then reaps it and its status
    // is dropped.
    void kill_hard() {
        ::kill(pid_, SIGKILL);
        release();
    }
    // Reads to end of file, so it blocks until the holder has exited.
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
    // The second holder fails to lock, prints no "locked" and exits, so the read reaches end of
    // file.
    EXPECT_FALSE(second.wait_locked());
    const int status = second.release();
    ASSERT_TRUE(WIFEXITED(status));
    // An exit of -1 shows as 255, because only the low 8 bits of the status are kept.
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
    // The killed holder cleaned nothing up, so the next holder can lock only if the process's
    // death alone frees the lock.
    crashed.kill_hard();
    Holder next("ov-crashy-at-127.0.0.1-on-5600");
    EXPECT_TRUE(next.wait_locked());
}

TEST(SingleInstance, SameProcessMayTakeItTwiceAndNamesStayInTheLockFolder) {
    const ov_client::SingleInstance a("ov-same-at-127.0.0.1-on-5600");
    const ov_client::SingleInstance b("ov-same-at-127.0.0.1-on-5600");
    EXPECT_EQ(a.lockfile(), b.lockfile());

    // "/" becomes "%2F" and "%" becomes "%25", so "../../etc/passwd%" turns into
    // "..%2F..%2Fetc%2Fpasswd%25" and the file stays directly in the lock folder.
    const ov_client::SingleInstance odd("ov-x-at-../../etc/passwd%-on-5600");
    EXPECT_EQ(odd.lockfile().parent_path(), ov_core::dirs::get_cache_dir("client_locks"));
    EXPECT_EQ(odd.lockfile().filename(), "ov-x-at-..%2F..%2Fetc%2Fpasswd%25-on-5600");
}

// The Windows lock's file calls over names in memory. Like Windows, a file that a handle holds
// open refuses to be deleted with access denied; a test can make any call fail.
class FakeWindowsFiles : public ov_client::platform::WindowsFileApi {
  public:
    std::set<std::filesystem::path> files;
    std::map<Handle, std::filesystem::path> open;
    std::vector<std::string> calls;
    std::optional<std::error_code> delete_error, create_error;

    void delete_file(const std::filesystem::path& path) override {
        calls.push_back("delete");
        if (delete_error) throw std::system_error(*delete_error, "delete");
        for (const auto& [handle, open_path] : open) {
            // Generic error 13 is access denied, the error the lock treats as another running
            // instance.
            if (open_path == path) throw std::system_error(13, std::generic_category(), "delete");
        }
        files.erase(path);
    }
    Handle create_new(const std::filesystem::path& path) override {
        calls.push_back("create");
        if (create_error) throw std::system_error(*create_error, "create");
        // Creating over an existing name throws error 80 of the system category.
        if (!files.insert(path).second) throw std::system_error(80, std::system_category());
        open.emplace(next_handle, path);
        // Handles start at 100 and only grow, so each open file gets its own key.
        return next_handle++;
    }
    void close(Handle handle) noexcept override {
        calls.push_back("close");
        open.erase(handle);
    }

    ov_client::platform::LockAcquirer acquirer() {
        // The lambda keeps this pointer, so the fake must outlive every SingleInstance built from
        // it; the tests declare it first.
        return [this](const std::filesystem::path& path) {
            return ov_client::platform::acquire_windows_lock_file(*this, path);
        };
    }

  private:
    Handle next_handle = 100;
};

const std::string kWindowsName = "ov-watcher-afk-at-127.0.0.1-on-5600";

std::filesystem::path windows_lock_path() {
    return ov_core::dirs::get_cache_dir("client_locks") / kWindowsName;
}

TEST(SingleInstanceWindows, LeftoverIsDeletedThenCreatedAndReleaseRemovesIt) {
    FakeWindowsFiles api;
    api.files = {windows_lock_path()};  // left by a killed process
    {
        const ov_client::SingleInstance lock(kWindowsName, api.acquirer());
        EXPECT_EQ(lock.lockfile(), windows_lock_path());
        // The leftover must be deleted before create, or create would fail on the existing name.
        EXPECT_EQ(api.calls, (std::vector<std::string>{"delete", "create"}));
        EXPECT_EQ(api.files, std::set{windows_lock_path()});
        ASSERT_EQ(api.open.size(), 1u);
        EXPECT_EQ(api.open.begin()->second, windows_lock_path());
    }
    // Release closes before deleting, since the fake refuses to delete a file a handle still
    // holds.
    EXPECT_EQ(api.calls, (std::vector<std::string>{"delete", "create", "close", "delete"}));
    EXPECT_TRUE(api.open.empty());
    EXPECT_TRUE(api.files.empty());
}

TEST(SingleInstanceWindows, OtherFailuresReachTheCallerWithTheSystemsError) {
    struct Case {
        const char* what;
        std::optional<std::error_code> delete_error, create_error;
        std::vector<std::string> calls;
    };
    const std::error_code io(EIO, std::generic_category());
    const std::error_code exists(80, std::system_category());
    const std::vector<Case> cases = {
        {"delete fails", io, std::nullopt, {"delete"}},
        {"create fails", std::nullopt, exists, {"delete", "create"}},
        // Access denied is only the generic error 13, not whatever a system numbers 13.
        {"system error 13", std::error_code(13, std::system_category()), std::nullopt, {"delete"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ov_testing::LogCapture log;
        FakeWindowsFiles api;
        api.delete_error = c.delete_error;
        api.create_error = c.create_error;
        try {
            ov_client::SingleInstance lock(kWindowsName, api.acquirer());
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
            // The expected code is whichever call the case made fail.
            EXPECT_EQ(e.code(), c.delete_error ? *c.delete_error : *c.create_error);
        }
        EXPECT_EQ(api.calls, c.calls);
        // A failed acquisition leaves no handle open.
        EXPECT_TRUE(api.open.empty());
        // These failures are thrown, not logged as another instance running.
        EXPECT_TRUE(log.take_messages(ov_core::log::Level::ERROR).empty());
    }
}

void log_to_stderr() {
    ov_core::log::clear_handlers();
    // EXPECT_EXIT matches the death-test child's stderr, so logging is sent there inside each
    // child.
    ov_core::log::add_handler(ov_core::log::make_stream_handler(stderr));
}

TEST(SingleInstanceWindowsDeathTest, AccessDeniedEndsTheProcessWithStatusMinusOne) {
    // A regular expression, so the brackets and the final dot are escaped.
    const char* const kLine = "\\[ERROR\\]: Another instance is already running, quitting\\.";
    // The running instance's open file refuses the delete.
    EXPECT_EXIT(
        {
            log_to_stderr();
            FakeWindowsFiles api;
            const ov_client::SingleInstance first(kWindowsName, api.acquirer());
            const ov_client::SingleInstance second(kWindowsName, api.acquirer());
        },
        ::testing::ExitedWithCode(255), kLine);
    // A file whose deletion is still pending refuses the create.
    EXPECT_EXIT(
        {
            log_to_stderr();
            FakeWindowsFiles api;
            api.create_error = std::error_code(13, std::generic_category());
            const ov_client::SingleInstance lock(kWindowsName, api.acquirer());
        },
        ::testing::ExitedWithCode(255), kLine);
}

}  // namespace test_singleinstance
