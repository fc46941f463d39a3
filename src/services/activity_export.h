#pragma once

#include "services/sign_history_service.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace halvex {

// Writes sign records to a file the user chooses: a CSV table with every field, or a
// printable PDF report. Holds no state but the path chooser the UI layer installs.
class ActivityExport {
public:
    // How a save ended.
    struct Outcome {
        enum class Kind { Saved, Nothing, Cancelled, Failed };
        Kind kind = Kind::Nothing;
        QString path;  // Saved: the file written
        QString error; // Failed: why
        bool saved() const { return kind == Kind::Saved; }
    };

    // Asks the user where to save: given the dialog's title, the proposed file name and
    // the one allowed extension ("csv" or "pdf"); none when the user cancelled. The UI
    // layer installs the system's save dialog; the core links no widgets.
    using PathChooser = std::function<QCoro::Task<std::optional<QString>>(QString title, QString proposedName,
                                                                           QString extension)>;
    static void setPathChooser(PathChooser chooser);
    static bool hasPathChooser();

    // Nothing to save with no records (no dialog); else asks for the path, builds the
    // file off the event loop and writes it whole.
    static QCoro::Task<Outcome> save(QList<SignRecord> records, bool pdf, QString description);
    // Builds and writes to `path` without asking; for the command line and after the
    // dialog. The file is replaced whole or left as it was.
    static QCoro::Task<Outcome> writeTo(QList<SignRecord> records, bool pdf, QString description, QString path);

    // "halvex-activity-YYYY-MM-DD.csv" (or .pdf) for `today`.
    static QString proposedName(bool pdf, const QDate& today);

    // The CSV text (15 columns, a header line, "\n" line ends), without the byte order mark.
    static QString buildCsv(const QList<SignRecord>& records);
    // The PDF document's bytes: A4 landscape, title, description, a line with the count
    // and `exportedAt`, the seven-column table over as many pages as needed, a running
    // header after the first page and "Page X of Y" on every page. Safe on a worker.
    static QByteArray buildPdfNow(const QList<SignRecord>& records, const QString& description,
                                  const QDateTime& exportedAt);
    // The same, built on a worker.
    static QCoro::Task<QByteArray> buildPdf(QList<SignRecord> records, QString description);

    // One CSV cell: quoted when it holds a comma, a semicolon, a quote or a line break; a
    // text that a spreadsheet would take for a formula (a formula sign, ASCII or
    // full-width, after any leading white space or invisible characters) is prefixed
    // with "'" first.
    static QString csvCell(const QString& text);
    // A record's time as "2025-01-31 09:15:02", as parsed; "" without a time.
    static QString timeText(const std::optional<QDateTime>& time);

    // Writes `bytes` to `path` through a temporary file in the same folder that replaces
    // the target only when complete. "" on success, else the reason. Safe on any thread.
    static QString writeWhole(const QString& path, const QByteArray& bytes);
};

} // namespace halvex
