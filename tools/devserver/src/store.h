#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <optional>

namespace devserver {

// The SQLite database of the back end. Every statement goes through `run` as a
// prepared statement with bound values; no value is ever pasted into SQL text.
class Store {
public:
    Store();
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    bool open(const QString &path, QString *error);

    // Prepares `sql`, binds `values` in order and executes it. On failure the
    // returned query is inactive and the error is logged.
    QSqlQuery run(const QString &sql, const QVariantList &values = {});
    bool exec(const QString &sql, const QVariantList &values = {});
    // First column of the first row, or none.
    std::optional<QVariant> scalar(const QString &sql, const QVariantList &values = {});

    bool begin();
    bool commit();
    void rollback();

private:
    bool createSchema(QString *error);

    QString m_connection;
    QSqlDatabase m_db;
};

} // namespace devserver
