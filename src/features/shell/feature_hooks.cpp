// The features this build plugs into the shell. Each feature adds its entries here when
// it is built; until then the shell shows a placeholder or skips the step.

#include "features/shell/shell_hooks.h"
#include "features/activity/activity_tab.h"
#include "features/activity/cert_usage_section.h"
#include "features/auth/auth_hooks.h"
#include "features/certificates/certificate_hooks.h"
#include "features/hosts/hosts_hooks.h"
#include "features/overview/overview_tab.h"
#include "features/profile/profile_hooks.h"
#include "features/settings/settings_page.h"
#include "features/sign_request/sign_request_dialog.h"

#include "services/app_notifier.h"
#include "services/cert_registry.h"
#include "services/e2ee.h"
#include "services/incoming_sign_request.h"
#include "services/sign_history_service.h"
#include "services/sign_request_service.h"
#include "services/tray_service.h"
#include "services/user_ws_client.h" // sign_request_service.h holds a QPointer to it
#include "services/token/token_service.h"

namespace halvex {

namespace {

// The sign request service as the home shell sees it.
class SignRequestServicePort final : public SignRequestPort {
public:
    SignRequestServicePort()
    {
        connect(&SignRequestService::instance(), &SignRequestService::changed, this, &SignRequestPort::changed);
    }
    void start() override { SignRequestService::instance().start(); }
    QCoro::Task<void> stop() override { co_await SignRequestService::instance().stop(); }
    std::any current() const override
    {
        const auto& current = SignRequestService::instance().current();
        return current ? std::any(*current) : std::any();
    }
    QCoro::Task<void> showDialog(QWidget* context, std::any request) override
    {
        co_await showSignRequestDialog(context, std::any_cast<IncomingSignRequest>(std::move(request)));
    }
};

class CertRegistryServicePort final : public CertRegistryPort {
public:
    CertRegistryServicePort()
    {
        connect(&CertRegistry::instance(), &CertRegistry::changed, this, &CertRegistryPort::changed);
    }
    void refresh() override { QCoro::connect(CertRegistry::instance().refresh(), this, [] {}); }
    bool ready() const override { return CertRegistry::instance().ready(); }
};

} // namespace

void installFeatureHooks()
{
    ShellHooks& hooks = ShellHooks::instance();

    // The sign-in screen and the Google client id.
    installAuthHooks(hooks);
    // The token chip, the certificates tab and their dialogs.
    installCertificateHooks(hooks);

    // The profile and about pages and the getting-started guide.
    installProfileHooks(hooks);

    // The settings page, from the profile menu and from the tray menu.
    hooks.settingsPage = [](QWidget* parent) -> QWidget* { return new SettingsPage(parent); };
    TrayService::instance().setOpenSettings([] { openTab(QStringLiteral("settings")); });

    // Start-up.
    hooks.initE2ee = [] { return E2ee::instance().init(); };
    hooks.startTokenWatcher = [] {
        auto& tokens = TokenService::instance();
        QCoro::connect(tokens.refresh(), &tokens, [] {});
        tokens.startWatching();
    };

    // The home shell's services.
    hooks.signRequests = std::make_unique<SignRequestServicePort>();
    hooks.certRegistry = std::make_unique<CertRegistryServicePort>();
    hooks.clearSignHistory = [] { SignHistoryService::instance().clear(); };

    // The overview and activity tabs, and the usage section of the certificate dialog.
    hooks.tabs[0] = [](QWidget* parent) -> QWidget* { return new OverviewTab(parent); };
    hooks.tabs[3] = [](QWidget* parent) -> QWidget* { return new ActivityTab(parent); };
    hooks.certUsageSection = [](QWidget* parent, const QString& certName) -> QWidget* {
        return new CertUsageSection(certName, parent);
    };

    // The hosts tab, the link-code section and the "New host linked" notification.
    installHostsHooks(hooks);

    // Every request the service shows is announced on the desktop, and taken down once
    // it is answered, withdrawn or expired; every automatic answer is shown too.
    SignRequestService::Notices notices;
    notices.shown = [](const IncomingSignRequest& request) {
        auto& notifier = AppNotifier::instance();
        QCoro::connect(notifier.signRequest(request.who(), request.target(), request.totp, request.sessionId), &notifier,
                       [] {});
    };
    notices.ended = [](const QString& sessionId) {
        auto& notifier = AppNotifier::instance();
        QCoro::connect(notifier.retract(sessionId), &notifier, [] {});
    };
    notices.autoAnswered = [](const SignRequestService::AutoAnswerBurst& burst) {
        auto& notifier = AppNotifier::instance();
        QCoro::connect(notifier.autoAnswered(burst.key, burst.approved, burst.count, burst.who, burst.certName),
                       &notifier, [] {});
    };
    SignRequestService::instance().setNotices(std::move(notices));
}

} // namespace halvex
