/*
 * Runs a development server process in a temporary directory and prepares it over HTTP, by SQL and
 * through the application's own session. start() comes first: it creates the server object, the
 * account and its token, which linkHosts() then uses for its requests, while restart() needs the
 * same server object. Steps that can fail return an empty string on success and a message at the
 * first failure, so a test can print the result as it is. Requests are observed from the other
 * end: answered() parses the log file and statuses() filters that list.
 */
#include "resting_backend.h"

#include "services/auth_session.h"
#include "services/config.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <qcoro/qcorotask.h>

using namespace halvex;

namespace history_rest {

namespace {

// start() also spells this address percent-encoded in its mailbox query, so the two have to change
// together.
const QString kEmail = QStringLiteral("rest@example.test");
const QString kPassword = QStringLiteral("correct horse 1");

// Inserts records 0 to count - 1 for one user. The sign_history table must already exist, which is
// why start() runs the server once before calling this.
QString writeRecords(const QString& dbPath, qint64 userId, int count)
{
    // The address of the argument makes the connection name, which keeps this connection apart
    // from Qt's default one.
    const QString name = QStringLiteral("history_rest_%1").arg(reinterpret_cast<quintptr>(&dbPath));
    QString error;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(dbPath);
        if (!db.open())
            return QStringLiteral("cannot open the server's database: ") + db.lastError().text();
        // One transaction around the whole loop spares SQLite a separate commit for every row,
        // which matters with thousands of records.
        db.transaction();
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT INTO sign_history (user_id, session_id, record, created_at) VALUES (?, ?, ?, ?)"));
        for (int i = 0; i < count && error.isEmpty(); ++i) {
            const QJsonObject record = historyRecord(i);
            // The session and time columns are taken from the JSON record itself, so the row and
            // the record stored in it agree.
            q.addBindValue(userId);
            q.addBindValue(record.value(QStringLiteral("sessionId")).toString());
            q.addBindValue(QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact)));
            q.addBindValue(record.value(QStringLiteral("time")).toString());
            if (!q.exec())
                error = QStringLiteral("cannot write a history record: ") + q.lastError().text();
        }
        db.commit();
        db.close();
    }
    // Qt wants no QSqlDatabase or QSqlQuery left on a connection when it is removed; the inner
    // block has destroyed both by now.
    QSqlDatabase::removeDatabase(name);
    return error;
}

} // namespace

// The result depends on the index alone, so tests can predict it: 4999 gives "rest-004999". Sevens
// are tested before elevens, so 0 and 77 are Denied, 11 is Timeout and 1 is Approved; 5,000
// records hold 715 denied, 390 timed out and 3,895 approved. The hash is padded to 64 hex digits,
// the length of a SHA-256 digest, and index 1 ends in 9e3779b1. Times are one minute apart.
QJsonObject historyRecord(int i)
{
    // Records go in oldest first: the server lists the newest (the last written) first.
    return QJsonObject{
        {QStringLiteral("sessionId"), QStringLiteral("rest-%1").arg(i, 6, 10, QLatin1Char('0'))},
        {QStringLiteral("status"), i % 7 == 0 ? QStringLiteral("Denied") : i % 11 == 0 ? QStringLiteral("Timeout") : QStringLiteral("Approved")},
        {QStringLiteral("mode"), QStringLiteral("Remote (desktop)")},
        {QStringLiteral("host"), QStringLiteral("FRONT-DESK-%1").arg(i % 4)},
        {QStringLiteral("website"), QStringLiteral("https://portal.example.test/contracts/sign")},
        {QStringLiteral("cert"), QStringLiteral("Sam Signer")},
        {QStringLiteral("algorithm"), QStringLiteral("SHA-256")},
        {QStringLiteral("docHash"), QStringLiteral("%1").arg(static_cast<quint64>(i) * 2654435761u, 64, 16, QLatin1Char('0'))},
        {QStringLiteral("hostLocation"), QStringLiteral("{\"latitude\":48.1,\"longitude\":11.5}")},
        {QStringLiteral("time"), QDateTime::fromSecsSinceEpoch(1760000000 + i * 60LL, Qt::UTC).toString(Qt::ISODate)}};
}

// Lies in the same directory that start() passes to the server process.
QString RestingBackend::logPath() const
{
    return _dir.filePath(QStringLiteral("devserver.log"));
}

// The order matters: the account's id is needed for the history rows, and the application signs in
// last, when the server is running with its history in place.
QString RestingBackend::start(int records, const QStringList& extraArgs)
{
    _server = std::make_unique<host_e2e::DevServerProcess>(QStringLiteral(HALVEX_DEVSERVER_BIN), _dir.path(), extraArgs);
    if (!_server->start())
        return QStringLiteral("halvex-devserver did not start");

    // The account, confirmed with the code from the development mailbox.
    testsupport::Http http(_server->httpUrl);
    const QJsonObject signup = http.post(QStringLiteral("/api/auth/signup"),
                                         {{QStringLiteral("name"), QStringLiteral("Sam Signer")}, {QStringLiteral("email"), kEmail},
                                          {QStringLiteral("password"), kPassword}, {QStringLiteral("appType"), QStringLiteral("user")}});
    if (!signup.value(QStringLiteral("requiresOtp")).toBool())
        return QStringLiteral("sign-up refused");
    // The @ is written as %40 because the address is part of the URL's query.
    const QString code = http.get(QStringLiteral("/dev/codes?email=rest%40example.test")).value(QStringLiteral("code")).toString();
    const QJsonObject data = http.post(QStringLiteral("/api/auth/verify-otp"),
                                       {{QStringLiteral("email"), kEmail}, {QStringLiteral("otp"), code},
                                        {QStringLiteral("purpose"), QStringLiteral("signup")}})
                                 .value(QStringLiteral("data")).toObject();
    // A refused confirmation has no id in its data, which reads as 0 and is caught by the next
    // check.
    _account = {data.value(QStringLiteral("id")).toInteger(), data.value(QStringLiteral("token")).toString(), kEmail};
    if (_account.id <= 0)
        return QStringLiteral("the account was not confirmed");

    // The history goes straight into the stopped server's database.
    if (records > 0) {
        // The server is stopped first so that the rows are written while it does not have the
        // database open.
        if (!_server->stop())
            return QStringLiteral("halvex-devserver did not stop");
        const QString written = writeRecords(_server->dbPath(), _account.id, records);
        if (!written.isEmpty())
            return written;
        if (!_server->start())
            return QStringLiteral("halvex-devserver did not start again");
    }

    // AppConfig and AuthSession are shared by the whole process, and each test makes its own
    // backend, so the addresses are replaced and the old session is reset before the new sign-in.
    AppConfig::instance().serverUrl = _server->httpUrl;
    AppConfig::instance().wsUrl = _server->wsUrl;
    auto& session = AuthSession::instance();
    session.resetForTests();
    // waitFor() runs an event loop until the task ends, so start() returns with the sign-in
    // finished.
    QCoro::waitFor(session.load());
    if (!QCoro::waitFor(session.login(kEmail, kPassword)).succeeded())
        return QStringLiteral("the application could not sign in");
    return QString();
}

// Needs an earlier start(). The account and token in this object are kept, and the new options are
// set between stop and start.
QString RestingBackend::restart(const QStringList& extraArgs)
{
    if (!_server->stop())
        return QStringLiteral("halvex-devserver did not stop");
    // The same port and database, so that the signed-in application finds it again.
    _server->setExtraArgs(extraArgs);
    return _server->start() ? QString() : QStringLiteral("halvex-devserver did not start again");
}

// May be called repeatedly: the certificate is made once and the host numbers carry on, so
// linkHosts(2) followed by linkHosts(1) adds HOST-1, HOST-2 and then HOST-3.
QString RestingBackend::linkHosts(int count)
{
    testsupport::Http http(_server->httpUrl);
    // An id of 0 means that no certificate has been registered yet; later calls skip this block.
    if (_certId <= 0) {
        testsupport::TestCert cert;
        if (!cert.create(_dir.path(), QStringLiteral("Sam Signer"), QStringLiteral("ec")))
            return QStringLiteral("the openssl CLI could not make a certificate");
        const QJsonObject registered =
            http.post(QStringLiteral("/api/device/register-cert"), cert.registrationBody(_account.id), _account.token);
        _certId = registered.value(QStringLiteral("data")).toObject().value(QStringLiteral("certificateId")).toInteger();
        if (_certId <= 0)
            return QStringLiteral("the certificate was not registered: ") + QString::fromUtf8(QJsonDocument(registered).toJson());
    }
    for (int i = 0; i < count; ++i) {
        // Each host is linked with a code requested just for it.
        const QString code = http.post(QStringLiteral("/ws/cert-link/generate"), {{QStringLiteral("certId"), _certId}}, _account.token)
                                 .value(QStringLiteral("linkCode")).toString();
        // The counter goes up before the request, so the number of a failed link is not used
        // again.
        const QString machine = QStringLiteral("HOST-%1").arg(++_hosts);
        const QJsonObject linked = http.post(QStringLiteral("/host/link"),
                                             {{QStringLiteral("linkCode"), code}, {QStringLiteral("machine"), machine},
                                              {QStringLiteral("hostName"), QStringLiteral("Front Desk %1").arg(_hosts)},
                                              {QStringLiteral("hostUser"), QStringLiteral("clerk")},
                                              {QStringLiteral("hostEmail"), QStringLiteral("clerk@example.test")}});
        if (linked.value(QStringLiteral("hostId")).toInteger() <= 0)
            return QStringLiteral("linking %1 failed").arg(machine);
    }
    return QString();
}

// Does nothing before start(). The server object itself stays, so restart() still has one to work
// with.
void RestingBackend::stop()
{
    if (_server)
        _server->stop();
}

// Reads the log from its beginning on every call, so a test can poll it. A log that cannot be
// opened gives an empty list.
QList<Answered> RestingBackend::answered() const
{
    QList<Answered> out;
    QFile log(logPath());
    if (!log.open(QIODevice::ReadOnly))
        return out;
    // Expects the tag, one word, the method, the path and a three-digit status at the end of the
    // line: "[http] x GET /ws/hosts 304" gives GET, /ws/hosts and 304. The trailing \s* takes in
    // the line break that readLine() keeps.
    static const QRegularExpression line(QStringLiteral("\\[http\\] \\S+ ([A-Za-z]+) (\\S+) (\\d{3})\\s*$"));
    while (!log.atEnd()) {
        const auto m = line.match(QString::fromUtf8(log.readLine()));
        // Lines of other kinds are skipped. The method is put in upper case, so callers compare
        // with "GET" or "POST".
        if (m.hasMatch())
            out.append({m.captured(1).toUpper(), m.captured(2), m.captured(3).toInt()});
    }
    return out;
}

// The path must equal the logged one exactly, including any query. Repeated requests stay separate
// entries, so the size of the list is the number of answers.
QList<int> RestingBackend::statuses(const QString& method, const QString& path) const
{
    QList<int> out;
    for (const Answered& a : answered())
        if (a.method == method && a.path == path)
            out.append(a.status);
    return out;
}

} // namespace history_rest
