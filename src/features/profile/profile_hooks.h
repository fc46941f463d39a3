#pragma once

namespace halvex {

struct ShellHooks;

// The pages and the guide opened from the profile menu: the profile screen, the about
// page, and the getting-started guide with its seen flag.
void installProfileHooks(ShellHooks& hooks);

} // namespace halvex
