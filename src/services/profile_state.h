#pragma once

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

namespace halvex {

namespace platform {
class Preferences;
}

// What the application shows about the signed-in person. The name and email come from
// the session at each adoption; the phone number and the avatar choice are kept per
// account on this computer. Nothing here is sent to the back end.
class ProfileState : public QObject {
    Q_OBJECT
public:
    static ProfileState& instance();

    qint64 userId() const { return _userId; }
    const QString& name() const { return _name; }
    const QString& email() const { return _email; }
    const QString& phone() const { return _phone; }
    // "" for none (initials are drawn), "memo:N" for a built-in avatar, or the
    // reference the session gave.
    const QString& avatar() const { return _avatar; }

    // One or two capital letters from the name, or "U".
    QString initials() const;

    void load();
    QCoro::Task<void> adoptAccount(qint64 userId, QString name, QString email, QString avatar);
    QCoro::Task<void> save(QString name, QString phone);
    QCoro::Task<void> setAvatar(QString avatar);

    static QString titleCase(const QString& text);

    // Forgets everything and the preferences handle; for tests.
    void resetForTests();

Q_SIGNALS:
    void changed();

private:
    ProfileState() = default;
    QString _phoneKey() const;
    QString _avatarKey() const;

    platform::Preferences* _prefs = nullptr;
    qint64 _userId = 0;
    QString _name = QStringLiteral("Halvex User");
    QString _email;
    QString _phone;
    QString _avatar;
};

} // namespace halvex
