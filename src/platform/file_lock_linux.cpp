#include "platform/file_lock.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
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
    int fd = -1;
    do {
        // Emptied when present: nothing in it is ever used. O_NOFOLLOW: in a directory
        // that others can write to, a link planted under this name must not make us
        // truncate the file it points at.
        fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (error)
            *error = errnoText(errno);
        return nullptr;
    }
    return std::unique_ptr<FileLock>(new FlockFileLock(fd));
}

} // namespace halvex::platform
