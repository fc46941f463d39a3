#include "features/shell/page_stack.h"

namespace halvex {

PageStack::PageStack(QWidget* parent)
    : QStackedWidget(parent)
{
    setObjectName(QStringLiteral("pageStack"));
}

void PageStack::push(QWidget* page)
{
    setCurrentIndex(addWidget(page));
}

void PageStack::pop()
{
    if (count() <= 1)
        return;
    QWidget* top = widget(count() - 1);
    removeWidget(top);
    top->deleteLater();
    setCurrentIndex(count() - 1);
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
