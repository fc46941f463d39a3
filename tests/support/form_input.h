#pragma once

// Filling in and pressing the named controls of a form, as a user does.

#include <QAbstractButton>
#include <QLatin1String>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

namespace halvex::test {

// The descendant of `parent` with the object name `name`, or none.
template <typename T = QWidget>
T* child(QWidget* parent, const char* name)
{
    return parent->findChild<T*>(QLatin1String(name));
}

// Clicks the named button; it must be there and enabled.
inline void click(QWidget* parent, const char* name)
{
    auto* button = child<QAbstractButton>(parent, name);
    QVERIFY2(button, name);
    QVERIFY2(button->isEnabled(), name);
    QTest::mouseClick(button, Qt::LeftButton);
}

// Empties the named field and types `text` into it key by key.
inline void type(QWidget* parent, const char* name, const QString& text)
{
    auto* field = child<QLineEdit>(parent, name);
    QVERIFY2(field, name);
    field->clear();
    QTest::keyClicks(field, text);
}

} // namespace halvex::test
