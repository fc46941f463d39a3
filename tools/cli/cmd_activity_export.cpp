// halvex-cli activity export: the signing history as the activity tab shows it, filtered
// the same way and written by the same CSV and PDF builders; for audits and scripts.

#include "cli.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "services/activity_export.h"
#include "services/activity_query.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "services/sign_history_service.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

namespace {

using namespace halvex;

// Checks every option before it touches the configuration or the network, so a usage mistake never
// leads to a password prompt. After that it loads the settings, signs in, refreshes the history,
// filters it and writes the file. It returns 0 when the file was saved, 1 when a step failed, 2
// for wrong options and 3 when no record passed the filters.
int run(const QStringList& args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Signs in as EMAIL (the password is read from the terminal without echo, or from the first line of standard "
        "input; the session is kept in memory only), loads the signing history and writes the records that pass the "
        "filters to FILE as CSV or PDF, like the activity tab's export. The file is replaced whole or left as it was."));
    parser.addHelpOption();
    const QCommandLineOption email(QStringLiteral("email"), QStringLiteral("The account to sign in with."),
                                   QStringLiteral("email"));
    const QCommandLineOption server(QStringLiteral("server"),
                                    QStringLiteral("Back-end base URL (default: the configured one)."),
                                    QStringLiteral("url"));
    const QCommandLineOption csv(QStringLiteral("csv"), QStringLiteral("Write CSV to this file."), QStringLiteral("file"));
    const QCommandLineOption pdf(QStringLiteral("pdf"), QStringLiteral("Write PDF to this file."), QStringLiteral("file"));
    const QCommandLineOption search(QStringLiteral("search"),
                                    QStringLiteral("Only records whose certificate, host, website, mode or status "
                                                   "holds TEXT (any letter case)."),
                                    QStringLiteral("text"));
    const QCommandLineOption status(QStringLiteral("status"), QStringLiteral("approved, denied or failed."),
                                    QStringLiteral("status"));
    const QCommandLineOption from(QStringLiteral("from"), QStringLiteral("First day, YYYY-MM-DD (with --to)."),
                                  QStringLiteral("date"));
    const QCommandLineOption to(QStringLiteral("to"), QStringLiteral("Last day, YYYY-MM-DD, included (with --from)."),
                                QStringLiteral("date"));
    parser.addOptions({email, server, csv, pdf, search, status, from, to});
    // The parser takes the first list element as the program name, so the command's name is put in
    // front; without it the first real argument would be swallowed. On --help or an unknown
    // option, process() ends the program itself and nothing below runs.
    parser.process(QStringList{QStringLiteral("halvex-cli activity export")} + args);

    auto& o = cli::out();
    auto& e = cli::err();
    // Returns the exit code as well as printing, so that each check can report and leave in one
    // statement.
    const auto usage = [&e](const QString& message) {
        e << "halvex-cli activity export: " << message << '\n' << Qt::flush;
        return 2;
    };
    if (!parser.isSet(email))
        return usage(QStringLiteral("--email is required"));
    // The two flags are equal when both or neither were given, so one comparison refuses both
    // cases.
    if (parser.isSet(csv) == parser.isSet(pdf))
        return usage(QStringLiteral("give exactly one of --csv FILE and --pdf FILE"));

    ActivityQuery query;
    query.search = parser.value(search);
    if (parser.isSet(status)) {
        const QString s = parser.value(status);
        if (s != QLatin1String("approved") && s != QLatin1String("denied") && s != QLatin1String("failed"))
            return usage(QStringLiteral("--status must be approved, denied or failed"));
        query.status = s;
    }
    // A lone --from or --to is refused, because the custom range below needs both ends.
    if (parser.isSet(from) != parser.isSet(to))
        return usage(QStringLiteral("--from and --to go together"));
    if (parser.isSet(from)) {
        const QDate first = QDate::fromString(parser.value(from), Qt::ISODate);
        const QDate last = QDate::fromString(parser.value(to), Qt::ISODate);
        // Text that does not parse gives an invalid QDate, and so does a day that does not exist,
        // such as 2023-02-30.
        if (!first.isValid() || !last.isValid())
            return usage(QStringLiteral("--from and --to take dates as YYYY-MM-DD"));
        // Equal dates pass: --from 2024-05-01 --to 2024-05-01 is a range of one day.
        if (last < first)
            return usage(QStringLiteral("--to is before --from"));
        query.date = QStringLiteral("custom");
        query.customRange = std::make_pair(first, last);
    }
    const bool asPdf = parser.isSet(pdf);
    // Exactly one of the two options is set by now, so the same flag picks both the format and the
    // path.
    const QString path = QFileInfo(parser.value(asPdf ? pdf : csv)).absoluteFilePath();

    auto& config = AppConfig::instance();
    QCoro::waitFor(config.load());
    // Applied after load() and before the session is used, so that the address from the command
    // line has the last word.
    if (parser.isSet(server))
        config.serverUrl = parser.value(server);

    // A session of its own that leaves the application's stored one alone.
    QTemporaryDir scratch;
    // The folder must exist before preferences are pointed into it. It is a local of run(), so it
    // lasts through the export and is removed when the function returns.
    if (!scratch.isValid()) {
        e << "Cannot make a temporary folder.\n" << Qt::flush;
        return 1;
    }
    // Both redirections have to come before auth.load() and login(); otherwise the session would
    // be read from, and saved to, the application's own storage.
    platform::Preferences::useFile(scratch.filePath(QStringLiteral("prefs.ini")));
    platform::SecretStore::instance().useMemoryOnly();
    auto& auth = AuthSession::instance();
    QCoro::waitFor(auth.load());
    const QString password = cli::readSecret(QStringLiteral("Password: "));
    const AuthResult signedIn = QCoro::waitFor(auth.login(parser.value(email), password));
    if (!signedIn.succeeded()) {
        // A sign-in can fall short without an error text; that case is reported as needing a
        // one-time code, which this command has no option to take.
        e << "Sign-in failed: " << signedIn.error.value_or(QStringLiteral("a one-time code is required")) << '\n'
          << Qt::flush;
        return 1;
    }

    auto& history = SignHistoryService::instance();
    QCoro::waitFor(history.refresh());
    const QList<SignRecord> records = filterRecords(history.records(), query, QDateTime::currentDateTime());
    // Leaves before writeTo() is called, so an empty result does not touch the target file. Its
    // own exit code lets a script tell "nothing matched" from a failure.
    if (records.isEmpty()) {
        e << "Nothing to export — no records match the filters (" << query.summary() << ").\n" << Qt::flush;
        return 3;
    }
    const ActivityExport::Outcome outcome =
        QCoro::waitFor(ActivityExport::writeTo(records, asPdf, query.summary(), path));
    if (!outcome.saved()) {
        e << "Export failed: " << outcome.error << '\n' << Qt::flush;
        return 1;
    }
    o << "Saved " << records.size() << (records.size() == 1 ? " record" : " records") << " to "
      << QDir::toNativeSeparators(outcome.path) << '\n'
      << Qt::flush;
    return 0;
}

} // namespace

HALVEX_CLI_COMMAND({QStringLiteral("activity"), QStringLiteral("export"),
                    QStringLiteral("Write the signing history as CSV or PDF."), run});
