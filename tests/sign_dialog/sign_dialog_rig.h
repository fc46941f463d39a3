#pragma once

// The real pieces behind the sign request dialog, for its tests and its benchmark: the
// development back end as a process, an account signed in with the application's
// services, the SoftHSM2 token registered with it, a linked host driven through the
// halvex-host executable, and the home shell that opens the dialogs.

#include "features/shell/home_shell.h"
#include "features/sign_request/sign_request_dialog.h"
#include "services/app_notifier.h"
#include "support/test_env.h"
#include "support/token_fixture.h"
#include "test_support.h"

#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace halvex::test {

// The SHA-256 of `text` in lower-case hex, as hosts send a hash.
QString hashHexOf(const QByteArray& text);

// The widget named `name` under `root` that is on screen; a body being replaced stays
// hidden until it is deleted, so the visible one is the current one.
template <typename T>
T* shown(QWidget* root, const QString& name)
{
    if (!root)
        return nullptr;
    for (T* w : root->findChildren<T*>(name))
        if (w->isVisibleTo(root))
            return w;
    return nullptr;
}

// The text of the label named `name` on screen, or a "<no …>" marker.
QString labelText(QWidget* root, const QString& name);

// Clicks the button named `name` once its layout has given it a place.
bool click(QWidget* root, const QString& name);

// A notification of ours that left the desktop, as the daemon reported it.
struct ClosedNotification {
    QString id;
    uint reason = 0; // 1 expired, 2 dismissed, 3 closed on the application's request
};

// Records each desktop notification the application hands over, then passes it on to
// the system's own backend (freedesktop notifications to the rig's real daemon), so the
// tests can read what was announced while the real path runs; and records what the
// daemon reports as closed.
class RecordingNotificationBackend : public NotificationBackend {
public:
    RecordingNotificationBackend(QList<DesktopNotification>* shown, QList<ClosedNotification>* closed)
        : _shown(shown)
        , _closed(closed)
        , _system(makeSystemNotificationBackend())
    {
    }
    QCoro::Task<std::optional<QString>> init(QString appName) override
    {
        _system->onClick = onClick;
        _system->onClosed = [this](const QString& id, uint reason) {
            *_closed << ClosedNotification{id, reason};
            if (onClosed)
                onClosed(id, reason);
        };
        co_return co_await _system->init(appName);
    }
    QCoro::Task<std::optional<QString>> show(DesktopNotification notification) override
    {
        *_shown << notification;
        co_return co_await _system->show(notification);
    }
    QCoro::Task<void> close(QString id) override { co_await _system->close(id); }

private:
    QList<DesktopNotification>* _shown;
    QList<ClosedNotification>* _closed;
    std::unique_ptr<NotificationBackend> _system;
};

// One run of halvex-host with the rig's credentials.
struct HostRun {
    std::unique_ptr<QProcess> process;
    QString output() const { return QString::fromUtf8(process->readAllStandardOutput()); }
};

class SignDialogRig {
public:
    SignDialogRig();
    ~SignDialogRig();
    // Empty when everything is up; otherwise what failed.
    QString setUp();

    // Starts halvex-host with `args` (credentials added) and leaves it running. `host` 0
    // is "Front Desk", 1 is "Back Office": two host PCs linked to the same certificate.
    HostRun startHost(const QStringList& args, int host = 0);
    // The same, waiting for it to end; its exit code and output.
    int runHost(const QStringList& args, QString* output = nullptr, int host = 0);
    // A fresh link code for the rig's certificate, and the back end's address, for a
    // test that links a host of its own.
    QString linkCode() { return _linkCode(); }
    QString baseUrl() const { return _baseUrl; }
    // The back end's id of a halvex-host host.
    qint64 hostId(int host) const { return _hostIds[host]; }
    // Suspends or resumes a halvex-host host through the back end, as the hosts tab does.
    bool setHostSuspended(int host, bool suspended);
    // Whether the daemon reported the notification closed on the application's request.
    bool closedOnRequest(const QString& notificationId) const;

    // A host connected on the channel with the second link, for messages that
    // halvex-host does not send.
    testsupport::Peer& rawHost() { return *_rawHost; }
    // A request that halvex-host cannot shape, sent by the raw host peer for the
    // registered certificate: its hash is the session id's, its application
    // "Scan Station", and `extra` adds or replaces members.
    void sendRaw(const QString& sessionId, const QJsonObject& extra = {});
    // After a case: a failed one leaves no dialog or request behind for the next; then
    // no dialog and no request are left, and the dialog's clock is the real one again.
    void endCase();
    qint64 certId() const { return _certId; }

    HomeShell* shell() const { return _shell.get(); }
    // The open dialog, if any.
    _SignRequestDialog* dialog() const;

    QList<DesktopNotification> notifications;
    QList<ClosedNotification> closedNotifications;
    bool hasNotificationDaemon() const { return _notificationDaemon.state() == QProcess::Running; }
    QStringList openedFiles;
    TokenFixture& token() { return *_token; }

private:
    QString _startServer();
    QString _linkCode();

    std::unique_ptr<TokenFixture> _token;
    std::unique_ptr<TestEnv> _env;
    QProcess _server;
    QProcess _notificationDaemon; // dunst, where installed and a display is there
    QTemporaryDir _daemonDir;
    QString _baseUrl;
    std::unique_ptr<testsupport::Http> _http;
    testsupport::Account _account;
    qint64 _certId = 0;
    QString _credentials;
    QString _credentials2;
    qint64 _hostIds[2] = {0, 0};
    std::unique_ptr<testsupport::Peer> _rawHost;
    std::unique_ptr<HomeShell> _shell;
};

} // namespace halvex::test
