#pragma once

#include <QPointer>
#include <QWidget>

namespace halvex {

class HalvexTitleBar;

// The root view: the custom title bar on top of every screen, and under it the sign-in
// screen while no session is held or the home shell with one. It follows AuthSession,
// so signing in and out swap the screens without any navigation call.
class HalvexUserApp : public QWidget {
    Q_OBJECT
public:
    enum class Screen { None, SignIn, Home };

    explicit HalvexUserApp(QWidget* parent = nullptr);

    HalvexTitleBar* titleBar() const { return _titleBar; }
    // Where screens, toasts and in-window dialogs live: everything under the title bar.
    QWidget* body() const { return _body; }
    QWidget* currentScreen() const { return _screen; }
    Screen screen() const { return _kind; }

private:
    void _rebuild();

    HalvexTitleBar* _titleBar = nullptr;
    QWidget* _body = nullptr;
    QPointer<QWidget> _screen;
    Screen _kind = Screen::None;
};

} // namespace halvex
