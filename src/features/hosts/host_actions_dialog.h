#pragma once

#include "services/host_list.h"
#include "services/json_body.h"
#include "widgets/modal_layer.h"

#include <QJsonObject>
#include <QPointer>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace halvex {

class HostsTab;
class ToggleSwitch;

// The actions on one host, in the window's modal layer: its linked certificates, the
// "Suspend host" and "Block local apps" switches, its blocked websites, and removing it.
// Every change goes to the back end at once; the dialog works on the record as it was
// when it opened and asks the tab to reload after each change.
class _HostActionsDialog : public ModalLayer {
    Q_OBJECT
public:
    // The tab's visible reload.
    using Reload = std::function<QCoro::Task<void>()>;
    // The reload of `tab`, or nothing once the tab is gone.
    static QCoro::Task<void> reloadThrough(QPointer<HostsTab> tab);

    _HostActionsDialog(HostRecord host, Reload reload, QWidget* context);

    const HostRecord& host() const { return _host; }
    bool suspended() const { return _suspended; }
    bool blockLocalApps() const { return _blockLocalApps; }
    const QStringList& blocked() const { return _blocked; }
    bool busy() const { return _busy; }

    // The record's "hostId" as text, or "".
    QString _hostId() const { return _host.hostId(); }

    // Sends one host action: "userId" (the signed-in user, a number) and "hostId" (text)
    // first, then `extra` in its order. Gives the answer object when it says "ok": true;
    // none on any failure (network, time-out, an answer that is not such an object).
    QCoro::Task<std::optional<QJsonObject>> _post(QString path, JsonBody extra);
    // The body _post sends.
    static JsonBody postBody(qint64 userId, const QString& hostId, const JsonBody& extra);

    void _toggleSuspend(bool value);
    void _toggleBlockLocalApps(bool value);
    void _addSite();
    void _removeSite(const QString& site);
    void _removeHost();

    // How the removal confirmation names the host: the host name when it is not blank,
    // else the machine name when that is not blank, else "this host"; title-cased.
    static QString removalName(const HostRecord& host);
    static QString removalText(const HostRecord& host);

private:
    enum class Toggle { Suspend, BlockLocalApps };
    QCoro::Task<void> _runToggle(Toggle toggle, bool value);
    QCoro::Task<void> _runAddSite(QString site);
    QCoro::Task<void> _runRemoveSite(QString site);
    QCoro::Task<void> _runRemoveHost();
    void _setBusy(bool busy);
    void _refresh();
    void _rebuildSites();
    QWidget* _toggleRow(const QString& title, QRgb color, ToggleSwitch** toggle, QLabel** line, const QString& name);

    HostRecord _host;
    Reload _reload;

    bool _suspended;
    bool _blockLocalApps;
    QStringList _blocked;
    bool _busy = false;

    ToggleSwitch* _suspendSwitch = nullptr;
    ToggleSwitch* _localAppsSwitch = nullptr;
    QLabel* _suspendLine = nullptr;
    QLabel* _localAppsLine = nullptr;
    QLineEdit* _siteField = nullptr;
    QToolButton* _addButton = nullptr;
    QVBoxLayout* _sitesColumn = nullptr;
    QWidget* _sites = nullptr;
    QPushButton* _removeButton = nullptr;
};

} // namespace halvex
