#pragma once

#include <QWidget>

class QLabel;

namespace halvex {

// The root view: shows the sign-in screen while no session is held and the home shell
// with one, rebuilding on every change of the session.
class HalvexUserApp : public QWidget {
    Q_OBJECT
public:
    explicit HalvexUserApp(QWidget* parent = nullptr);

private:
    void _rebuild();
    QLabel* _status = nullptr;
};

} // namespace halvex
