#pragma once

// Test doubles for the services the shell plugs in through ShellHooks. They stand in for
// the sign request service and the certificate registry, which live in other parts of
// the application; each records what the shell asked of it.

#include "features/shell/shell_hooks.h"

#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <chrono>

namespace halvex::test {

// Requests are plain session ids; the head of the queue is the current request. A
// dialog stays "open" until closeDialog(), which, like the real dialog, first lets the
// service move on to the next request and then closes.
class FakeSignRequests : public SignRequestPort {
    Q_OBJECT
public:
    QStringList queue;
    QStringList shown;       // requests a dialog was opened for, in order
    QStringList log;         // "start", "stop begins", "stop ends"
    int openDialogs = 0;
    int mostOpenAtOnce = 0;
    QList<QPointer<QWidget>> dialogContexts;
    std::chrono::milliseconds stopTakes{30};

    void start() override { log << QStringLiteral("start"); }

    QCoro::Task<void> stop() override
    {
        log << QStringLiteral("stop begins");
        co_await QCoro::sleepFor(stopTakes); // the channel takes a moment to close
        queue.clear();
        log << QStringLiteral("stop ends");
        Q_EMIT changed();
    }

    std::any current() const override
    {
        if (queue.isEmpty())
            return {};
        return queue.first();
    }

    QCoro::Task<void> showDialog(QWidget* context, std::any request) override
    {
        shown << std::any_cast<QString>(request);
        dialogContexts << QPointer<QWidget>(context);
        ++openDialogs;
        mostOpenAtOnce = qMax(mostOpenAtOnce, openDialogs);
        co_await qCoro(this, &FakeSignRequests::dialogClosed);
        --openDialogs;
    }

    void arrive(const QString& id)
    {
        queue << id;
        Q_EMIT changed();
    }

    void closeDialog()
    {
        if (!queue.isEmpty())
            queue.removeFirst();
        Q_EMIT changed();
        Q_EMIT dialogClosed();
    }

Q_SIGNALS:
    void dialogClosed();
};

class FakeCertRegistry : public CertRegistryPort {
    Q_OBJECT
public:
    int refreshes = 0;
    bool isReady = false;

    void refresh() override { ++refreshes; }
    bool ready() const override { return isReady; }

    void notify(bool ready_)
    {
        isReady = ready_;
        Q_EMIT changed();
    }
};

} // namespace halvex::test
