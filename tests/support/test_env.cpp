/*
 * Redirects the process-wide preferences and secret store to places of the test's own, and puts
 * the shared configuration, session and profile objects into a signed-out start state.
 */
#include "support/test_env.h"

#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "services/profile_state.h"

#include <QCoroTask>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QUuid>

namespace halvex::test {

TestEnv::TestEnv()
    : _service(QStringLiteral("Halvex User test ") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    qputenv("ProgramData", _dir.path().toLocal8Bit());
    platform::Preferences::useFile(preferencesFile());
    auto& secrets = platform::SecretStore::instance();
    secrets.resetForTests();
    secrets.setServiceName(_service);
}

bool keyringAvailable()
{
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    // A service that is not running but can be activated counts too, since the bus starts it on
    // first use.
    return bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value()
        || bus.interface()->activatableServiceNames().value().contains(QStringLiteral("org.freedesktop.secrets"));
}

void startSignedOut(const QString& serverUrl)
{
    // The choice of store comes before the session load below, which reads from it.
    if (!keyringAvailable())
        platform::SecretStore::instance().useMemoryOnly();
    auto& config = AppConfig::instance();
    config.resetToDefaults();
    config.serverUrl = serverUrl;
    auto& session = AuthSession::instance();
    session.resetForTests();
    // Blocks until the asynchronous load has finished, so the profile is reset and loaded after
    // the session is settled.
    QCoro::waitFor(session.load());
    ProfileState::instance().resetForTests();
    ProfileState::instance().load();
}

} // namespace halvex::test
