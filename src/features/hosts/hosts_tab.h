#pragma once

#include "services/host_list.h"

#include <QAbstractButton>
#include <QWidget>

#include <qcoro/qcorotask.h>

class QLabel;
class QVBoxLayout;

namespace halvex {

class _HostActionsDialog;

// One host in the hosts list: its status-tinted icon, names, certificate and blocked
// website counts, the status pill and a chevron. A click opens its actions.
class _HostCard : public QAbstractButton {
    Q_OBJECT
public:
    _HostCard(const HostRecord& host, bool isNew, QWidget* parent = nullptr);
    const HostRecord& host() const { return _host; }
    bool isNew() const { return _isNew; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    HostRecord _host;
    bool _isNew;
};

// The hosts tab: the user's linked hosts as the back end lists them, five to a page,
// kept fresh by the host list's reload; a host's card opens its actions dialog.
class HostsTab : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPageSize = 5;

    explicit HostsTab(QWidget* parent = nullptr);
    ~HostsTab() override;

    int page() const { return _page; }
    const QList<HostRecord>& hosts() const { return HostList::instance().hosts(); }
    bool loading() const { return HostList::instance().loading(); }

    // Reloads the list; a silent reload that fails keeps the list shown.
    QCoro::Task<void> _load(bool silent = false);
    // Opens the actions dialog for `host` and marks the host as seen.
    void _showHostActions(const HostRecord& host);

    // "1 linked host", otherwise the number and " linked hosts".
    static QString countText(int count);

private:
    void _rebuild();
    void _setPage(int page);
    QByteArray _shownState() const;

    int _page = 0;
    QLabel* _count = nullptr;
    QVBoxLayout* _bodySlot = nullptr;
    QWidget* _body = nullptr;
    QByteArray _builtState;
};

} // namespace halvex
