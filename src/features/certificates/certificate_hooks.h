#pragma once

namespace halvex {

struct ShellHooks;

// Puts the token chip and the certificates tab into the shell.
void installCertificateHooks(ShellHooks& hooks);

} // namespace halvex
