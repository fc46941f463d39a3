#include "features/shell/shell_hooks.h"

namespace halvex {

ShellHooks& ShellHooks::instance()
{
    static ShellHooks* hooks = new ShellHooks();
    return *hooks;
}

void ShellHooks::reset()
{
    instance() = ShellHooks();
}

std::function<void(const QString&)>& openTabHook()
{
    static std::function<void(const QString&)> hook;
    return hook;
}

void openTab(const QString& key)
{
    // A copy: the callback may replace the hook while it runs.
    if (auto hook = openTabHook())
        hook(key);
}

} // namespace halvex
