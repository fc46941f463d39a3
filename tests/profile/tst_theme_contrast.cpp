// The theme's text and background pairs keep a readable contrast (WCAG 2 ratio), the
// error toast draws its text in the readable colour, and buttons show keyboard focus as
// a ring along their own rounded outline, never after a click.

#include "theme.h"
#include "widgets/app_toast.h"
#include "widgets/focus_ring.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>

using namespace halvex;

namespace {

double channel(int value)
{
    const double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(QRgb c)
{
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

// The WCAG 2 contrast ratio of two opaque colours, 1 to 21.
double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a), lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

bool near(QRgb a, QRgb b, int tolerance = 24)
{
    return qAbs(qRed(a) - qRed(b)) <= tolerance && qAbs(qGreen(a) - qGreen(b)) <= tolerance
        && qAbs(qBlue(a) - qBlue(b)) <= tolerance;
}

} // namespace

class TestThemeContrast : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        HalvexTheme::dark().apply(*qApp);
    }

    void ratioOfKnownPairs()
    {
        QCOMPARE(qRound(contrast(0xFFFFFFFF, 0xFF000000) * 100), 2100);
        QCOMPARE(qRound(contrast(0xFF777777, 0xFF777777) * 100), 100);
        // White on the error fill: the 3.7:1 the toast had.
        QCOMPARE(qRound(contrast(0xFFFFFFFF, colors::kError) * 10), 37);
    }

    void textPairs_data()
    {
        using namespace colors;
        QTest::addColumn<uint>("text");
        QTest::addColumn<uint>("background");
        QTest::addColumn<double>("minimum");
        // Body text needs 4.5:1; the field hint, which names the field rather than
        // carrying content, 3:1.
        QTest::newRow("text on window") << uint(kText) << uint(kWindow) << 4.5;
        QTest::newRow("text on card") << uint(kText) << uint(kSurface) << 4.5;
        QTest::newRow("text on field") << uint(kText) << uint(kField) << 4.5;
        QTest::newRow("muted text on window") << uint(kTextMuted) << uint(kWindow) << 4.5;
        QTest::newRow("muted text on card") << uint(kTextMuted) << uint(kSurface) << 4.5;
        QTest::newRow("hint on field") << uint(kHint) << uint(kField) << 3.0;
        QTest::newRow("white on primary button") << 0xFFFFFFFFu << uint(kPrimary) << 4.5;
        QTest::newRow("white on selected pill") << 0xFFFFFFFFu << uint(kNavy) << 4.5;
        QTest::newRow("ink on light panel") << uint(kInk) << 0xFFFFFFFFu << 4.5;
        QTest::newRow("slate pill text on white") << uint(kSlate) << 0xFFFFFFFFu << 4.5;
        QTest::newRow("error toast text on its fill") << uint(kOnErrorToast) << uint(kError) << 4.5;
        QTest::newRow("success toast text on its fill") << 0xFFFFFFFFu << uint(kSuccessToastFill) << 4.5;
        QTest::newRow("danger on white") << uint(kDanger) << 0xFFFFFFFFu << 4.5;
        QTest::newRow("guide body on white") << 0xFF475569u << 0xFFFFFFFFu << 4.5;
        QTest::newRow("guide grey on white") << 0xFF64748Bu << 0xFFFFFFFFu << 4.5;
        QTest::newRow("guide done text on white") << 0xFF15803Du << 0xFFFFFFFFu << 4.5;
    }

    void textPairs()
    {
        QFETCH(uint, text);
        QFETCH(uint, background);
        QFETCH(double, minimum);
        const double ratio = contrast(text, background);
        QVERIFY2(ratio >= minimum, qPrintable(QStringLiteral("%1:1 < %2:1").arg(ratio, 0, 'f', 2).arg(minimum)));
    }

    void errorToastTextIsNotWhite()
    {
        // The darker text keeps the toast's hue: a darker red, not a grey or a black.
        QVERIFY(qRed(colors::kOnErrorToast) > qGreen(colors::kOnErrorToast) * 4);
        QVERIFY(qRed(colors::kOnErrorToast) > qBlue(colors::kOnErrorToast));

        QWidget window;
        window.resize(600, 300);
        window.show();
        setToastTimings({std::chrono::milliseconds(60000), std::chrono::milliseconds(60000), std::chrono::milliseconds(1)});
        showErrorToast(&window, QStringLiteral("WWWW MMMM"));
        AppToast* toast = currentToast();
        QVERIFY(toast);
        QTRY_COMPARE(toast->progress(), 1.0);
        const QImage image = toast->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        int white = 0, ink = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb p = image.pixel(x, y);
                white += near(p, 0xFFFFFFFF, 10) ? 1 : 0;
                ink += near(p, colors::kOnErrorToast) ? 1 : 0;
            }
        }
        QCOMPARE(white, 0);
        QVERIFY2(ink > 40, qPrintable(QString::number(ink)));
        dismissToast();
        setToastTimings({});
    }

    void ringRadiusFromTheButtonsSheet_data()
    {
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<double>("radius");
        QTest::newRow("none: the theme's") << "" << 8.0;
        QTest::newRow("a button rule") << "QPushButton { background: red; border-radius: 10px; }" << 10.0;
        QTest::newRow("the button rule before a hover rule")
            << "QPushButton { border-radius: 11px; } QPushButton:hover { border-radius: 3px; }" << 11.0;
        QTest::newRow("a bare declaration") << "background: white; border-radius: 14px;" << 14.0;
    }

    void ringRadiusFromTheButtonsSheet()
    {
        QFETCH(QString, sheet);
        QFETCH(double, radius);
        QPushButton button(QStringLiteral("Copy"));
        button.setStyleSheet(sheet);
        QCOMPARE(FocusRingStyle::buttonRadius(&button), radius);
    }

    void focusRingOnlyFromTheKeyboardAlongTheOutline()
    {
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        auto* first = new QPushButton(QStringLiteral("First"), &window);
        auto* button = new QPushButton(QStringLiteral("Approve & Sign"), &window);
        // As the sign dialog draws its buttons.
        button->setStyleSheet(QStringLiteral("QPushButton { background: #0066FF; color: white; border: none;"
                                             " border-radius: 10px; padding: 10px 16px; }"));
        button->setFixedSize(180, 44);
        column->addWidget(first);
        column->addWidget(button);
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));

        first->setFocus();
        const QImage resting = button->grab().toImage();

        // Focus from a click: drawn like a button without focus.
        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(button->hasFocus());
        QCOMPARE(button->grab().toImage(), resting);

        // Focus from the keyboard: a ring.
        first->setFocus();
        QTest::keyClick(first, Qt::Key_Tab);
        QVERIFY(button->hasFocus());
        QVERIFY(FocusRingStyle::keyboardInUse());
        const QImage ringed = button->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        QVERIFY(ringed != resting.convertToFormat(QImage::Format_ARGB32));
        const qreal dpr = ringed.devicePixelRatio();
        auto at = [&](const QImage& image, int x, int y) { return image.pixel(qRound(x * dpr), qRound(y * dpr)); };
        const QImage restingArgb = resting.convertToFormat(QImage::Format_ARGB32);
        // On the straight edges the ring shows...
        QVERIFY(near(at(ringed, 90, 1), FocusRingStyle::kOuter, 60));
        QVERIFY(near(at(ringed, 1, 22), FocusRingStyle::kOuter, 60));
        // ...and the corner outside the rounded outline stays as it was: no square frame.
        QCOMPARE(at(ringed, 1, 1), at(restingArgb, 1, 1));
        QCOMPARE(at(ringed, 178, 42), at(restingArgb, 178, 42));
        // Nothing is drawn inside, where the label is.
        QCOMPARE(at(ringed, 20, 22), at(restingArgb, 20, 22));

        // A click anywhere hides it again.
        QTest::mouseClick(first, Qt::LeftButton);
        QTest::keyClick(first, Qt::Key_Tab); // the keyboard is back...
        QVERIFY(button->hasFocus());
        QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(2, 2)); // ...and a click again
        QVERIFY(!FocusRingStyle::keyboardInUse());
        QCOMPARE(button->grab().toImage(), resting);
    }
};

QTEST_MAIN(TestThemeContrast)
#include "tst_theme_contrast.moc"
