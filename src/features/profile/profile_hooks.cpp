/*
 * Fills four ShellHooks callbacks with lambdas that build the profile and about pages or forward
 * to GettingStarted, so the shell reaches them through the hooks; each page call makes a new
 * widget under the caller's parent.
 */
#include "features/profile/profile_hooks.h"

#include "features/about/about_page.h"
#include "features/onboarding/getting_started.h"
#include "features/profile/profile_screen.h"
#include "features/shell/shell_hooks.h"

namespace halvex {

void installProfileHooks(ShellHooks& hooks)
{
    hooks.profileScreen = [](QWidget* parent) -> QWidget* { return new ProfileScreen(parent); };
    hooks.aboutPage = [](QWidget* parent) -> QWidget* { return new AboutPage(parent); };
    hooks.guideSeenBy = [](qint64 userId) { return GettingStarted::seenBy(userId); };
    hooks.showGuide = [](QWidget* context, TabCallback onGo, bool firstRun) {
        return GettingStarted::show(context, std::move(onGo), firstRun);
    };
}

} // namespace halvex
