/*
 * Fills two shell hooks: one builds a LoginScreen for the given parent, the other starts
 * fetchGoogleConfig on the shared AppConfig without waiting for its result.
 */
#include "features/auth/auth_hooks.h"

#include "features/auth/login_screen.h"
#include "features/shell/shell_hooks.h"
#include "services/config.h"

namespace halvex {

void installAuthHooks(ShellHooks& hooks)
{
    hooks.loginScreen = [](QWidget* parent) -> QWidget* { return new LoginScreen(parent); };
    hooks.fetchGoogleConfig = [] {
        auto& config = AppConfig::instance();
        QCoro::connect(config.fetchGoogleConfig(), &config, [] {});
    };
}

} // namespace halvex
