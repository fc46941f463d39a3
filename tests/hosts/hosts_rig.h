#pragma once

// The real pieces behind the hosts views, for their tests: halvex-devserver as a
// process, an account signed in with the application's services, the SoftHSM2 token's
// certificate registered with it, host PCs linked with real link codes through the
// halvex-host executable, a real notification daemon on the test session's bus, and a
// window to put the views in.

#include "host_process_fixture.h"
#include "features/hosts/hosts_tab.h"
#include "features/shell/home_shell.h"

#include "services/app_notifier.h"
#include "support/test_env.h"
#include "support/token_fixture.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>

#include <chrono>
#include <memory>

namespace halvex::test {

// Records what the application hands to the notification service, then passes it on to
// the system's own backend (freedesktop notifications to the real daemon).
class RecordingNotifications : public NotificationBackend {
public:
    explicit RecordingNotifications(QList<DesktopNotification>* shown);
    QCoro::Task<std::optional<QString>> init(QString appName) override;
    QCoro::Task<std::optional<QString>> show(DesktopNotification notification) override;
    QCoro::Task<void> close(QString id) override;

private:
    QList<DesktopNotification>* _shown;
    std::unique_ptr<NotificationBackend> _system;
};

struct HostExit {
    int code = -1;
    QString output;
};

// The descendant of `root` named `name` that was not hidden on purpose (a body being
// replaced is hidden until it is deleted), or none.
template <typename T = QWidget>
T* child(QWidget* root, const QString& name)
{
    for (auto* w : root->findChildren<T*>(name))
        if (!(w->testAttribute(Qt::WA_WState_ExplicitShowHide) && w->testAttribute(Qt::WA_WState_Hidden)))
            return w;
    return nullptr;
}

class HostsRig {
public:
    HostsRig();
    ~HostsRig();
    // Empty when everything is up; otherwise what failed.
    QString setUp();

    QString baseUrl() const { return _server->httpUrl; }
    qint64 certId() const { return _signer.certId; }
    const testsupport::Account& account() const { return _signer.account; }
    testsupport::Http& http() { return *_http; }
    host_e2e::DevServerProcess& server() { return *_server; }

    // A fresh link code for the registered certificate, issued by the back end.
    QString newLinkCode();
    // Runs halvex-host with its own credentials file `who` (one file per host PC).
    HostExit runHost(const QString& who, const QStringList& args);
    // Links a new host PC `who` with a fresh code; its host id, or 0.
    qint64 linkHost(const QString& who, const QString& machine, const QString& hostName = {});
    // A signing request from `who` with a short wait: 4 when blocked by the host's rules,
    // 5 when the back end took it and nobody answered in time, 1 when refused otherwise.
    HostExit sign(const QString& who, const QStringList& targetArgs);

    // Puts up the home shell as the application shows it (dark theme, 1100×720) with the
    // hosts tab open and the host list reloading every `reload`; sign requests and the
    // certificate registry are left out. Empty when it is up; otherwise what failed.
    static QString showHostsTab(std::unique_ptr<HomeShell>& shell, HostsTab*& tab,
                                std::chrono::milliseconds reload);
    // Disposes of the shell and forgets the feature hooks.
    static void closeShell(std::unique_ptr<HomeShell>& shell);

    // What the real notification daemon keeps in its history (dunstctl history), or
    // empty when no daemon of ours runs.
    QByteArray daemonHistory();
    bool daemonRunning() const { return _daemon.state() == QProcess::Running; }

    QList<DesktopNotification> notifications;

private:
    std::unique_ptr<TokenFixture> _token;
    std::unique_ptr<TestEnv> _env;
    QTemporaryDir _dir;
    std::unique_ptr<host_e2e::DevServerProcess> _server;
    std::unique_ptr<testsupport::Http> _http;
    host_e2e::Signer _signer;
    QProcess _daemon;
};

// Saves a grab of `widget` at `size` under the screenshot folder (HALVEX_SCREENSHOT_DIR,
// else the temporary folder) as `name`.png.
void saveScreenshot(QWidget* widget, const QSize& size, const QString& name);

} // namespace halvex::test
