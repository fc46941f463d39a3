#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace halvex::test {

// A private data directory, preferences file and keyring service name for one test
// program, so that tests never touch the user's real settings or each other.
class TestEnv {
public:
    TestEnv();
    QString path(const QString& name) const { return _dir.filePath(name); }
    QString preferencesFile() const { return path(QStringLiteral("prefs.ini")); }
    QString keyringService() const { return _service; }

private:
    QTemporaryDir _dir;
    QString _service;
};

// True when a Secret Service answers on the session bus.
bool keyringAvailable();

// The application as a user who is not signed in starts it against `serverUrl`: the
// default configuration, no session (read back from the keyring, or from memory when no
// keyring answers) and no profile.
void startSignedOut(const QString& serverUrl);

} // namespace halvex::test
