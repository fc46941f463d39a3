#pragma once

namespace halvex {

struct ShellHooks;

// Plugs the sign-in screen and the Google configuration fetch into the shell.
void installAuthHooks(ShellHooks& hooks);

} // namespace halvex
