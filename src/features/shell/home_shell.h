#pragma once

#include "features/shell/profile_menu.h"
#include "widgets/icons.h"

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <chrono>

class QStackedWidget;
class QVariantAnimation;

namespace halvex {

class PageStack;

struct ShellTab {
    QString key;
    QString label;
    Icon icon;
};

// One of the four tab pills: navy with white icon and text when selected, white with
// dark text and a faint border otherwise; the change of selection is animated.
class TabPill : public QAbstractButton {
    Q_OBJECT
public:
    static inline std::chrono::milliseconds animation{180};

    TabPill(const ShellTab& tab, QWidget* parent = nullptr);
    void setSelected(bool selected);
    bool isSelected() const { return _selected; }
    // The drawn selection, 0 (unselected) to 1 (selected); follows the animation.
    qreal selection() const { return _progress; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ShellTab _tab;
    bool _selected = false;
    qreal _progress = 0;
    QVariantAnimation* _anim = nullptr;
};

// The content card: a light blue-grey gradient with rounded corners, clipping its tab.
class ContentCard : public QWidget {
    Q_OBJECT
public:
    explicit ContentCard(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};

// The main screen of a signed-in user: the top bar (logo, token chip, profile button and
// menu), the four tab pills and the content card with the tabs. It starts the sign
// request service and the registry for the session, opens one sign request dialog at a
// time, offers the getting-started guide once, and signs out.
class HomeShell : public QWidget {
    Q_OBJECT
public:
    static const QList<ShellTab>& tabs();

    explicit HomeShell(QWidget* parent = nullptr);
    ~HomeShell() override;

    int tab() const { return _tab; }
    bool menuOpen() const { return _menuOpen; }
    bool dialogOpen() const { return _dialogOpen; }
    bool welcomeChecked() const { return _welcomeChecked; }

    // The tab's view, built now if it was not yet.
    QWidget* tabView(int index);
    // What the user sees under the top bar: the page on top, else the selected tab.
    QWidget* currentView() const;
    TabPill* pill(int index) const { return _pills.value(index); }
    ProfileButton* profileButton() const { return _profileButton; }
    ProfileMenuLayer* menuLayer() const { return _menuLayer; }
    PageStack* pages() const { return _pages; }

    // Selecting a tab by its pill: the activity pill clears a handed-over search first.
    void _openTab(int index);
    void setMenuOpen(bool open);
    // Sign out: stop the sign request service, clear the history, sign the session out.
    void signOut();
    // Leaves the hand-off and stops listening to the services, which keep running. Runs
    // when the root view replaces the shell, and at destruction.
    void dispose();

Q_SIGNALS:
    void tabChanged(int index);

private:
    void _select(int index);
    void _ensureTab(int index);
    void _onSignRequestChanged();
    QCoro::Task<void> _dialogChain();
    void _maybeWelcome();
    QCoro::Task<void> _welcome();
    void _onMenuChosen(const QString& key);
    void _showGuide(bool firstRun);
    QWidget* _buildTopBar(QWidget* parent);

    int _tab = 0;
    bool _menuOpen = false;
    bool _dialogOpen = false;
    bool _welcomeChecked = false;
    bool _signingOut = false;
    bool _disposed = false;

    PageStack* _pages = nullptr;
    QStackedWidget* _tabStack = nullptr;
    QList<TabPill*> _pills;
    QList<bool> _built;
    ProfileButton* _profileButton = nullptr;
    QPointer<ProfileMenuLayer> _menuLayer;
};

} // namespace halvex
