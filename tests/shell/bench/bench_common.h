#pragma once

// What the two measured programs share: the first-frame marker and the memory report.

#include <QByteArray>
#include <QEvent>
#include <QFile>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace bench {

// Resident memory of this process in kB, from /proc.
inline long residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Prints "first-frame" once the watched widget has painted and, in "rss SECONDS" mode,
// "rss-kb N" after that many seconds; then quits.
class FrameWatch : public QObject {
public:
    explicit FrameWatch(int rssSeconds)
        : _rssSeconds(rssSeconds)
    {
    }
    void watch(QWidget* widget) { widget->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !_seen) {
            _seen = true;
            watched->removeEventFilter(this);
            // After this paint has been flushed to the window.
            QTimer::singleShot(0, this, [this] { _painted(); });
        }
        return false;
    }

private:
    void _painted()
    {
        std::printf("first-frame\n");
        std::fflush(stdout);
        if (_rssSeconds <= 0) {
            std::exit(0);
        }
        QTimer::singleShot(_rssSeconds * 1000, this, [] {
            std::printf("rss-kb %ld\n", residentKb());
            std::fflush(stdout);
            std::exit(0);
        });
    }
    int _rssSeconds;
    bool _seen = false;
};

// "frame" (default) or "rss SECONDS" from the command line.
inline int rssSecondsFrom(int argc, char* argv[])
{
    if (argc >= 3 && QByteArray(argv[1]) == "rss")
        return QByteArray(argv[2]).toInt();
    return 0;
}

} // namespace bench
