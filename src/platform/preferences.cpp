/*
 * Keeps one process-wide settings object and gives typed access to it over QSettings. The first
 * use of instance() creates it if need be, from a file named in the environment or else from the
 * per-user store, while useFile() replaces whatever is there. Typed reads return an empty optional
 * for a missing key, and integers and booleans also do so for a value that does not parse. Each
 * change is synced at once instead of waiting for QSettings' own delayed write.
 */
#include "platform/preferences.h"

#include <QFileInfo>
#include <QDir>

namespace halvex::platform {

namespace {
std::unique_ptr<Preferences>& slot()
{
    static std::unique_ptr<Preferences> s;
    return s;
}
} // namespace

Preferences::Preferences()
    : _settings(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                            QStringLiteral("Halvex"), QStringLiteral("Halvex User")))
{
}

Preferences::Preferences(const QString& iniPath)
    : _settings(std::make_unique<QSettings>(iniPath, QSettings::IniFormat))
{
}

Preferences& Preferences::instance()
{
    auto& s = slot();
    if (!s) {
        // The environment is consulted only while no store exists, so an earlier useFile() wins
        // over it.
        const QByteArray overridePath = qgetenv("HALVEX_PREFERENCES_FILE");
        s.reset(overridePath.isEmpty() ? new Preferences()
                                       : new Preferences(QString::fromLocal8Bit(overridePath)));
    }
    return *s;
}

void Preferences::useFile(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    // This destroys the previous store, so a reference from instance() must not be kept across the
    // call.
    slot().reset(new Preferences(path));
}

std::optional<QString> Preferences::string(const QString& key) const
{
    const QVariant v = _settings->value(key);
    if (!v.isValid())
        return std::nullopt;
    return v.toString();
}

std::optional<qint64> Preferences::integer(const QString& key) const
{
    const QVariant v = _settings->value(key);
    if (!v.isValid())
        return std::nullopt;
    bool ok = false;
    // Text is parsed too: "42" gives 42, while "abc" clears ok and reads as if the key were
    // absent.
    const qint64 n = v.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return n;
}

std::optional<bool> Preferences::boolean(const QString& key) const
{
    const QVariant v = _settings->value(key);
    if (!v.isValid())
        return std::nullopt;
    // INI files give every value back as text; accept the spellings QSettings writes.
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    // " TRUE " becomes "true" and is accepted; "yes" matches nothing below and gives an empty
    // result.
    const QString t = v.toString().trimmed().toLower();
    if (t == QLatin1String("true") || t == QLatin1String("1"))
        return true;
    if (t == QLatin1String("false") || t == QLatin1String("0"))
        return false;
    return std::nullopt;
}

bool Preferences::contains(const QString& key) const
{
    return _settings->contains(key);
}

QStringList Preferences::keys() const
{
    return _settings->allKeys();
}

void Preferences::setString(const QString& key, const QString& value)
{
    _settings->setValue(key, value);
    _settings->sync();
}

void Preferences::setInteger(const QString& key, qint64 value)
{
    _settings->setValue(key, value);
    _settings->sync();
}

void Preferences::setBoolean(const QString& key, bool value)
{
    _settings->setValue(key, value);
    _settings->sync();
}

void Preferences::remove(const QString& key)
{
    // QSettings also drops the keys grouped below this one: removing "a" takes "a/b" with it.
    _settings->remove(key);
    _settings->sync();
}

void Preferences::clear()
{
    _settings->clear();
    _settings->sync();
}

void Preferences::sync()
{
    _settings->sync();
}

QString Preferences::fileName() const
{
    return _settings->fileName();
}

} // namespace halvex::platform
