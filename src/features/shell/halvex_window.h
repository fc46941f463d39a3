#pragma once

#include "services/tray_service.h"

#include <QWidget>

namespace halvex {

class HalvexUserApp;

// The frameless main window. Its close event goes to TrayService, which hides it while
// closing is prevented; only the tray's "Exit" destroys it.
class HalvexWindow : public QWidget, public WindowControl {
    Q_OBJECT
public:
    static constexpr QSize kSize{1040, 680};
    static constexpr QSize kMinimumSize{880, 600};

    explicit HalvexWindow(QWidget* parent = nullptr);

    void setRoot(HalvexUserApp* root);

    // Where the window goes on a screen whose free area is `available`: centred at the
    // usual size (`centre`), or kept where it is (`current`), in both cases no larger
    // than the area and moved so that all of it, title bar first, lies on the screen.
    static QRect placement(const QRect& available, const QRect& current, bool centre);
    // Places the window on the screen that holds it (see placement).
    void fitToScreen(bool centre);
    HalvexUserApp* root() const { return _root; }

    // WindowControl
    void showAndFocus() override;
    void hide() override;
    void minimize() override;
    void destroy() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    HalvexUserApp* _root = nullptr;
    bool _followsScreen = false;
};

} // namespace halvex
