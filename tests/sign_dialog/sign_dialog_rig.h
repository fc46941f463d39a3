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
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace halvex::test {

// Desktop notifications as the application hands them over; no notification service
// runs in the test session, so this stands in for it and records each one.
class FakeNotificationBackend : public NotificationBackend {
public:
    explicit FakeNotificationBackend(QList<DesktopNotification>* shown)
        : _shown(shown)
    {
    }
    QCoro::Task<std::optional<QString>> init(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> show(DesktopNotification notification) override
    {
        *_shown << notification;
        co_return std::nullopt;
    }

private:
    QList<DesktopNotification>* _shown;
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
    QString _baseUrl;
    std::unique_ptr<testsupport::Http> _http;
    testsupport::Account _account;
    qint64 _certId = 0;
    QString _credentials;
    std::unique_ptr<testsupport::Peer> _rawHost;
    std::unique_ptr<HomeShell> _shell;
};

} // namespace halvex::test
