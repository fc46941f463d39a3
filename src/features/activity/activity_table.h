#pragma once

#include "services/sign_history_service.h"

#include <QAbstractButton>
#include <QList>
#include <QWidget>

namespace halvex {

// One record of the table: certificate (with a subtitle in the compact form), website,
// time and status. A click opens the record's details.
class ActivityRow : public QAbstractButton {
    Q_OBJECT
public:
    ActivityRow(const SignRecord& record, int position, bool compact, QWidget* parent = nullptr);
    const SignRecord& record() const { return _record; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SignRecord _record;
    QRgb _fill;
    bool _compact;
};

// The table of records the activity tab and the overview draw: a header row and one row
// per record in the order given, on alternating backgrounds. A row opens
// showActivityDetail for its record.
class ActivityTable : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeaderHeight = 34;
    static constexpr int kRowHeight = 40;
    static constexpr int kCompactRowHeight = 46;

    ActivityTable(const QList<SignRecord>& records, bool compact, QWidget* parent = nullptr);

    const QList<SignRecord>& records() const { return _records; }
    bool compact() const { return _compact; }
    QList<ActivityRow*> rows() const { return _rows; }
    // The header row, to pin it over rows that scroll: taken out of the table, which
    // then holds the rows alone.
    QWidget* takeHeader();

    // "CERTIFICATE" with the name, then the subtitle: the mode's label (unless it reads
    // "signing"), then the host's profile or user, or the app when both are empty.
    static QString subtitle(const SignRecord& record);

Q_SIGNALS:
    void recordOpened(const SignRecord& record);

private:
    QList<SignRecord> _records;
    bool _compact;
    QList<ActivityRow*> _rows;
    QWidget* _header = nullptr;
};

} // namespace halvex
