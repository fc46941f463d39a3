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

#include <QProcess>
#include <QTemporaryDir>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace halvex::test {

// Records each desktop notification the application hands over, then passes it on to
// the system's own backend (freedesktop notifications to the rig's real daemon), so the
// tests can read what was announced while the real path runs.
class RecordingNotificationBackend : public NotificationBackend {
public:
    explicit RecordingNotificationBackend(QList<DesktopNotification>* shown)
        : _shown(shown)
        , _system(makeSystemNotificationBackend())
    {
    }
    QCoro::Task<std::optional<QString>> init(QString appName) override
    {
        _system->onClick = onClick;
        co_return co_await _system->init(appName);
    }
    QCoro::Task<std::optional<QString>> show(DesktopNotification notification) override
    {
        *_shown << notification;
        co_return co_await _system->show(notification);
    }

private:
    QList<DesktopNotification>* _shown;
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

    // Starts halvex-host with `args` (credentials added) and leaves it running.
    HostRun startHost(const QStringList& args);
    // The same, waiting for it to end; its exit code and output.
    int runHost(const QStringList& args, QString* output = nullptr);

    // A host connected on the channel with the second link, for messages that
    // halvex-host does not send.
    testsupport::Peer& rawHost() { return *_rawHost; }
    qint64 certId() const { return _certId; }

    HomeShell* shell() const { return _shell.get(); }
    // The open dialog, if any.
    _SignRequestDialog* dialog() const;

    QList<DesktopNotification> notifications;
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
    std::unique_ptr<testsupport::Peer> _rawHost;
    std::unique_ptr<HomeShell> _shell;
};

} // namespace halvex::test
