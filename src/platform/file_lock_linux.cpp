#include "platform/file_lock.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex::platform {

namespace {

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// flock(2) locks belong to the open file description, so a second open of the same
// file in this process contends like another process would. O_CLOEXEC keeps the
// descriptor (and with it the lock) out of the helper processes started while it is
// held.
class FlockFileLock final : public FileLock {
public:
    explicit FlockFileLock(int fd)
        : _fd(fd)
    {
    }

    ~FlockFileLock() override
    {
        unlock();
        ::close(_fd);
    }

    Attempt tryLock(QString* error) override
    {
        if (_locked)
            return Attempt::Locked;
        for (;;) {
            if (::flock(_fd, LOCK_EX | LOCK_NB) == 0) {
                _locked = true;
                return Attempt::Locked;
            }
            const int code = errno;
            if (code == EINTR)
                continue;
            if (code == EWOULDBLOCK)
                return Attempt::Busy;
            if (error)
                *error = errnoText(code);
            return Attempt::Failed;
        }
    }

    void unlock() override
    {
        if (!_locked)
            return;
        ::flock(_fd, LOCK_UN);
        _locked = false;
    }

    bool isLocked() const override { return _locked; }

private:
    int _fd;
    bool _locked = false;
};

} // namespace

std::unique_ptr<FileLock> FileLock::open(const QString& path, QString* error)
{
    const QByteArray native = QFile::encodeName(path);
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return nullptr;
    };
    int fd = -1;
    do {
        // Created for this user alone. O_NOFOLLOW: a link planted under this name is
        // not followed. O_NONBLOCK: a FIFO planted under this name fails or opens at
        // once instead of waiting for a reader, and is refused below.
        fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return fail(errnoText(errno));
    struct stat st {};
    QString refused;
    if (::fstat(fd, &st) != 0)
        refused = errnoText(errno);
    else if (!S_ISREG(st.st_mode))
        refused = QStringLiteral("it is not a regular file");
    else if (st.st_uid != ::geteuid())
        refused = QStringLiteral("it belongs to another user (uid %1)").arg(st.st_uid);
    // A lock an earlier version made readable by others is narrowed; nothing in it is
    // ever used, so it is emptied.
    else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)
        refused = errnoText(errno);
    else if (st.st_size > 0 && ::ftruncate(fd, 0) != 0)
        refused = errnoText(errno);
    if (!refused.isEmpty()) {
        ::close(fd);
        return fail(refused);
    }
    return std::unique_ptr<FileLock>(new FlockFileLock(fd));
}

} // namespace halvex::platform
