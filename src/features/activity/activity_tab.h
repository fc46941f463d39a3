#pragma once

#include "services/activity_export.h"
#include "services/activity_query.h"

#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace halvex {

class ActivityTable;

// The home shell's activity tab: the signing history, searchable, filtered by outcome
// and date window, six records a page, with export of the filtered records to CSV or
// PDF and each record's details on a click. Other views open it with a search through
// activityFilter().
class ActivityTab : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPageSize = 6;

    explicit ActivityTab(QWidget* parent = nullptr);
    ~ActivityTab() override;

    // The clock the date windows are measured from; the system's by default.
    void setClock(std::function<QDateTime()> now);

    const ActivityQuery& query() const { return _query; }
    int page() const { return _page; }
    // The records that pass the filters, in the service's order.
    QList<SignRecord> filtered() const;
    // The table shown, or none (spinner, empty state).
    ActivityTable* table() const;
    QLineEdit* searchField() const { return _search; }

    void setStatusFilter(const QString& key);
    void setDateFilter(const QString& key);
    void setCustomRange(QDate first, QDate last);
    void setPage(int page);
    // "CSV" / "PDF": what the buttons do; completes when the message is shown.
    QCoro::Task<void> exportRecords(bool pdf);
    // The custom chip's label: "Custom range", or "5/3 – 12/3" while a custom range is
    // the date filter.
    QString customLabel() const;

private:
    void _onHistoryChanged();
    void _onExternalFilter();
    void _onSearchEdited(const QString& text);
    void _rebuildIndex();
    void _refresh();
    void _refreshHeader();
    void _refreshChips();
    void _refreshBody();
    QCoro::Task<void> _pickCustomRange();
    QDateTime _now() const;

    ActivityQuery _query;
    int _page = 0;
    bool _exporting = false;
    std::function<QDateTime()> _clock;

    // The filter data of the service's list, rebuilt when the list changes.
    ActivityIndex _index;
    const SignRecord* _indexedData = nullptr;
    qsizetype _indexedSize = -1;
    QList<qsizetype> _shown;

    QLabel* _count = nullptr;
    QLineEdit* _search = nullptr;
    QToolButton* _clear = nullptr;
    QToolButton* _refreshButton = nullptr;
    QList<QPushButton*> _statusChips;
    QList<QPushButton*> _dateChips;
    QPushButton* _customChip = nullptr;
    QList<QPushButton*> _exportButtons;
    QVBoxLayout* _bodyHolder = nullptr;
    QPointer<QWidget> _body;
};

} // namespace halvex
