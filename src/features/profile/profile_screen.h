#pragma once

#include "widgets/modal_layer.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace halvex {

class BusyButton;

// The avatar on the profile page, with a small edit badge; a click opens the picker.
class ProfileAvatarButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit ProfileAvatarButton(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    bool _keyboardFocus = false;
};

// One cell of the avatar picker: the initials (cell 0) or built-in avatar n, ringed in
// blue when it is the chosen one.
class AvatarCell : public QAbstractButton {
    Q_OBJECT
public:
    AvatarCell(int number, bool chosen, QWidget* parent = nullptr);
    int number() const { return _number; }
    bool isChosen() const { return _chosen; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    int _number;
    bool _chosen;
    bool _keyboardFocus = false;
};

// The avatar picker: a sheet from the bottom of the window with the initials and the 35
// built-in avatars in a grid of five columns. A choice is stored at once and closes it.
class AvatarSheet : public ModalLayer {
    Q_OBJECT
public:
    explicit AvatarSheet(QWidget* context);
    AvatarCell* cell(int number) const;

private:
    QCoro::Task<void> _choose(int number);
    bool _choosing = false;
};

// The signed-in person's profile page: avatar, name and email; the personal information
// card that edits the name and the phone number (kept on this computer); and the login
// password card that opens the password reset.
class ProfileScreen : public QWidget {
    Q_OBJECT
public:
    explicit ProfileScreen(QWidget* parent = nullptr);

    bool isEditing() const { return _editing; }
    bool isSaving() const { return _saving; }

    void _save();
    void _pickAvatar();
    void _resetPassword();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QCoro::Task<void> _saveFlow();
    QCoro::Task<void> _resetFlow();
    QCoro::Task<void> _pickFlow();
    void _refresh();
    void _arrangeFields();

    bool _editing = false;
    bool _saving = false;
    int _columns = 0;

    ProfileAvatarButton* _avatar = nullptr;
    QLabel* _name = nullptr;
    QLabel* _email = nullptr;
    QWidget* _infoCard = nullptr;
    BusyButton* _editSave = nullptr;
    QGridLayout* _fields = nullptr;
    QList<QWidget*> _fieldBoxes;
    QStackedWidget* _nameSlot = nullptr;
    QStackedWidget* _phoneSlot = nullptr;
    QLabel* _nameValue = nullptr;
    QLabel* _emailValue = nullptr;
    QLabel* _phoneValue = nullptr;
    QLineEdit* _nameInput = nullptr;
    QLineEdit* _phoneInput = nullptr;
    QPushButton* _reset = nullptr;
};

} // namespace halvex
