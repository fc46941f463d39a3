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

class QHBoxLayout;
class QScrollBar;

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
    // Histories up to this long are indexed on the event loop at once.
    static constexpr qsizetype kIndexOnLoop = 5000;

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
    // How many records the filters run over (the service's list once it is indexed).
    qsizetype indexedCount() const { return _records.size(); }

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
    void _useIndex(QList<SignRecord> records, ActivityIndex index, quint64 generation);
    void _refresh();
    void _refreshHeader();
    void _refreshChips();
    void _refreshBody();
    void _showPage();
    QCoro::Task<void> _pickCustomRange();
    QDateTime _now() const;

    ActivityQuery _query;
    int _page = 0;
    bool _exporting = false;
    std::function<QDateTime()> _clock;

    // The list the filters run over and its index, rebuilt when the service's list
    // changes (a long one on a worker; the previous list stays shown meanwhile).
    QList<SignRecord> _records;
    ActivityIndex _index;
    const SignRecord* _indexedData = nullptr;
    qsizetype _indexedSize = -1;
    quint64 _indexGeneration = 0; // of the latest list
    quint64 _indexInUse = 0;      // of the list _index was built from
    QList<qsizetype> _shown;
    // The query _shown was worked out for, on the index of that generation.
    ActivityQuery _shownQuery;
    quint64 _shownGeneration = 0;
    QDate _shownDay;

    QLabel* _count = nullptr;
    QLineEdit* _search = nullptr;
    QToolButton* _clear = nullptr;
    QToolButton* _refreshButton = nullptr;
    QList<QPushButton*> _statusChips;
    QList<QPushButton*> _dateChips;
    QPushButton* _customChip = nullptr;
    QList<QPushButton*> _exportButtons;
    QVBoxLayout* _bodyHolder = nullptr;
    // The paged table: built once; a keystroke replaces only the table, and the
    // pagination bar when the page or the page count changes.
    QWidget* _paged = nullptr;
    QVBoxLayout* _pagedRows = nullptr;
    QVBoxLayout* _pagedColumn = nullptr;
    QHBoxLayout* _pagedHeader = nullptr; // the table's header, pinned over the rows
    QScrollBar* _pagedBar = nullptr;     // in a gutter of its own: the columns never move
    QPointer<ActivityTable> _table;
    QPointer<QWidget> _bar;
    int _barPage = -1;
    int _barPages = -1;
    // The spinner or an empty state, when shown instead of the table.
    QPointer<QWidget> _other;
};

// Where the export's save dialog starts: the folder of the last export while it exists,
// else the user's Documents folder while it exists, else the home folder.
QString exportStartFolder();

} // namespace halvex
