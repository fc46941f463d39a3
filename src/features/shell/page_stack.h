#pragma once

#include <QList>
#include <QPointer>
#include <QStackedWidget>

namespace halvex {

// The home shell's pages: the shell itself at the bottom, full pages (profile, about)
// pushed over it and popped by their back control.
class PageStack : public QStackedWidget {
    Q_OBJECT
public:
    explicit PageStack(QWidget* parent = nullptr);

    // Shows `page` over the current one and takes ownership; the control that opened it
    // (being pressed, or holding the focus) is remembered.
    void push(QWidget* page);
    // Closes the top page; the bottom one stays. The focus goes back to the control that
    // opened the page, else to the first control of the page now shown.
    void pop();
    int depth() const { return count(); }

    // The stack that holds `widget`, or none.
    static PageStack* of(QWidget* widget);

private:
    QList<QPointer<QWidget>> _openers; // one for each pushed page
};

// Opens `page` over the page holding `context`; closes the page holding `context`.
bool openPage(QWidget* context, QWidget* page);
bool closePage(QWidget* context);

} // namespace halvex
