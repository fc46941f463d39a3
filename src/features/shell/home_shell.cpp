/*
 * Builds and runs the main screen: a page stack whose first page holds the top bar, the tab pills
 * and the content card, with further pages pushed over it. Pill clicks, the tab hand-off and the
 * guide all end in _select, which builds the tab if needed, shows it and updates the pills.
 * ShellHooks supplies views, pages and services, and placeholders stand in for views and pages it
 * lacks. Sign requests, the guide check and sign-out are coroutines, so the shell may be gone when
 * one resumes. dispose() sets _disposed, which stops the dialogs, the guide check and the hand-off
 * while the object still lives.
 */
#include "features/shell/home_shell.h"

#include "features/shell/page_stack.h"
#include "features/shell/placeholders.h"
#include "features/shell/profile_menu.h"
#include "features/shell/shell_hooks.h"
#include "services/activity_filter.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "theme.h"
#include "widgets/on_screen.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <qcoro/qcorotimer.h>

using namespace std::chrono_literals;

namespace halvex {

namespace {

constexpr QRgb kPillSelected = 0xFF012338;
constexpr QRgb kPillText = 0xFF1E293B;
constexpr QRgb kPillBorder = 0x1F0F172A;
constexpr QRgb kCardTop = 0xFFBED2DD;
constexpr QRgb kCardBottom = 0xFFA6BFCC;
constexpr QRgb kPlate = 0xFF02060F;
constexpr QRgb kLogoFallback = 0xFF0066FF;
constexpr int kCardRadius = 16;
// The hosts tab (see tabs()).
constexpr int kHostsTab = 2;

// Blends channel by channel, alpha included: at t = 0.5 the pill's border is at alpha (31 + 255) /
// 2 = 143. t has to stay within 0 to 1; the easing curve of TabPill does not overshoot, which
// keeps it there.
QColor mix(QRgb from, QRgb to, qreal t)
{
    const QColor a = argb(from), b = argb(to);
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

// The shell whose hand-off is in openTabHook(). dispose() compares it with itself, so a shell that
// goes late does not clear the hook of one that came after it.
HomeShell* g_hookOwner = nullptr;

// The logo in a dark plate hanging from the title bar like a tab.
class LogoPlate : public QWidget {
public:
    explicit LogoPlate(QWidget* parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("logoPlate"));
        setFixedSize(148, 46);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF r = rect();
        const qreal radius = 14;
        QPainterPath plate;
        plate.moveTo(r.topLeft());
        plate.lineTo(r.topRight());
        plate.lineTo(r.right(), r.bottom() - radius);
        plate.quadTo(r.bottomRight(), QPointF(r.right() - radius, r.bottom()));
        plate.lineTo(r.left() + radius, r.bottom());
        plate.quadTo(r.bottomLeft(), QPointF(r.left(), r.bottom() - radius));
        plate.closeSubpath();
        p.fillPath(plate, argb(kPlate));
        p.setPen(QPen(QColor(255, 255, 255, 18), 1));
        p.drawPath(plate);

        const QRectF inner = r.adjusted(16, 8, -16, -10);
        const QPixmap& logo = _logoFor(inner.size(), devicePixelRatioF());
        if (logo.isNull()) {
            const QPixmap icon = iconPixmap(Icon::Shield, argb(kLogoFallback), 26, devicePixelRatioF());
            p.drawPixmap(QPointF(inner.center().x() - 13, inner.center().y() - 13), icon);
            return;
        }
        const QSizeF size = logo.deviceIndependentSize();
        p.drawPixmap(QPointF(inner.center().x() - size.width() / 2, inner.center().y() - size.height() / 2), logo);
    }

private:
    // The logo is kept only at the size it is drawn (a few KiB), not as the decoded
    // source image (about 280 KiB); it is scaled again when the screen's pixel ratio
    // changes.
    const QPixmap& _logoFor(const QSizeF& box, qreal dpr)
    {
        // A failed load is remembered too, so a missing file is looked for once and not at each
        // repaint.
        if (_logoMissing || (!_logo.isNull() && qFuzzyCompare(_logo.devicePixelRatio(), dpr)))
            return _logo;
        const QImage source(AppConfig::assetPath(QStringLiteral("img/logo_glass.png")));
        if (source.isNull()) {
            _logoMissing = true;
            _logo = QPixmap();
            return _logo;
        }
        QSizeF size = source.size();
        // Scaled in device pixels. The plate less its insets leaves 116 by 28, which is 174 by 42
        // at a ratio of 1.5, so a 580 by 140 source becomes 174 by 42.
        size.scale(box * dpr, Qt::KeepAspectRatio);
        _logo = QPixmap::fromImage(source.scaled(size.toSize(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
        // Brings deviceIndependentSize() back to 116 by 28 in that case, which the centring in
        // paintEvent needs. The check at the top compares this ratio with the screen's.
        _logo.setDevicePixelRatio(dpr);
        return _logo;
    }

    QPixmap _logo;
    bool _logoMissing = false;
};

// A free coroutine that takes its arguments by value: they live in its own frame, so it can finish
// after the shell that started it is gone. Either may be null, and that step is then skipped.
QCoro::Task<void> signOutFlow(QPointer<SignRequestPort> signRequests, std::function<void()> clearHistory)
{
    // In order, each awaited: the channel closes before the session goes.
    if (signRequests)
        co_await signRequests->stop();
    if (clearHistory)
        clearHistory();
    co_await AuthSession::instance().logout();
}

} // namespace

// ---- TabPill ------------------------------------------------------------------------

TabPill::TabPill(const ShellTab& tab, QWidget* parent)
    : QAbstractButton(parent)
    , _tab(tab)
{
    setObjectName(tab.key + QStringLiteral("Pill"));
    setText(tab.label);
    setCursor(Qt::PointingHandCursor);
    setFont(HalvexTheme::fontAt(13, QFont::DemiBold));
    _anim = new QVariantAnimation(this);
    _anim->setEasingCurve(QEasingCurve::InOutCubic);
    connect(_anim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _progress = v.toReal();
        update();
    });
    animateOnScreen(this, _anim, AnimationRun::Once);
}

QSize TabPill::sizeHint() const
{
    // Left margin, icon, gap, text and right margin: a label 60 wide gives 118. paintEvent uses
    // the same 16, 16 and 8, so change them together.
    return {16 + 16 + 8 + fontMetrics().horizontalAdvance(_tab.label) + 18, 36};
}

void TabPill::setSelected(bool selected)
{
    if (selected == _selected)
        return;
    _selected = selected;
    _anim->stop();
    if (!isVisible()) {
        // Nothing on screen to animate yet.
        _progress = selected ? 1.0 : 0.0;
        update();
        return;
    }
    // Starts from what is drawn now: a pill deselected at 0.6 fades from 0.6 to 0 without a jump,
    // still over the full duration.
    _anim->setStartValue(_progress);
    _anim->setEndValue(selected ? 1.0 : 0.0);
    _anim->setDuration(int(animation.count()));
    _anim->start();
}

void TabPill::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in on each side, so that the pen of width 1, centred on the path, covers whole
    // pixels. A pill 36 high gets an outline 35 high with ends of radius 17.5.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath pill;
    pill.addRoundedRect(r, r.height() / 2, r.height() / 2);
    p.fillPath(pill, mix(0xFFFFFFFF, kPillSelected, _progress));
    p.setPen(QPen(mix(kPillBorder, kPillSelected, _progress), 1));
    p.drawPath(pill);

    const QColor ink = mix(kPillText, 0xFFFFFFFF, _progress);
    const QPixmap icon = iconPixmap(_tab.icon, ink, 16, devicePixelRatioF());
    p.drawPixmap(QPointF(16, (height() - 16) / 2.0), icon);
    p.setPen(ink);
    p.drawText(QRect(16 + 16 + 8, 0, width() - 40, height()), Qt::AlignVCenter | Qt::AlignLeft, _tab.label);
}

// ---- ContentCard --------------------------------------------------------------------

ContentCard::ContentCard(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("contentCard"));
}

void ContentCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, argb(kCardTop));
    g.setColorAt(1, argb(kCardBottom));
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCardRadius, kCardRadius);
    p.fillPath(path, g);
}

void ContentCard::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Children never draw over the rounded corners.
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCardRadius, kCardRadius);
    // The mask is a fixed region, so it is made anew for each size; an old one would cut a grown
    // card to its former outline.
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

// ---- HomeShell ----------------------------------------------------------------------

const QList<ShellTab>& HomeShell::tabs()
{
    // The position is the tab's index everywhere: in _pills, _built, the stack, ShellHooks::tabs
    // and kHostsTab. A new order has to be carried over to the last two by hand. The keys are
    // matched by the hand-off and by _openTab.
    static const QList<ShellTab> list{
        {QStringLiteral("overview"), QStringLiteral("Overview"), Icon::Overview},
        {QStringLiteral("certificates"), QStringLiteral("Certificates"), Icon::Certificate},
        {QStringLiteral("hosts"), QStringLiteral("Hosts"), Icon::Hosts},
        {QStringLiteral("activity"), QStringLiteral("Activity"), Icon::Activity},
    };
    return list;
}

HomeShell::HomeShell(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("homeShell"));
    auto& hooks = ShellHooks::instance();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _pages = new PageStack(this);
    outer->addWidget(_pages);

    auto* main = new QWidget(_pages);
    main->setObjectName(QStringLiteral("homeShellMain"));
    auto* column = new QVBoxLayout(main);
    // No top margin: the logo plate has to start at the upper edge to hang from the title bar.
    column->setContentsMargins(18, 0, 18, 18);
    column->setSpacing(12);
    column->addWidget(_buildTopBar(main));

    auto* pillRow = new QHBoxLayout();
    pillRow->setSpacing(8);
    pillRow->addStretch(1);
    for (int i = 0; i < tabs().size(); ++i) {
        auto* pill = new TabPill(tabs().at(i), main);
        connect(pill, &QAbstractButton::clicked, this, [this, i] { _openTab(i); });
        _pills << pill;
        pillRow->addWidget(pill);
    }
    column->addLayout(pillRow);

    auto* card = new ContentCard(main);
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    _tabStack = new QStackedWidget(card);
    _tabStack->setObjectName(QStringLiteral("tabStack"));
    // Each tab is built when first shown and then kept: it keeps its scroll position,
    // search and page while another is shown. Until then an empty widget holds its place.
    // The hosts tab is built at once: its list drives the new-host notices.
    for (int i = 0; i < tabs().size(); ++i) {
        auto* unbuilt = new QWidget(_tabStack);
        unbuilt->setObjectName(QStringLiteral("unbuiltTab"));
        _tabStack->addWidget(unbuilt);
        _built << false;
    }
    _ensureTab(kHostsTab);
    cardLayout->addWidget(_tabStack);
    column->addWidget(card, 1);
    _pages->push(main);

    _select(0);

    // 1. The tab hand-off.
    g_hookOwner = this;
    // Goes to _select and not _openTab, so a search the caller has put into the activity filter
    // survives. "settings" is a page and not a tab, and a key that matches nothing is ignored. The
    // weak pointer and _disposed cover a call that comes after the shell was replaced.
    openTabHook() = [self = QPointer<HomeShell>(this)](const QString& key) {
        if (!self || self->_disposed)
            return;
        if (key == QLatin1String("settings")) {
            self->_onMenuChosen(key);
            return;
        }
        for (int i = 0; i < tabs().size(); ++i) {
            if (tabs().at(i).key == key) {
                self->_select(i);
                return;
            }
        }
    };

    // 2. The sign request service for this session, and its dialogs.
    if (SignRequestPort* port = hooks.signRequests.get()) {
        port->start();
        connect(port, &SignRequestPort::changed, this, &HomeShell::_onSignRequestChanged);
    }

    // 3. The registry: the first complete refresh may bring the welcome guide.
    if (CertRegistryPort* registry = hooks.certRegistry.get()) {
        // Connected before refresh(), so a change reported during that call is not lost.
        connect(registry, &CertRegistryPort::changed, this, &HomeShell::_maybeWelcome);
        registry->refresh();
    }
}

HomeShell::~HomeShell()
{
    dispose();
}

void HomeShell::dispose()
{
    if (_disposed)
        return;
    // Set first: a dialog chain or guide check that resumes before the deferred delete sees it and
    // stops.
    _disposed = true;
    // The services keep running; only this shell's hand-off and listeners go.
    if (g_hookOwner == this) {
        openTabHook() = nullptr;
        g_hookOwner = nullptr;
    }
    auto& hooks = ShellHooks::instance();
    // Deletion would disconnect as well, but the root view deletes the old shell later, and until
    // then a notification would still reach it.
    if (hooks.signRequests)
        disconnect(hooks.signRequests.get(), nullptr, this, nullptr);
    if (hooks.certRegistry)
        disconnect(hooks.certRegistry.get(), nullptr, this, nullptr);
}

QWidget* HomeShell::_buildTopBar(QWidget* parent)
{
    auto* bar = new QWidget(parent);
    bar->setObjectName(QStringLiteral("homeTopBar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(new LogoPlate(bar), 0, Qt::AlignTop);
    row->addStretch(1);

    auto& hooks = ShellHooks::instance();
    QWidget* chip = hooks.tokenChip ? hooks.tokenChip(bar) : nullptr;
    if (!chip)
        chip = new TokenChipPlaceholder(bar);
    row->addWidget(chip, 0, Qt::AlignVCenter);

    auto* divider = new QWidget(bar);
    divider->setObjectName(QStringLiteral("topBarDivider"));
    divider->setFixedSize(1, 22);
    divider->setStyleSheet(QStringLiteral("background: %1;").arg(css(0x26FFFFFF)));
    row->addWidget(divider, 0, Qt::AlignVCenter);

    _profileButton = new ProfileButton(bar);
    connect(_profileButton, &QAbstractButton::clicked, this, [this] { setMenuOpen(!_menuOpen); });
    row->addWidget(_profileButton, 0, Qt::AlignVCenter);
    bar->setFixedHeight(52);
    return bar;
}

QWidget* HomeShell::tabView(int index)
{
    _ensureTab(index);
    return _tabStack->widget(index);
}

void HomeShell::_ensureTab(int index)
{
    if (index < 0 || index >= _built.size() || _built.at(index))
        return;
    // Marked before the factory runs, so a call for the same tab from inside it returns above
    // instead of building a second view.
    _built[index] = true;
    const ShellTab& t = tabs().at(index);
    const auto& factory = ShellHooks::instance().tabs[size_t(index)];
    QWidget* view = factory ? factory(_tabStack) : nullptr;
    if (!view)
        view = new TabPlaceholder(t.key, t.label, _tabStack);
    QWidget* unbuilt = _tabStack->widget(index);
    // Read before the swap. Inserting at index pushes the empty widget to index + 1, where it
    // stays current, and removing it makes the stack pick a neighbour. For tab 0 the view lands at
    // 0 but the choice falls on tab 1, so the index is set again below.
    const bool current = _tabStack->currentIndex() == index;
    _tabStack->insertWidget(index, view);
    _tabStack->removeWidget(unbuilt);
    unbuilt->deleteLater();
    if (current)
        _tabStack->setCurrentIndex(index);
}

QWidget* HomeShell::currentView() const
{
    // The main page pushed in the constructor counts as one, so a depth of 1 means that no page
    // lies over the tabs.
    if (_pages && _pages->depth() > 1)
        return _pages->currentWidget();
    return _tabStack->widget(_tab);
}

void HomeShell::_select(int index)
{
    if (index < 0 || index >= tabs().size())
        return;
    _tab = index;
    _ensureTab(index);
    _tabStack->setCurrentIndex(index);
    for (int i = 0; i < _pills.size(); ++i)
        _pills.at(i)->setSelected(i == index);
    // Last, so a listener finds tab(), the stack and the pills already changed. It is also sent
    // when the same tab is selected again.
    Q_EMIT tabChanged(index);
}

void HomeShell::_openTab(int index)
{
    if (index < 0 || index >= tabs().size())
        return;
    // The pill clears a search handed over earlier; a search typed in the activity tab
    // stays, since the filter is already "" then.
    if (tabs().at(index).key == QLatin1String("activity"))
        activityFilter().setValue(QString());
    _select(index);
}

// ---- sign request dialogs -----------------------------------------------------------

void HomeShell::_onSignRequestChanged()
{
    SignRequestPort* port = ShellHooks::instance().signRequests.get();
    // A notification that comes while a dialog is open is dropped here; the call at the end of
    // _dialogChain asks the port again and picks it up.
    if (!port || _dialogOpen || _disposed || !port->current().has_value())
        return;
    _dialogOpen = true;
    QCoro::connect(_dialogChain(), this, [] {});
}

QCoro::Task<void> HomeShell::_dialogChain()
{
    // The shell can be deleted while this waits, so after each co_await self is tested before any
    // member is read.
    QPointer<HomeShell> self(this);
    QPointer<SignRequestPort> port(ShellHooks::instance().signRequests.get());
    // Taken now, so the dialog gets the request that was current when the chain started, whatever
    // the port holds after the wait.
    const std::any request = port->current();
    // After the current frame: never in the middle of the rebuild that the notification
    // started.
    co_await QCoro::sleepFor(0ms);
    if (!self || !port || _disposed)
        co_return;
    co_await port->showDialog(this, request);
    if (!self)
        co_return;
    // Cleared before the call below, which would otherwise return at once. If the port still holds
    // a request, that call starts a new chain; if not, or after dispose(), the dialogs end here.
    _dialogOpen = false;
    // The next request of the queue, at once.
    _onSignRequestChanged();
}

// ---- first-run guide ----------------------------------------------------------------

void HomeShell::_maybeWelcome()
{
    CertRegistryPort* registry = ShellHooks::instance().certRegistry.get();
    if (_welcomeChecked || !registry || !registry->ready())
        return;
    _welcomeChecked = true;
    QCoro::connect(_welcome(), this, [] {});
}

QCoro::Task<void> HomeShell::_welcome()
{
    QPointer<HomeShell> self(this);
    const auto seenBy = ShellHooks::instance().guideSeenBy;
    if (!seenBy)
        co_return;
    const bool seen = co_await seenBy(AuthSession::instance().userId().value_or(0));
    if (seen || !self || _disposed)
        co_return;
    // The answer may have come without any wait, so this makes sure that the guide does not open
    // inside the registry's notification.
    co_await QCoro::sleepFor(0ms);
    if (!self || _disposed)
        co_return;
    _showGuide(true);
}

void HomeShell::_showGuide(bool firstRun)
{
    const auto show = ShellHooks::instance().showGuide;
    if (!show) {
        qDebug().noquote() << "[Shell] the getting-started guide is not part of this build";
        return;
    }
    // The guide may call this after the shell is gone, hence the weak pointer. _select ignores an
    // index out of range.
    TabCallback onGo = [self = QPointer<HomeShell>(this)](int index) {
        if (self)
            self->_select(index);
    };
    QCoro::connect(show(this, onGo, firstRun), this, [] {});
}

// ---- profile menu and sign-out ------------------------------------------------------

void HomeShell::setMenuOpen(bool open)
{
    if (open == _menuOpen)
        return;
    _menuOpen = open;
    _profileButton->setOpen(open);
    if (open) {
        _menuLayer = new ProfileMenuLayer(this, _profileButton);
        connect(_menuLayer, &ProfileMenuLayer::dismissed, this, [this] { setMenuOpen(false); });
        connect(_menuLayer->menu(), &ProfileMenu::chosen, this, &HomeShell::_onMenuChosen);
        _menuLayer->show();
        _menuLayer->raise();
    } else if (_menuLayer) {
        _menuLayer->hide();
        // Deferred, since the call can come from a signal of the layer or its menu, which must not
        // be deleted while it is still emitting.
        _menuLayer->deleteLater();
        _menuLayer = nullptr;
    }
}

void HomeShell::_onMenuChosen(const QString& key)
{
    setMenuOpen(false);
    auto& hooks = ShellHooks::instance();
    if (key == QLatin1String("profile")) {
        QWidget* page = hooks.profileScreen ? hooks.profileScreen(nullptr) : nullptr;
        _pages->push(page ? page : new PagePlaceholder(QStringLiteral("profileScreenPlaceholder"),
                                                       QStringLiteral("Profile Information")));
    } else if (key == QLatin1String("guide")) {
        _showGuide(false);
    } else if (key == QLatin1String("settings")) {
        QWidget* page = hooks.settingsPage ? hooks.settingsPage(nullptr) : nullptr;
        _pages->push(page ? page : new PagePlaceholder(QStringLiteral("settingsPagePlaceholder"), QStringLiteral("Settings")));
    } else if (key == QLatin1String("about")) {
        QWidget* page = hooks.aboutPage ? hooks.aboutPage(nullptr) : nullptr;
        _pages->push(page ? page : new PagePlaceholder(QStringLiteral("aboutPagePlaceholder"), QStringLiteral("About")));
    } else if (key == QLatin1String("signOut")) {
        signOut();
    }
}

void HomeShell::signOut()
{
    // A second request while the flow runs would stop the service and log out once more.
    if (_signingOut)
        return;
    _signingOut = true;
    // Runs to the end even though the session's notification disposes this shell.
    QCoro::connect(signOutFlow(ShellHooks::instance().signRequests.get(), ShellHooks::instance().clearSignHistory),
                   this, [this] { _signingOut = false; });
}

} // namespace halvex
