#include "store.h"

#include <QDebug>
#include <QFile>
#include <QSqlError>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devserver {

// Qt registers connections by name for the whole process, so a random name lets several stores
// live side by side without one replacing another's connection. No file is touched until open().
Store::Store()
    : m_connection(QStringLiteral("devserver-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
}

Store::~Store()
{
    // The order matters: Qt expects no handle to a connection to remain when it is removed, so the
    // member is closed and then overwritten with an empty handle first. Queries returned by run()
    // must not outlive the store for the same reason. A store that was never opened has nothing to
    // remove.
    if (m_db.isValid()) {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

namespace {

// The database holds digests of secrets and everyone's records: it and its
// journal files are the owner's only. SQLite gives a journal the mode of its
// database, so a database made owner-only keeps its journals so too; files left
// readable by an earlier run are narrowed.
bool makeOwnerOnly(const QString &path, QString *error)
{
    const QByteArray native = QFile::encodeName(path);
    // The 0600 here takes effect just when the file is created; an existing file keeps its old
    // mode, which is why the fchmod follows. Without O_TRUNC, the contents of an existing database
    // stay as they are.
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("cannot open the database file ") + path;
        return false;
    }
    ::fchmod(fd, 0600);
    ::close(fd);
    // Journal files left by an earlier run have a mode of their own. Mode 0644 masked with 077
    // gives 044, so such a file is narrowed; 0600 gives 0 and is left alone. A missing journal
    // file is skipped.
    for (const char *suffix : {"-wal", "-shm", "-journal"}) {
        const QByteArray journal = native + suffix;
        struct stat st {};
        if (::stat(journal.constData(), &st) == 0 && (st.st_mode & 077) != 0)
            ::chmod(journal.constData(), 0600);
    }
    return true;
}

} // namespace

bool Store::open(const QString &path, QString *error)
{
    // This has to come before SQLite opens the file, since journals take their mode from the
    // database. The name ":memory:" stands for no file, and passing it on would create a real file
    // of that name.
    if (path != QLatin1String(":memory:") && !makeOwnerOnly(path, error))
        return false;
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    m_db.setDatabaseName(path);
    if (!m_db.open()) {
        if (error)
            *error = m_db.lastError().text();
        return false;
    }
    // These settings have to be made on each new connection, except WAL, which the file remembers.
    // SQLite leaves foreign keys off by default, and without them the ON DELETE CASCADE clauses of
    // the schema would do nothing. The busy timeout lets a statement wait up to 5 seconds for
    // another connection's lock.
    for (const char *pragma : {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL",
                               "PRAGMA synchronous = NORMAL", "PRAGMA busy_timeout = 5000"}) {
        QSqlQuery q(m_db);
        q.exec(QString::fromLatin1(pragma));
    }
    return createSchema(error);
}

bool Store::createSchema(QString *error)
{
    static const char *const statements[] = {
        "CREATE TABLE IF NOT EXISTS users ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " email TEXT NOT NULL UNIQUE,"
        " name TEXT NOT NULL DEFAULT '',"
        " password_hash TEXT,"
        " confirmed INTEGER NOT NULL DEFAULT 0,"
        " app_type TEXT NOT NULL DEFAULT 'user',"
        " avatar TEXT NOT NULL DEFAULT '',"
        " suspended INTEGER NOT NULL DEFAULT 0,"
        " created_at TEXT NOT NULL)",

        "CREATE TABLE IF NOT EXISTS sessions ("
        " token_hash TEXT PRIMARY KEY,"
        " user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
        " device_id TEXT NOT NULL DEFAULT '',"
        " device_name TEXT NOT NULL DEFAULT '',"
        " platform TEXT NOT NULL DEFAULT '',"
        " os_version TEXT NOT NULL DEFAULT '',"
        " created_at TEXT NOT NULL)",

        // One live code per account and purpose; only its hash is kept.
        "CREATE TABLE IF NOT EXISTS otp_codes ("
        " user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
        " purpose TEXT NOT NULL,"
        " code_hash TEXT NOT NULL,"
        " expires_at INTEGER NOT NULL,"
        " attempts_left INTEGER NOT NULL,"
        " PRIMARY KEY (user_id, purpose))",

        "CREATE TABLE IF NOT EXISTS certs ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
        " thumbprint TEXT NOT NULL UNIQUE,"
        " serial TEXT NOT NULL,"
        " subject TEXT NOT NULL,"
        " issuer TEXT NOT NULL,"
        " common_name TEXT NOT NULL,"
        " not_before TEXT NOT NULL,"
        " not_after TEXT NOT NULL,"
        " der BLOB NOT NULL,"
        " token_serial TEXT NOT NULL DEFAULT '',"
        " token_label TEXT NOT NULL DEFAULT '',"
        " token_model TEXT NOT NULL DEFAULT '',"
        " token_mfr TEXT NOT NULL DEFAULT '',"
        " platform TEXT NOT NULL DEFAULT '',"
        " registered_at TEXT NOT NULL)",

        "CREATE TABLE IF NOT EXISTS hosts ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
        " token_hash TEXT NOT NULL UNIQUE,"
        " machine TEXT NOT NULL,"
        " host_name TEXT NOT NULL DEFAULT '',"
        " host_user TEXT NOT NULL DEFAULT '',"
        " host_email TEXT NOT NULL DEFAULT '',"
        " platform TEXT NOT NULL DEFAULT '',"
        " suspended INTEGER NOT NULL DEFAULT 0,"
        " block_local_apps INTEGER NOT NULL DEFAULT 0,"
        " created_at TEXT NOT NULL,"
        " last_seen TEXT NOT NULL DEFAULT '')",

        // code: the keyed digest of the link code; sealed: the code encrypted
        // with the server secret, so that its owner can be shown it again.
        "CREATE TABLE IF NOT EXISTS link_codes ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " cert_id INTEGER NOT NULL REFERENCES certs(id) ON DELETE CASCADE,"
        " code TEXT NOT NULL UNIQUE,"
        " sealed BLOB,"
        " used INTEGER NOT NULL DEFAULT 0,"
        " host_id INTEGER,"
        " created_at TEXT NOT NULL,"
        " used_at TEXT NOT NULL DEFAULT '')",

        "CREATE TABLE IF NOT EXISTS host_certs ("
        " host_id INTEGER NOT NULL REFERENCES hosts(id) ON DELETE CASCADE,"
        " cert_id INTEGER NOT NULL REFERENCES certs(id) ON DELETE CASCADE,"
        " PRIMARY KEY (host_id, cert_id))",

        "CREATE TABLE IF NOT EXISTS blocked_sites ("
        " host_id INTEGER NOT NULL REFERENCES hosts(id) ON DELETE CASCADE,"
        " site TEXT NOT NULL,"
        " added_at TEXT NOT NULL,"
        " PRIMARY KEY (host_id, site))",

        // A record per request and user; session_id is NULL for records without one,
        // so those never replace each other.
        "CREATE TABLE IF NOT EXISTS sign_history ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
        " session_id TEXT,"
        " record TEXT NOT NULL,"
        " created_at TEXT NOT NULL)",
        "CREATE UNIQUE INDEX IF NOT EXISTS sign_history_session ON sign_history(user_id, session_id)",

        "CREATE TABLE IF NOT EXISTS sign_stats ("
        " user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,"
        " total INTEGER NOT NULL, approved INTEGER NOT NULL,"
        " denied INTEGER NOT NULL, timeout INTEGER NOT NULL)",
    };
    // Runs at each open; IF NOT EXISTS leaves present tables and their rows alone. It also means
    // that a column added to a statement above does not reach a table that already exists: that
    // takes a separate step like the one for "sealed" below. If a statement fails, the ones before
    // it stay in effect and the next open goes on from there.
    for (const char *sql : statements) {
        QSqlQuery q(m_db);
        if (!q.exec(QString::fromLatin1(sql))) {
            if (error)
                *error = q.lastError().text();
            return false;
        }
    }
    // Databases from before link codes were sealed lack the column.
    QSqlQuery columns(m_db);
    bool hasSealed = false;
    // Each row of table_info describes one column, with the column's name at index 1.
    if (columns.exec(QStringLiteral("PRAGMA table_info(link_codes)")))
        while (columns.next())
            hasSealed = hasSealed || columns.value(1).toString() == QLatin1String("sealed");
    // A new database got the column from its CREATE statement and skips this. In an upgraded one
    // the existing link codes have NULL in "sealed".
    if (!hasSealed) {
        QSqlQuery alter(m_db);
        if (!alter.exec(QStringLiteral("ALTER TABLE link_codes ADD COLUMN sealed BLOB"))) {
            if (error)
                *error = alter.lastError().text();
            return false;
        }
    }
    return true;
}

QSqlQuery Store::run(const QString &sql, const QVariantList &values)
{
    QSqlQuery q(m_db);
    // A query that could not be prepared has never been executed, so it is inactive and callers
    // see the failure as they would one from exec().
    if (!q.prepare(sql)) {
        qWarning().noquote() << "[db] prepare failed:" << q.lastError().text();
        return q;
    }
    // Binding is by position: the first value goes to the first placeholder, so the list must
    // follow the order of the placeholders in the SQL.
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec())
        qWarning().noquote() << "[db] statement failed:" << q.lastError().text();
    return q;
}

bool Store::exec(const QString &sql, const QVariantList &values)
{
    // True means that the statement ran, not that it changed a row: an UPDATE that matches nothing
    // is a success too.
    return run(sql, values).isActive();
}

std::optional<QVariant> Store::scalar(const QString &sql, const QVariantList &values)
{
    // No value stands for both a failed statement and an empty result. A row whose first column is
    // NULL is different: it gives an optional that holds a null QVariant.
    QSqlQuery q = run(sql, values);
    if (q.isActive() && q.next())
        return q.value(0);
    return std::nullopt;
}

bool Store::begin()
{
    // SQLite does not nest transactions, so a second begin() before commit() or rollback() fails.
    return m_db.transaction();
}

bool Store::commit()
{
    return m_db.commit();
}

void Store::rollback()
{
    // run() just logs a failed statement and does not end the transaction, so the caller has to
    // check its results and call this itself.
    m_db.rollback();
}

} // namespace devserver
