#pragma once

#include <QWidget>

class QLabel;

namespace halvex {

// Stand-ins for views that other parts of the application provide. Each carries a clear
// object name so tests and screenshots show which view is missing.

// A tab's place in the content card.
class TabPlaceholder : public QWidget {
    Q_OBJECT
public:
    TabPlaceholder(const QString& key, const QString& label, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _refresh();
    QString _key;
    QLabel* _detail = nullptr;
};

// A full page (profile, about) with its back control.
class PagePlaceholder : public QWidget {
    Q_OBJECT
public:
    PagePlaceholder(const QString& objectName, const QString& title, QWidget* parent = nullptr);
};

// The token chip's place in the top bar.
class TokenChipPlaceholder : public QWidget {
    Q_OBJECT
public:
    explicit TokenChipPlaceholder(QWidget* parent = nullptr);
};

} // namespace halvex
