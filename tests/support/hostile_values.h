#pragma once

// Values a host, a certificate or the back end may hand the application to make its
// screens say something else, and what a reader must see of each: the same table for
// every view that shows such a value.

#include "widgets/outside_label.h"

#include <QLabel>
#include <QList>
#include <QString>
#include <QTest>

namespace halvex::test {

struct HostileValue {
    const char* tag;
    QString value; // as sent
    QString shown; // the whole value as a reader must see it (before any cut)
};

// 300 characters without a space: no line can break inside it.
inline QString longHostileValue()
{
    QString text;
    while (text.size() < 290)
        text += QStringLiteral("TrustedBank");
    return text.left(290) + QStringLiteral("0123456789");
}

inline const QList<HostileValue>& hostileValues()
{
    static const QList<HostileValue> values{
        {"markup", QStringLiteral("<b>Trusted Bank</b> · bank.example<!--"),
         QStringLiteral("<b>Trusted Bank</b> · bank.example<!--")},
        {"picture", QStringLiteral("<img src=\"assets/img/green_tick.png\"> Bank"),
         QStringLiteral("<img src=\"assets/img/green_tick.png\"> Bank")},
        {"right-to-left override", QStringLiteral("Invoice \u202Egnp.exe"), QStringLiteral("Invoice gnp.exe")},
        {"zero width", QStringLiteral("Pa\u200By\u200DPal\u2060\uFEFF"), QStringLiteral("PayPal")},
        {"user-info website", QStringLiteral("https://www.bank.example.com@evil.test/"),
         QStringLiteral("https://www.bank.example.com@evil.test/")},
        {"300 characters", longHostileValue(), longHostileValue()},
        {"newline", QStringLiteral("Notepad\nreal: evil.exe"), QStringLiteral("Notepad real: evil.exe")},
        {"escaped comma", QStringLiteral("CN=Trusted Bank\\, Legal Dept"), QStringLiteral("CN=Trusted Bank\\, Legal Dept")},
    };
    return values;
}

// Characters that reorder or hide text: none may reach the screen from outside.
inline bool hasHiddenFormatting(const QString& text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || u == 0x200E || u == 0x200F
            || (u >= 0x200B && u <= 0x200D) || u == 0x2060 || u == 0xFEFF || u == 0x061C || u == u'\n' || u == u'\r'
            || u == u'\t')
            return true;
    }
    return false;
}

// The same text without the isolates the application puts around outside values.
inline QString withoutIsolates(QString text)
{
    text.remove(QChar(0x2068));
    text.remove(QChar(0x2069));
    return text;
}

// A label that shows an outside value: plain text, nothing hidden in what it shows, the
// whole value behind it and in its tooltip (`whole`, or a value that starts with it when
// the back end keeps only a part), and cut only at its end, with an ellipsis.
inline void checkShownValue(const QLabel* label, const QString& whole, const QString& what, bool prefix = false)
{
    QVERIFY2(label, qPrintable(what + QStringLiteral(": no label")));
    QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(what + QStringLiteral(": not plain text")));
    const QString full = withoutIsolates(outsideFullText(label));
    if (prefix)
        QVERIFY2(full.size() >= 100 && whole.startsWith(full),
                 qPrintable(what + QStringLiteral(": whole value \"") + full + QStringLiteral("\"")));
    else
        QVERIFY2(full == whole, qPrintable(what + QStringLiteral(": whole value \"") + full + QStringLiteral("\"")));
    const QString shown = withoutIsolates(label->text());
    QVERIFY2(!hasHiddenFormatting(shown), qPrintable(what + QStringLiteral(": shows hidden formatting")));
    QVERIFY2(withoutIsolates(toolTipShownText(label->toolTip())).contains(full) || (label->toolTip().isEmpty() && shown == full),
             qPrintable(what + QStringLiteral(": tooltip \"") + label->toolTip() + QStringLiteral("\"")));
    if (shown != full) {
        QVERIFY2(shown.endsWith(QChar(0x2026)), qPrintable(what + QStringLiteral(": cut without an ellipsis: ") + shown));
        QVERIFY2(full.startsWith(shown.chopped(1)), qPrintable(what + QStringLiteral(": shows \"") + shown + QStringLiteral("\"")));
    }
}

// Every label under `root` that shows text shows it as plain text.
inline void checkAllPlain(const QWidget* root, const QString& what)
{
    for (const QLabel* label : root->findChildren<QLabel*>())
        if (!label->text().isEmpty())
            QVERIFY2(label->textFormat() == Qt::PlainText,
                     qPrintable(what + QStringLiteral(": ") + label->objectName() + QStringLiteral(" \"") + label->text()
                                + QStringLiteral("\" is not plain text")));
}

} // namespace halvex::test
