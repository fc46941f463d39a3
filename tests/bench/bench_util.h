#pragma once

// Small helpers shared by the benchmarks.

#include <QElapsedTimer>
#include <QList>
#include <QTimer>

#include <algorithm>

namespace halvex::bench {

inline double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v.at(v.size() / 2);
}

// Tracks the longest gap between 5 ms ticks of the event loop, and when it ended.
struct StallMeter {
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0, longest = 0, longestEndedAt = 0;
    StallMeter()
    {
        timer.setInterval(5);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, &timer, [this] {
            const qint64 now = clock.elapsed();
            if (now - last > longest) {
                longest = now - last;
                longestEndedAt = now;
            }
            last = now;
        });
        clock.start();
        timer.start();
    }
};

} // namespace halvex::bench
