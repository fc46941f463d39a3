#pragma once

#include <QAbstractButton>
#include <QFrame>
#include <QWidget>

#include <functional>

namespace halvex {

// The top bar's profile button: the avatar, the name in title case and a down arrow that
// turns upside down while the menu is open.
class ProfileButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit ProfileButton(QWidget* parent = nullptr);
    void setOpen(bool open);
    bool isOpen() const { return _open; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QString _name() const;
    bool _open = false;
    bool _hovered = false;
};

// The profile menu: a white card 240 wide with the avatar, name and email, then the four
// items. Chosen items are reported by key: "profile", "guide", "settings", "about",
// "signOut".
class ProfileMenu : public QFrame {
    Q_OBJECT
public:
    static constexpr int kWidth = 240;
    explicit ProfileMenu(QWidget* parent = nullptr);

Q_SIGNALS:
    void chosen(const QString& key);

protected:
    // A press on the card stays with the card and never reaches the layer behind it.
    void mousePressEvent(QMouseEvent* event) override;
};

// A transparent layer over the whole shell holding the menu; a click anywhere outside
// the menu closes it.
class ProfileMenuLayer : public QWidget {
    Q_OBJECT
public:
    // `anchor` is the profile button: the menu floats under it, right-aligned.
    ProfileMenuLayer(QWidget* shell, QWidget* anchor);
    ProfileMenu* menu() const { return _menu; }

Q_SIGNALS:
    void dismissed();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // Escape closes the menu.
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _place();
    QWidget* _anchor;
    ProfileMenu* _menu;
};

} // namespace halvex
