#include "features/shell/page_stack.h"

#include "widgets/view_focus.h"

#include <QApplication>

namespace halvex {

PageStack::PageStack(QWidget* parent)
    : QStackedWidget(parent)
{
    setObjectName(QStringLiteral("pageStack"));
}

void PageStack::push(QWidget* page)
{
    QWidget* opener = activatingControl();
    if (!opener || !isAncestorOf(opener))
        opener = QApplication::focusWidget();
    _openers.append(opener);
    setCurrentIndex(addWidget(page));
    // The focus left with the page underneath: it goes to the new page's first control
    // unless the page took it itself.
    if (!page->isAncestorOf(QApplication::focusWidget()))
        if (QWidget* first = firstControlIn(page))
            first->setFocus(Qt::OtherFocusReason);
}

void PageStack::pop()
{
    if (count() <= 1)
        return;
    QWidget* top = widget(count() - 1);
    const QPointer<QWidget> opener = _openers.isEmpty() ? nullptr : _openers.takeLast();
    const bool hadFocus = top->isAncestorOf(QApplication::focusWidget()) || !QApplication::focusWidget();
    removeWidget(top);
    top->hide();
    top->deleteLater();
    setCurrentIndex(count() - 1);
    if (hadFocus)
        returnFocus(opener, currentWidget());
}

PageStack* PageStack::of(QWidget* widget)
{
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        if (auto* stack = qobject_cast<PageStack*>(w))
            return stack;
    }
    return nullptr;
}

bool openPage(QWidget* context, QWidget* page)
{
    PageStack* stack = PageStack::of(context);
    if (!stack) {
        delete page;
        return false;
    }
    stack->push(page);
    return true;
}

bool closePage(QWidget* context)
{
    PageStack* stack = PageStack::of(context);
    if (!stack)
        return false;
    stack->pop();
    return true;
}

} // namespace halvex
