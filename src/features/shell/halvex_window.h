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
};

} // namespace halvex
