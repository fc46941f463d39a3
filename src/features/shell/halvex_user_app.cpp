#include "features/shell/halvex_user_app.h"

#include "features/shell/home_shell.h"
#include "features/shell/placeholders.h"
#include "features/shell/shell_hooks.h"
#include "services/auth_session.h"
#include "widgets/app_toast.h"
#include "widgets/title_bar.h"
#include "widgets/view_focus.h"

#include <QVBoxLayout>

namespace halvex {

HalvexUserApp::HalvexUserApp(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("halvexUserApp"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _titleBar = new HalvexTitleBar(this);
    column->addWidget(_titleBar);
    _body = new QWidget(this);
    _body->setObjectName(QStringLiteral("appBody"));
    markOverlayHost(_body);
    auto* bodyLayout = new QVBoxLayout(_body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(_body, 1);

    // The title bar's buttons take the focus only from the user's Tab or click; a closing
    // dialog or page or a control turning disabled sends it to the view's first control.
    keepFocusOffChrome({_titleBar->minimizeButton(), _titleBar->closeButton()}, [this]() -> QWidget* {
        if (auto* shell = qobject_cast<HomeShell*>(_screen.data()))
            return shell->currentView();
        return _screen;
    });

    connect(&AuthSession::instance(), &AuthSession::changed, this, &HalvexUserApp::_rebuild);
    _rebuild();
}

void HalvexUserApp::_rebuild()
{
    const Screen wanted = AuthSession::instance().isLoggedIn() ? Screen::Home : Screen::SignIn;
    if (wanted == _kind && _screen)
        return;

    if (_screen) {
        // The notification may come from inside the old screen (a sign-in or sign-out it
        // started), so it goes after this turn of the event loop.
        if (auto* shell = qobject_cast<HomeShell*>(_screen.data()))
            shell->dispose();
        _screen->hide();
        _body->layout()->removeWidget(_screen);
        _screen->deleteLater();
    }

    QWidget* next = nullptr;
    if (wanted == Screen::Home) {
        next = new HomeShell(_body);
    } else {
        const auto& factory = ShellHooks::instance().loginScreen;
        next = factory ? factory(_body) : nullptr;
        if (!next) {
            // A build without the sign-in screen: an empty screen in its place.
            next = new QWidget(_body);
            next->setObjectName(QStringLiteral("signInScreenMissing"));
        }
    }
    _screen = next;
    _kind = wanted;
    _body->layout()->addWidget(next);
    next->show();
}

} // namespace halvex
