#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace halvex {

// Stand-ins for views that other parts of the application provide. Each carries a clear
// object name so tests and screenshots show which view is missing.

// The sign-in screen until the real one is plugged in: email, password and "Sign in"
// through AuthSession, enough to reach the home shell.
class LoginScreenPlaceholder : public QWidget {
    Q_OBJECT
public:
    explicit LoginScreenPlaceholder(QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _signIn();
    QLineEdit* _email = nullptr;
    QLineEdit* _password = nullptr;
    QPushButton* _submit = nullptr;
    bool _busy = false;
};

// A tab's place in the content card.
class TabPlaceholder : public QWidget {
    Q_OBJECT
public:
    TabPlaceholder(const QString& key, const QString& label, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _refresh();
    QString _key;
    QLabel* _detail = nullptr;
};

// A full page (profile, about) with its back control.
class PagePlaceholder : public QWidget {
    Q_OBJECT
public:
    PagePlaceholder(const QString& objectName, const QString& title, QWidget* parent = nullptr);
};

// The token chip's place in the top bar.
class TokenChipPlaceholder : public QWidget {
    Q_OBJECT
public:
    explicit TokenChipPlaceholder(QWidget* parent = nullptr);
};

} // namespace halvex
