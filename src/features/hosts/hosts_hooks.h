#pragma once

namespace halvex {

struct ShellHooks;

// Plugs the hosts tab and the certificate detail dialog's link-code section into the
// shell, and announces hosts that appear while the application runs.
void installHostsHooks(ShellHooks& hooks);

} // namespace halvex
