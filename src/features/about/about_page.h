#pragma once

#include <QString>
#include <QWidget>

namespace halvex {

// The about page, opened from the profile menu: the product's name, description and
// version, and which server and account this application is using. The server and the
// account are read once, when the page is built.
class AboutPage : public QWidget {
    Q_OBJECT
public:
    explicit AboutPage(QWidget* parent = nullptr);

    // The server's base URL as shown: without a leading "http://" or "https://".
    static QString serverForDisplay(const QString& url);
    // The running system's name for people ("Windows", "Linux", "macOS").
    static QString platformForDisplay();
};

} // namespace halvex
