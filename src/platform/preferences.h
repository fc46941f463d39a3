#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>

namespace halvex::platform {

// The persistent, flat key-value preferences store: texts, integers and booleans.
// On Windows it is the registry (QSettings' native format); on Linux an INI file under
// the user's configuration folder. Tests point it at a file of their own with useFile().
class Preferences {
public:
    static Preferences& instance();

    // Points the process-wide store at `path` (an INI file). Used by tests and by
    // development runs that must not touch the user's real preferences.
    static void useFile(const QString& path);

    std::optional<QString> string(const QString& key) const;
    std::optional<qint64> integer(const QString& key) const;
    std::optional<bool> boolean(const QString& key) const;
    bool contains(const QString& key) const;
    QStringList keys() const;

    void setString(const QString& key, const QString& value);
    void setInteger(const QString& key, qint64 value);
    void setBoolean(const QString& key, bool value);
    void remove(const QString& key);

    // Removes every key of every part of the application.
    void clear();

    // Writes pending changes to permanent storage.
    void sync();

    QString fileName() const;

private:
    Preferences();
    explicit Preferences(const QString& iniPath);
    std::unique_ptr<QSettings> _settings;
};

} // namespace halvex::platform
