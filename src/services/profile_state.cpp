/*
 * Keeps the signed-in person's display details in one shared object and emits changed() after each
 * load, adoption or edit. load() attaches the preferences and has to come before adoptAccount(),
 * which otherwise finds no stored phone number or avatar. The coroutines contain no co_await, so
 * their work is done when the call returns.
 */
#include "services/profile_state.h"

#include "platform/preferences.h"

#include <QRegularExpression>

namespace halvex {

namespace {
QStringList words(const QString& text)
{
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    return text.trimmed().split(whitespace, Qt::SkipEmptyParts);
}

// The first character of a word, a whole surrogate pair when it is one.
QString firstChar(const QString& word)
{
    if (word.size() >= 2 && word.at(0).isHighSurrogate() && word.at(1).isLowSurrogate())
        return word.left(2);
    return word.left(1);
}
} // namespace

ProfileState& ProfileState::instance()
{
    // Allocated once and not deleted, so it stays usable while other static objects are destroyed
    // at exit.
    static ProfileState* state = new ProfileState();
    return *state;
}

void ProfileState::resetForTests()
{
    _prefs = nullptr;
    _userId = 0;
    _name = QStringLiteral("Halvex User");
    _email.clear();
    _phone.clear();
    _avatar.clear();
}

QString ProfileState::_phoneKey() const
{
    return QStringLiteral("profile_phone_") + QString::number(_userId);
}

QString ProfileState::_avatarKey() const
{
    return QStringLiteral("profile_avatar_") + QString::number(_userId);
}

void ProfileState::load()
{
    _prefs = &platform::Preferences::instance();
    Q_EMIT changed();
}

QCoro::Task<void> ProfileState::adoptAccount(qint64 userId, QString name, QString email, QString avatar)
{
    // Set before the lookups below, because both preference keys are built from it.
    _userId = userId;
    const QString trimmedName = name.trimmed();
    if (!trimmedName.isEmpty()) {
        _name = trimmedName;
    } else {
        const qsizetype at = email.indexOf(QLatin1Char('@'));
        _name = at < 0 ? email : email.left(at);
    }
    _email = email.trimmed();
    _phone = _prefs ? _prefs->string(_phoneKey()).value_or(QString()) : QString();
    const QString stored = _prefs ? _prefs->string(_avatarKey()).value_or(QString()) : QString();
    // A stored choice wins over the session's avatar. Storing an empty one through setAvatar()
    // brings the session's back at the next adoption.
    _avatar = stored.isEmpty() ? avatar : stored;
    Q_EMIT changed();
    co_return;
}

QCoro::Task<void> ProfileState::save(QString name, QString phone)
{
    _name = name.trimmed();
    _phone = phone.trimmed();
    if (_prefs)
        _prefs->setString(_phoneKey(), _phone);
    Q_EMIT changed();
    co_return;
}

QCoro::Task<void> ProfileState::setAvatar(QString avatar)
{
    _avatar = avatar;
    if (_prefs)
        _prefs->setString(_avatarKey(), _avatar);
    Q_EMIT changed();
    co_return;
}

QString ProfileState::titleCase(const QString& text)
{
    QStringList out;
    for (const QString& w : words(text)) {
        const QString first = firstChar(w);
        out << first.toUpper() + w.mid(first.size()).toLower();
    }
    return out.join(QLatin1Char(' '));
}

QString ProfileState::initials() const
{
    const QStringList parts = words(_name);
    if (parts.isEmpty())
        return QStringLiteral("U");
    if (parts.size() == 1)
        return firstChar(parts.at(0)).toUpper();
    // Only the first two words count: "one two three" gives "OT".
    return firstChar(parts.at(0)).toUpper() + firstChar(parts.at(1)).toUpper();
}

} // namespace halvex
