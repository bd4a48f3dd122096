// The lock on POSIX systems: an exclusive record lock over the whole (empty) lock file. The
// lock dies with the process, so a file left by a crash never blocks the next start.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "ov_client/singleinstance.hpp"

namespace ov_client::platform {

namespace {
class UnixLock : public LockHandle {
  public:
    explicit UnixLock(int fd) : fd_(fd) {}
    ~UnixLock() override { ::close(fd_); }

  private:
    int fd_;
};
}  // namespace

std::unique_ptr<LockHandle> acquire_lock_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "Cannot open lock file " + path.string());
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // the whole file
    if (::fcntl(fd, F_SETLK, &lock) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<UnixLock>(fd);
}

}  // namespace ov_client::platform
