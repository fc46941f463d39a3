#include "features/hosts/hosts_hooks.h"

#include "features/hosts/cert_link_manager.h"
#include "features/hosts/hosts_tab.h"
#include "features/shell/shell_hooks.h"
#include "services/app_notifier.h"
#include "services/host_list.h"

namespace halvex {

void installHostsHooks(ShellHooks& hooks)
{
    hooks.tabs[2] = [](QWidget* parent) -> QWidget* { return new HostsTab(parent); };
    hooks.certLinkSection = [](QWidget* parent, qint64 certId) -> QWidget* {
        return certId >= 1 ? new CertLinkManager(certId, parent) : nullptr;
    };
    // A host the user did not link is the first sign of a stolen link code: say so on
    // the desktop, also while the window is hidden in the tray.
    HostList::instance().setNewHostNotifier([](const HostRecord& host) {
        auto& notifier = AppNotifier::instance();
        QCoro::connect(notifier.hostLinked(host.displayName(), host.secondaryName()), &notifier, [] {});
    });
}

} // namespace halvex
