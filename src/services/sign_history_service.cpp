#include "services/sign_history_service.h"

#include "services/auth_session.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <algorithm>

namespace halvex {

namespace {

QString text(const QJsonObject& o, QLatin1String key)
{
    return jsonText(o.value(key)).value_or(QString());
}

std::optional<QDateTime> dateOf(const QJsonObject& o, QLatin1String key)
{
    const QJsonValue v = o.value(key);
    if (!v.isString())
        return std::nullopt;
    return parseIsoDateTime(v.toString());
}

// Starts both calls before waiting for either.
template <typename A, typename B>
QCoro::Task<void> both(A a, B b)
{
    co_await std::move(a);
    co_await std::move(b);
}

} // namespace

std::optional<QDateTime> parseIsoDateTime(const QString& raw)
{
    QString t = raw.trimmed();
    if (t.size() < 10)
        return std::nullopt;
    // "2025-01-31 09:15:02" is as good as "2025-01-31T09:15:02".
    if (t.size() > 10 && t.at(10) == QLatin1Char(' '))
        t[10] = QLatin1Char('T');
    // Qt reads at most milliseconds: cut longer fractions (micro- and nanoseconds).
    static const QRegularExpression longFraction(QStringLiteral("(\\.\\d{3})\\d+"));
    t.replace(longFraction, QStringLiteral("\\1"));
    QDateTime dt = QDateTime::fromString(t, Qt::ISODateWithMs);
    if (!dt.isValid())
        return std::nullopt;
    return dt;
}

SignRecord SignRecord::fromJson(const QJsonObject& o)
{
    SignRecord r;
    r.sessionId = text(o, QLatin1String("sessionId"));
    r.status = text(o, QLatin1String("status"));
    r.mode = text(o, QLatin1String("mode"));
    r.cert = text(o, QLatin1String("cert"));
    r.host = text(o, QLatin1String("host"));
    r.hostProfile = text(o, QLatin1String("hostProfile"));
    r.hostUser = text(o, QLatin1String("hostUser"));
    r.hostEmail = text(o, QLatin1String("hostEmail"));
    r.app = text(o, QLatin1String("app"));
    r.website = text(o, QLatin1String("website"));
    r.algorithm = text(o, QLatin1String("algorithm"));
    r.docHash = text(o, QLatin1String("docHash"));
    r.ip = text(o, QLatin1String("ip"));
    r.mac = text(o, QLatin1String("mac"));
    r.error = text(o, QLatin1String("error"));
    r.time = dateOf(o, QLatin1String("time"));
    r.requestTime = dateOf(o, QLatin1String("requestTime"));

    const QJsonValue loc = o.value(QLatin1String("hostLocation"));
    if (loc.isObject()) {
        r.hostLocation = loc.toObject().toVariantMap();
    } else if (loc.isString() && !loc.toString().trimmed().isEmpty()) {
        const QJsonDocument doc = QJsonDocument::fromJson(loc.toString().toUtf8());
        if (doc.isObject())
            r.hostLocation = doc.object().toVariantMap();
    }
    return r;
}

bool SignRecord::isApproved() const
{
    return status.toLower() == QLatin1String("approved");
}

QString SignRecord::target() const
{
    if (!website.isEmpty()) {
        QString w = website;
        if (w.startsWith(QLatin1String("http://")))
            w = w.mid(7);
        else if (w.startsWith(QLatin1String("https://")))
            w = w.mid(8);
        const qsizetype slash = w.indexOf(QLatin1Char('/'));
        return slash < 0 ? w : w.left(slash);
    }
    if (!app.isEmpty())
        return app;
    return QStringLiteral("Local");
}

QString SignHistoryService::categoryOf(const QString& status)
{
    static const std::pair<const char*, const char*> rules[] = {
        {"approv", "approved"}, {"complete", "approved"}, {"success", "approved"},
        {"timeout", "timeout"}, {"timed out", "timeout"}, {"expire", "timeout"},
        {"reject", "denied"},   {"den", "denied"},        {"fail", "timeout"},
        {"error", "timeout"},
    };
    const QString s = status.toLower();
    for (const auto& [needle, category] : rules)
        if (s.contains(QLatin1String(needle)))
            return QLatin1String(category);
    return QStringLiteral("other");
}

SignHistoryService& SignHistoryService::instance()
{
    static SignHistoryService* service = new SignHistoryService();
    return *service;
}

bool SignHistoryService::_hasSession() const
{
    const auto& s = AuthSession::instance();
    return s.token().has_value() && s.userId().has_value();
}

void SignHistoryService::start()
{
    auto t = refresh();
    Q_UNUSED(t);
    if (!_refreshTimer) {
        _refreshTimer = new QTimer(this);
        connect(_refreshTimer, &QTimer::timeout, this, [this] {
            auto r = refresh();
            Q_UNUSED(r);
        });
        _refreshTimer->start(_timings.refresh);
    }
}

void SignHistoryService::stop()
{
    if (_refreshTimer) {
        _refreshTimer->stop();
        _refreshTimer->deleteLater();
        _refreshTimer = nullptr;
    }
}

void SignHistoryService::clear()
{
    stop();
    _records.clear();
    _total = _approved = _denied = _timeout = 0;
    _loading = false;
    _loaded = false;
    Q_EMIT changed();
}

QCoro::Task<void> SignHistoryService::refresh()
{
    if (!_hasSession())
        co_return;
    if (!_loaded) {
        _loading = true;
        Q_EMIT changed();
    }
    co_await both(_loadCounts(), _loadHistory());
    _recountFromRecords();
    _loading = false;
    _loaded = true;
    Q_EMIT changed();
}

QCoro::Task<void> SignHistoryService::_loadHistory()
{
    const QString path = QStringLiteral("/ws/sign-history?userId=") + QString::number(AuthSession::instance().userId().value_or(0));
    const HttpResponse r = co_await AuthSession::instance().get(path);
    if (!r.completed)
        co_return;
    const QJsonDocument doc = QJsonDocument::fromJson(r.body);
    if (!doc.isObject())
        co_return;
    const QJsonObject o = doc.object();
    QJsonValue list = o.value(QLatin1String("items"));
    if (list.isUndefined() || list.isNull())
        list = o.value(QLatin1String("history"));
    if (list.isUndefined() || list.isNull())
        list = o.value(QLatin1String("records"));
    if (!list.isArray())
        co_return;

    const QJsonArray items = list.toArray();
    QList<SignRecord> records;
    records.reserve(items.size());
    for (const QJsonValue& item : items)
        if (item.isObject())
            records.append(SignRecord::fromJson(item.toObject()));
    // Newest first; a record without a time counts as the year 0 and goes last.
    std::stable_sort(records.begin(), records.end(), [](const SignRecord& a, const SignRecord& b) {
        if (!a.time || !b.time)
            return a.time.has_value() && !b.time.has_value();
        return *a.time > *b.time;
    });
    _records = std::move(records);
}

QCoro::Task<void> SignHistoryService::_loadCounts()
{
    const QString path = QStringLiteral("/ws/sign-stats?userId=") + QString::number(AuthSession::instance().userId().value_or(0));
    const HttpResponse r = co_await AuthSession::instance().get(path);
    if (!r.completed)
        co_return;
    const QJsonDocument doc = QJsonDocument::fromJson(r.body);
    if (!doc.isObject())
        co_return;
    const QJsonObject o = doc.object();
    const QJsonValue ok = o.value(QLatin1String("ok"));
    if (!ok.isBool() || !ok.toBool())
        co_return;
    int* const targets[] = {&_total, &_approved, &_denied, &_timeout};
    const char* const keys[] = {"total", "approved", "denied", "timeout"};
    for (int i = 0; i < 4; ++i) {
        const QJsonValue v = o.value(QLatin1String(keys[i]));
        if (v.isUndefined() || v.isNull())
            continue;
        if (!v.isDouble())
            break; // a count that is not a number ends the update
        *targets[i] = static_cast<int>(v.toDouble());
    }
}

void SignHistoryService::_recountFromRecords()
{
    if (_records.isEmpty())
        return;
    int approved = 0, denied = 0, timeout = 0;
    for (const SignRecord& r : std::as_const(_records)) {
        const QString c = categoryOf(r.status);
        if (c == QLatin1String("approved"))
            ++approved;
        else if (c == QLatin1String("denied"))
            ++denied;
        else if (c == QLatin1String("timeout"))
            ++timeout;
    }
    _total = static_cast<int>(_records.size());
    _approved = approved;
    _denied = denied;
    _timeout = timeout;
}

QCoro::Task<void> SignHistoryService::recordSign(JsonBody record)
{
    if (!_hasSession())
        co_return;
    QJsonObject asObject;
    for (const auto& [key, value] : record.members())
        asObject.insert(key, value);
    _records.prepend(SignRecord::fromJson(asObject));
    _recountFromRecords();
    Q_EMIT changed();

    auto& session = AuthSession::instance();
    JsonBody history{{QStringLiteral("userId"), static_cast<qint64>(session.userId().value_or(0))}};
    for (const auto& [key, value] : record.members())
        history.add(key, value);
    co_await session.post(QStringLiteral("/ws/sign-history"), history);

    const JsonBody stats{{QStringLiteral("userId"), static_cast<qint64>(session.userId().value_or(0))},
                         {QStringLiteral("total"), _total},
                         {QStringLiteral("approved"), _approved},
                         {QStringLiteral("denied"), _denied},
                         {QStringLiteral("timeout"), _timeout}};
    co_await session.post(QStringLiteral("/ws/sign-stats"), stats);

    QTimer::singleShot(_timings.afterRecord, this, [this] {
        auto t = refresh();
        Q_UNUSED(t);
    });
}

} // namespace halvex
