#include "os.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <thread>

namespace halvex::localsign::os {

namespace {

pid_t g_parent = 0;
std::atomic<bool> g_parentGone{false};

class FlockFileLock final : public FileLock {
public:
    explicit FlockFileLock(int fd) : fd_(fd) {}
    ~FlockFileLock() override
    {
        unlock();
        ::close(fd_);
    }

    bool tryLock() override
    {
        if (locked_)
            return true;
        int rc = 0;
        do {
            rc = ::flock(fd_, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        locked_ = rc == 0;
        return locked_;
    }

    void unlock() override
    {
        if (!locked_)
            return;
        ::flock(fd_, LOCK_UN);
        locked_ = false;
    }

private:
    int fd_;
    bool locked_ = false;
};

} // namespace

Library loadLibrary(const std::string& path, std::string& error)
{
    ::dlerror();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        error = why ? why : "dlopen failed";
        return {};
    }
    return Library{handle};
}

void* findSymbol(const Library& library, const char* name)
{
    return library.handle ? ::dlsym(library.handle, name) : nullptr;
}

bool isReadableFile(const std::string& path)
{
    return ::access(path.c_str(), R_OK) == 0;
}

std::string fileStamp(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":"
        + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

void prepareStandardStreams() {}

long readStandardInput(char* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, size);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno != EINTR)
            return -1;
    }
}

bool writeStandardOutput(const std::string& text)
{
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
        return false;
    return std::fflush(stdout) == 0;
}

void sleepFor(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

void followParent(long long expectedParent)
{
    g_parent = ::getppid();
#if defined(__linux__)
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    // Ended before this point (the death signal only covers what comes after it).
    if ((expectedParent > 0 && g_parent != static_cast<pid_t>(expectedParent)) || ::getppid() != g_parent)
        g_parentGone = true;
    // A write to a reader that has gone ends the process with SIGPIPE, the
    // default, which is what the watch wants; make sure nobody turned it off.
    std::signal(SIGPIPE, SIG_DFL);
}

bool parentGone()
{
    return g_parentGone.load() || (g_parent != 0 && ::getppid() != g_parent);
}

void waitForParentEnd()
{
#if defined(__linux__) && defined(SYS_pidfd_open)
    if (g_parent != 0 && !parentGone()) {
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, g_parent, 0));
        // Still this process's parent once the descriptor is open: the descriptor is
        // for that process and not for a later one given its id.
        if (fd >= 0 && !parentGone()) {
            pollfd ended{fd, POLLIN, 0};
            int rc = 0;
            do {
                rc = ::poll(&ended, 1, -1);
            } while (rc < 0 && errno == EINTR);
            ::close(fd);
            if (rc > 0)
                return;
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
#endif
    // No pidfd (an older kernel, another system): ask at a slow tick.
    while (!parentGone())
        sleepFor(std::chrono::milliseconds(200));
}

std::unique_ptr<FileLock> FileLock::open(const std::string& path)
{
    int fd = -1;
    do {
        // The same rules as the application's: created for this user alone, a link
        // is not followed, and a FIFO neither blocks the open nor is used.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<FlockFileLock>(fd);
}

} // namespace halvex::localsign::os
