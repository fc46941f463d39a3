#pragma once

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <any>
#include <array>
#include <functional>
#include <memory>

class QWidget;

namespace halvex {

// The sign request service as the home shell uses it. The service's own adapter relays
// its change notifications as changed() and hands the current request over type-erased,
// so the shell neither knows nor copies the request's type.
class SignRequestPort : public QObject {
    Q_OBJECT
public:
    // Opens the realtime channel for the signed-in user.
    virtual void start() = 0;
    // Closes the channel and forgets the requests; completes when the channel is closed.
    virtual QCoro::Task<void> stop() = 0;
    // The request shown to the user; an empty std::any when there is none.
    virtual std::any current() const = 0;
    // Opens the sign request dialog for `request` (a value current() gave) over `context`
    // and completes when the dialog closes.
    virtual QCoro::Task<void> showDialog(QWidget* context, std::any request) = 0;

Q_SIGNALS:
    void changed();
};

// The certificate registry as the home shell uses it.
class CertRegistryPort : public QObject {
    Q_OBJECT
public:
    virtual void refresh() = 0;
    // A complete refresh has finished at least once.
    virtual bool ready() const = 0;

Q_SIGNALS:
    void changed();
};

using ViewFactory = std::function<QWidget*(QWidget* parent)>;
using TabCallback = std::function<void(int)>;

// Where the features built on the shell plug in. Every entry is optional: while one is
// empty the shell uses a placeholder view or skips the step. The application fills
// them once at start (installFeatureHooks); tests put their own doubles in.
struct ShellHooks {
    static ShellHooks& instance();
    // Empties every entry; for tests.
    static void reset();

    // Home shell services.
    std::unique_ptr<SignRequestPort> signRequests;
    std::unique_ptr<CertRegistryPort> certRegistry;
    std::function<void()> clearSignHistory;
    std::function<QCoro::Task<bool>(qint64 userId)> guideSeenBy;
    std::function<QCoro::Task<void>(QWidget* context, TabCallback onGo, bool firstRun)> showGuide;

    // Views: the sign-in screen, the four tabs (overview, certificates, hosts, activity),
    // the token chip and the two pages opened from the profile menu.
    ViewFactory loginScreen;
    std::array<ViewFactory, 4> tabs;
    ViewFactory tokenChip;
    ViewFactory profileScreen;
    ViewFactory aboutPage;
    ViewFactory settingsPage;

    // The two sections the certificate detail dialog shows below a registered
    // certificate's details: the host link codes (given the registered certificate's id)
    // and its usage (given the certificate's name as the dialog shows it). While one is
    // empty the dialog leaves its slot empty.
    std::function<QWidget*(QWidget* parent, qint64 certId)> certLinkSection;
    std::function<QWidget*(QWidget* parent, const QString& certName)> certUsageSection;

    // Start-up steps of services built elsewhere.
    std::function<void()> fetchGoogleConfig;        // started, not awaited
    std::function<QCoro::Task<void>()> initE2ee;    // awaited
    std::function<void()> startTokenWatcher;        // refresh (not awaited), then watch
};

// Fills ShellHooks with the features this build has. Called once by main.
void installFeatureHooks();

// The tab hand-off: while a home shell is shown it holds a callback that selects the tab
// with the given key ("overview", "certificates", "hosts", "activity"); empty otherwise.
// To open the activity tab with a search, set activityFilter() first, then call it.
std::function<void(const QString&)>& openTabHook();
// Calls openTabHook with `key` when it is set.
void openTab(const QString& key);

} // namespace halvex
