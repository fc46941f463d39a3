/*
 * Gives the shell two factories, one for the token chip and one for the tab at index 1; each
 * builds its widget when called.
 */
#include "features/certificates/certificate_hooks.h"

#include "features/certificates/certificates_tab.h"
#include "features/certificates/token_views.h"
#include "features/shell/shell_hooks.h"

namespace halvex {

void installCertificateHooks(ShellHooks& hooks)
{
    hooks.tokenChip = [](QWidget* parent) -> QWidget* { return new _TokenChip(parent); };
    hooks.tabs[1] = [](QWidget* parent) -> QWidget* { return new CertificatesTab(parent); };
}

} // namespace halvex
