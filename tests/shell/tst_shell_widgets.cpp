// The shared widgets: pagination, toasts, the copy button, avatars, the title bar and
// where the focus goes when a dialog closes.

#include "services/config.h"
#include "widgets/app_toast.h"
#include "widgets/avatar.h"
#include "widgets/copy_button.h"
#include "widgets/modal_layer.h"
#include "widgets/pagination_bar.h"
#include "widgets/title_bar.h"
#include "widgets/view_focus.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace halvex;
using namespace std::chrono_literals;

namespace {

// The bar's entries as text: page numbers 1-based, "…" for an ellipsis.
QString itemsText(const QList<int>& items)
{
    QStringList out;
    for (int i : items)
        out << (i == kEllipsis ? QStringLiteral("…") : QString::number(i + 1));
    return out.join(QLatin1Char(' '));
}

// A window as the application has it: the title bar, then a view with three buttons
// (the first reached by Tab only, as the cards are), the focus kept off the title bar.
struct FocusWindow {
    QWidget window{nullptr, Qt::Window | Qt::FramelessWindowHint};
    HalvexTitleBar* bar = new HalvexTitleBar(&window);
    QWidget* view = new QWidget(&window);
    QPushButton* card = new QPushButton(QStringLiteral("Card"), view);
    QPushButton* middle = new QPushButton(QStringLiteral("Middle"), view);
    QPushButton* last = new QPushButton(QStringLiteral("Last"), view);

    FocusWindow()
    {
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(bar);
        column->addWidget(view, 1);
        auto* buttons = new QVBoxLayout(view);
        for (QPushButton* b : {card, middle, last})
            buttons->addWidget(b);
        card->setFocusPolicy(Qt::TabFocus);
        keepFocusOffChrome({bar->minimizeButton(), bar->closeButton()}, [this] { return view; });
        window.resize(700, 500);
        window.show();
        window.activateWindow();
    }
};

enum class FocusCase { OpenerClicked, OpenerPressedWithKeys, OpenerPressedOnTheBus, OpenerGone, FocusedHidden, FocusedDisabled };

} // namespace

Q_DECLARE_METATYPE(FocusCase)

class TestShellWidgets : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup()
    {
        dismissToast();
        setToastTimings({});
    }

    // ---- pagination ---------------------------------------------------------------

    void paginationItems_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("shown");
        QTest::newRow("first of ten") << 0 << 10 << "1 2 … 10";
        QTest::newRow("middle of ten") << 5 << 10 << "1 … 5 6 7 … 10";
        QTest::newRow("last of ten") << 9 << 10 << "1 … 9 10";
        QTest::newRow("third of four") << 2 << 4 << "1 2 3 4";
        QTest::newRow("gap of exactly one page") << 3 << 10 << "1 … 3 4 5 … 10";
        QTest::newRow("next to the first") << 1 << 10 << "1 2 3 … 10";
        QTest::newRow("single page") << 0 << 1 << "1";
        QTest::newRow("two pages") << 1 << 2 << "1 2";
        QTest::newRow("no pages") << 0 << 0 << "";
    }
    void paginationItems()
    {
        QFETCH(int, page);
        QFETCH(int, count);
        QFETCH(QString, shown);
        QCOMPARE(itemsText(halvex::paginationItems(page, count)), shown);
    }

    void paginationBarButtons_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("previousEnabled");
        QTest::addColumn<bool>("nextEnabled");
        QTest::newRow("first of ten") << 0 << 10 << false << true;
        QTest::newRow("middle") << 5 << 10 << true << true;
        QTest::newRow("last") << 9 << 10 << true << false;
        QTest::newRow("single page") << 0 << 1 << false << false;
    }
    void paginationBarButtons()
    {
        QFETCH(int, page);
        QFETCH(int, count);
        QFETCH(bool, previousEnabled);
        QFETCH(bool, nextEnabled);
        QList<int> calls;
        std::unique_ptr<QWidget> bar(paginationBar([&calls](int p) { calls << p; }, page, count));
        bar->show();
        auto* previous = bar->findChild<QPushButton*>(QStringLiteral("pagePrevious"));
        auto* next = bar->findChild<QPushButton*>(QStringLiteral("pageNext"));
        QVERIFY(previous && next);
        QCOMPARE(previous->isEnabled(), previousEnabled);
        QCOMPARE(next->isEnabled(), nextEnabled);

        QTest::mouseClick(previous, Qt::LeftButton);
        QTest::mouseClick(next, Qt::LeftButton);
        // The current page's own button calls back too.
        auto* current = bar->findChild<QPushButton*>(QStringLiteral("page_%1").arg(page));
        QVERIFY(current);
        QCOMPARE(current->text(), QString::number(page + 1));
        QCOMPARE(current->size(), QSize(30, 30));
        QTest::mouseClick(current, Qt::LeftButton);

        QList<int> expected;
        if (previousEnabled)
            expected << page - 1;
        if (nextEnabled)
            expected << page + 1;
        expected << page;
        QCOMPARE(calls, expected);
    }

    void pagedBodyShowsTheBarOnlyWhenAsked()
    {
        for (bool showBar : {false, true}) {
            QList<QWidget*> rows{new QLabel(QStringLiteral("a")), new QLabel(QStringLiteral("b"))};
            std::unique_ptr<QWidget> body(pagedBody(rows, [](int) {}, 0, 3, showBar));
            QCOMPARE(body->findChildren<QLabel*>().contains(static_cast<QLabel*>(rows.at(1))), true);
            QCOMPARE(body->findChild<QWidget*>(QStringLiteral("paginationBar")) != nullptr, showBar);
        }
    }

    // ---- toasts -------------------------------------------------------------------

    void secondToastReplacesTheFirstAndStaysItsFullTime()
    {
        setToastTimings({800ms, 150ms, 10ms});
        QWidget window;
        window.resize(800, 600);
        window.show();

        showErrorToast(&window, QStringLiteral("First problem."));
        QPointer<AppToast> first = currentToast();
        QVERIFY(first);
        QTest::qWait(500); // most of the first toast's time has gone
        showErrorToast(&window, QStringLiteral("  Second problem.  "));
        QPointer<AppToast> second = currentToast();
        QVERIFY(second && second != first);
        QCOMPARE(second->message(), QStringLiteral("Second problem."));
        QVERIFY(second->isError());
        QTRY_VERIFY(!first); // the first is gone, not hidden behind
        QCOMPARE(window.findChildren<AppToast*>().size(), 1);

        // The first toast's timer would have fired by now; the second must still be up.
        QTest::qWait(500);
        QCOMPARE(currentToast(), second.data());
        QVERIFY(second->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!currentToast(), 2000);
    }

    // A screen reader is told of a toast as a notification that reads its message (the
    // toast is drawn: without this it is a nameless panel).
    void toastIsANotificationReadByItsMessage()
    {
        QWidget window;
        window.resize(600, 400);
        window.show();
        for (bool error : {true, false}) {
            if (error)
                showErrorToast(&window, QStringLiteral("Could not update"));
            else
                showSuccessToast(&window, QStringLiteral("Saved."));
            QAccessibleInterface* toast = QAccessible::queryAccessibleInterface(currentToast());
            QVERIFY(toast);
            QCOMPARE(toast->role(), QAccessible::Notification);
            QCOMPARE(toast->text(QAccessible::Name), currentToast()->message());
        }
    }

    void successToastsHaveTheirOwnDuration()
    {
        setToastTimings({2000ms, 50ms, 10ms});
        QWidget window;
        window.resize(600, 400);
        window.show();
        showSuccessToast(&window, QStringLiteral("Saved."));
        QVERIFY(currentToast() && !currentToast()->isError());
        QTRY_VERIFY_WITH_TIMEOUT(!currentToast(), 1000);
    }

    // A toast is for reading: on a window that is hidden (in the tray) or minimised its
    // time starts only once the window is seen again.
    void aToastWaitsForItsWindowToBeSeen_data()
    {
        QTest::addColumn<bool>("minimised");
        QTest::newRow("hidden") << false;
        QTest::newRow("minimised") << true;
    }
    void aToastWaitsForItsWindowToBeSeen()
    {
        QFETCH(bool, minimised);
        setToastTimings({300ms, 300ms, 1ms});
        QWidget window;
        window.resize(600, 400);
        if (minimised)
            window.showMinimized();
        QTRY_VERIFY(!window.isVisible() || window.isMinimized());
        showSuccessToast(&window, QStringLiteral("This request expired"));
        QPointer<AppToast> toast = currentToast();
        QVERIFY(toast);
        QTest::qWait(600); // twice its time, unseen
        QCOMPARE(currentToast(), toast.data());

        window.showNormal();
        QTRY_VERIFY(window.isVisible() && !window.isMinimized());
        QTest::qWait(150);
        QCOMPARE(currentToast(), toast.data()); // its whole time, now that it can be read
        QVERIFY(toast->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!currentToast(), 2000);
    }

    void blankMessagesAndMissingContextsAreDropped_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("withContext");
        QTest::newRow("empty") << QString() << true;
        QTest::newRow("blanks") << QStringLiteral("   \t ") << true;
        QTest::newRow("no context") << QStringLiteral("Hello.") << false;
    }
    void blankMessagesAndMissingContextsAreDropped()
    {
        QFETCH(QString, message);
        QFETCH(bool, withContext);
        QWidget window;
        window.show();
        showSuccessToast(&window, QStringLiteral("Already here."));
        QPointer<AppToast> before = currentToast();
        showErrorToast(withContext ? &window : nullptr, message);
        // Nothing new, and the toast on screen is left alone.
        QCOMPARE(currentToast(), before.data());
    }

    // A message's line breaks are kept: "\n\n" is an empty line between two sentences.
    void lineBreaksInAMessageAreKept()
    {
        QWidget window;
        window.resize(800, 560);
        window.show();
        showErrorToast(&window, QStringLiteral("Email not verified yet. Sign in again."));
        const int oneLine = currentToast()->placement().height();
        showErrorToast(&window, QStringLiteral("Email not verified yet.\n\nSign in again."));
        const int threeLines = currentToast()->placement().height();
        QVERIFY2(threeLines >= oneLine + 2 * 17, qPrintable(QStringLiteral("%1 and %2").arg(oneLine).arg(threeLines)));
    }

    void tapDismissesAtOnce()
    {
        QWidget window;
        window.resize(600, 400);
        window.show();
        showErrorToast(&window, QStringLiteral("Tap me."));
        QPointer<AppToast> toast = currentToast();
        QVERIFY(toast);
        QTest::mouseClick(toast, Qt::LeftButton, {}, toast->rect().center());
        QVERIFY(!currentToast());
        QTRY_VERIFY(!toast);
    }

    void toastSitsAtTheBottomCentreOfItsOverlay()
    {
        setToastTimings({4000ms, 2000ms, 1ms});
        QWidget window;
        window.resize(1000, 600);
        auto* body = new QWidget(&window);
        body->setGeometry(0, 40, 1000, 560);
        markOverlayHost(body);
        auto* deep = new QWidget(body);
        window.show();
        showErrorToast(deep, QStringLiteral("A message long enough to need more than one line of text in a toast that is "
                                            "at most four hundred and sixty pixels wide, so it wraps."));
        AppToast* toast = currentToast();
        QVERIFY(toast);
        QCOMPARE(toast->parentWidget(), body);
        QTRY_COMPARE(toast->progress(), 1.0);
        // The shadow margin (10) surrounds the box: box width at most 460, 28 above the bottom.
        const QRect box = toast->geometry().adjusted(10, 10, -10, -10);
        QCOMPARE(box.width(), 460);
        QCOMPARE(box.center().x(), 500 - 1);
        QCOMPARE(body->height() - box.bottom() - 1, 28);
    }

    // ---- copy button --------------------------------------------------------------

    void copyButtonTimerRestartsOnEveryTap()
    {
        CopyButton button(QStringLiteral("48A1C0DE"));
        button.setResetDelay(600ms);
        button.show();
        QTest::mouseClick(&button, Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("48A1C0DE"));
        QVERIFY(button.copied());
        QTest::qWait(400);
        QTest::mouseClick(&button, Qt::LeftButton); // restarts the 600 ms
        QTest::qWait(400);                          // 800 ms after the first tap
        QVERIFY2(button.copied(), "\"Copied\" must stay until the full delay after the second tap");
        QTRY_VERIFY_WITH_TIMEOUT(!button.copied(), 1000);
    }

    void copyButtonDisposedWhileCopiedUpdatesNothing()
    {
        auto* button = new CopyButton(QStringLiteral("x"));
        button->setResetDelay(50ms);
        button->show();
        QTest::mouseClick(button, Qt::LeftButton);
        delete button; // its timer goes with it
        QTest::qWait(120); // a stray timeout here would touch freed memory (caught by ASan)
        QVERIFY(true);
    }

    // ---- avatars ------------------------------------------------------------------

    void memoAvatarNumbers_data()
    {
        QTest::addColumn<QString>("avatar");
        QTest::addColumn<int>("number"); // 0: drawn as initials
        QTest::newRow("first") << "memo:1" << 1;
        QTest::newRow("last") << "memo:35" << 35;
        QTest::newRow("past the last") << "memo:36" << 0;
        QTest::newRow("zero") << "memo:0" << 0;
        QTest::newRow("leading zero") << "memo:07" << 0;
        QTest::newRow("empty number") << "memo:" << 0;
        QTest::newRow("path in the number") << "memo:../../secret" << 0;
        QTest::newRow("trailing text") << "memo:3.png" << 0;
        QTest::newRow("picture address") << "https://example.com/me.png" << 0;
        QTest::newRow("none") << "" << 0;
    }
    void memoAvatarNumbers()
    {
        QFETCH(QString, avatar);
        QFETCH(int, number);
        QCOMPARE(memoAvatarNumber(avatar).value_or(0), number);
    }

    void avatarDrawsThePictureOrTheInitials()
    {
        // The built-in picture, cropped to a circle: the corners stay transparent.
        const QImage memo = avatarPixmap(QStringLiteral("memo:4"), QStringLiteral("AM"), 36, 14, 1.0).toImage();
        QCOMPARE(memo.size(), QSize(36, 36));
        QCOMPARE(qAlpha(memo.pixel(0, 0)), 0);
        QVERIFY(qAlpha(memo.pixel(18, 18)) == 255);
        QVERIFY2(memo.pixelColor(18, 18) != QColor(0xFF92400E), "memo:4 must show its picture, not the initials disc");

        // A picture address is drawn as initials on the brown disc.
        const QImage initials = avatarPixmap(QStringLiteral("https://example.com/a.png"), QStringLiteral("AM"), 36, 14, 1.0)
                                    .toImage();
        QCOMPARE(initials.pixelColor(18, 3), QColor(0xFF92400E));
        QCOMPARE(qAlpha(initials.pixel(0, 0)), 0);
    }

    void everyBuiltInAvatarLoads()
    {
        for (int n = 1; n <= 35; ++n) {
            const QImage image(memoAvatarPath(n));
            QVERIFY2(!image.isNull(), qPrintable(memoAvatarPath(n)));
            QCOMPARE(image.width(), image.height());
        }
    }

    // ---- title bar ----------------------------------------------------------------

    void titleBarButtonsAndDoubleClick()
    {
        QWidget window(nullptr, Qt::Window | Qt::FramelessWindowHint);
        window.resize(900, 600);
        auto* bar = new HalvexTitleBar(&window);
        bar->setGeometry(0, 0, 900, HalvexTitleBar::kHeight);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QCOMPARE(bar->height(), 40);
        QCOMPARE(bar->minimizeButton()->size(), QSize(46, 40));
        QCOMPARE(bar->closeButton()->size(), QSize(46, 40));
        QVERIFY(bar->closeButton()->isCloseButton());
        QCOMPARE(bar->findChild<QLabel*>(QStringLiteral("titleBarVersion"))->text(), QStringLiteral("v1.0.2"));

        // Hover sets and clears the state the button draws with.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(bar->closeButton(), &enter);
        QVERIFY(bar->closeButton()->hovered());
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(bar->closeButton(), &leave);
        QVERIFY(!bar->closeButton()->hovered());

        const QSize before = window.size();
        const Qt::WindowStates statesBefore = window.windowState();
        QTest::mouseDClick(bar->dragArea(), Qt::LeftButton, {}, QPoint(200, 20));
        QCOMPARE(window.size(), before);
        QCOMPARE(window.windowState(), statesBefore);

        QSignalSpy closeRequested(bar->closeButton(), &QAbstractButton::clicked);
        QTest::mouseClick(bar->closeButton(), Qt::LeftButton);
        QCOMPARE(closeRequested.count(), 1);
        QVERIFY(!window.isVisible()); // a plain window closes; the main window hides (tray tests)
    }

    // ---- focus after a dialog --------------------------------------------------------

    // When a dialog closes, the focus goes back to the control that opened it, else to the
    // view's first control; when the focused control is hidden or disabled, it goes to the
    // view's first control, never to the title bar's buttons.
    void focusComesBackToTheView_data()
    {
        QTest::addColumn<FocusCase>("what");
        QTest::addColumn<QString>("expected");
        QTest::newRow("dialog opened by a click") << FocusCase::OpenerClicked << "Card";
        QTest::newRow("dialog opened by Space") << FocusCase::OpenerPressedWithKeys << "Middle";
        QTest::newRow("dialog opened through the accessibility bus") << FocusCase::OpenerPressedOnTheBus << "Middle";
        QTest::newRow("dialog whose opener is gone") << FocusCase::OpenerGone << "Middle";
        QTest::newRow("focused control hidden") << FocusCase::FocusedHidden << "Card";
        QTest::newRow("focused control disabled") << FocusCase::FocusedDisabled << "Card";
    }
    void focusComesBackToTheView()
    {
        QFETCH(FocusCase, what);
        QFETCH(QString, expected);
        FocusWindow w;
        QVERIFY(QTest::qWaitForWindowActive(&w.window));
        QPointer<ModalLayer> layer;
        const auto openDialog = [&] {
            layer = new ModalLayer(w.view);
            auto* content = new QPushButton(QStringLiteral("Inside"));
            layer->setContent(content);
            layer->open();
        };
        for (QPushButton* b : {w.card, w.middle})
            QObject::connect(b, &QPushButton::clicked, &w.window, openDialog);

        switch (what) {
        case FocusCase::OpenerClicked:
        case FocusCase::OpenerGone:
            w.last->setFocus(Qt::TabFocusReason);
            QTest::mouseClick(w.card, Qt::LeftButton); // a card takes no focus from a click
            QVERIFY(layer && layer->isOpen());
            if (what == FocusCase::OpenerGone) {
                delete w.card;
                w.card = nullptr;
            }
            layer->requestClose();
            break;
        case FocusCase::OpenerPressedWithKeys:
            w.middle->setFocus(Qt::TabFocusReason);
            QTest::keyClick(w.middle, Qt::Key_Space);
            QVERIFY(layer && layer->isOpen());
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            break;
        case FocusCase::OpenerPressedOnTheBus: {
            // A screen reader's "press": no input event, and the focus stays where it was.
            w.last->setFocus(Qt::TabFocusReason);
            QAccessibleInterface* button = QAccessible::queryAccessibleInterface(w.middle);
            QVERIFY(button && button->actionInterface());
            button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
            QTRY_VERIFY(layer && layer->isOpen());
            layer->requestClose();
            break;
        }
        case FocusCase::FocusedHidden:
            w.last->setFocus(Qt::TabFocusReason);
            w.last->hide();
            break;
        case FocusCase::FocusedDisabled:
            w.last->setFocus(Qt::TabFocusReason);
            w.last->setEnabled(false);
            break;
        }
        QVERIFY(!layer || !layer->isOpen());
        QTRY_VERIFY(QApplication::focusWidget());
        QTest::qWait(20);
        auto* now = qobject_cast<QPushButton*>(QApplication::focusWidget());
        QVERIFY2(now && now->text() == expected,
                 qPrintable(QApplication::focusWidget()->objectName() + QLatin1Char(' ')
                            + (now ? now->text() : QString())));
        delete layer.data();
    }

    // The user's own Tab still reaches the title bar's buttons.
    void tabStillReachesTheTitleBar()
    {
        FocusWindow w;
        QVERIFY(QTest::qWaitForWindowActive(&w.window));
        w.last->setFocus(Qt::TabFocusReason);
        QTest::keyClick(w.last, Qt::Key_Tab);
        QTest::qWait(20);
        auto* b = qobject_cast<QPushButton*>(QApplication::focusWidget());
        QVERIFY2(QApplication::focusWidget() == w.bar->minimizeButton(), qPrintable(b ? b->text() : QString()));
    }
};

QTEST_MAIN(TestShellWidgets)
#include "tst_shell_widgets.moc"
