#pragma once

#include "theme.h"

#include <QColor>
#include <QIcon>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <chrono>

class QAction;
class QLabel;
class QLineEdit;
class QVariantAnimation;

namespace halvex {

// The pace of the code dialogs' resend countdown; tests shorten the tick.
struct AuthScreenTimings {
    std::chrono::milliseconds countdownTick{1000};
    int resendSeconds = 30;
};
void setAuthScreenTimings(const AuthScreenTimings& timings);
const AuthScreenTimings& authScreenTimings();

// A small turning arc shown in place of a button's label while a call runs; it turns only
// while on screen (see widgets/on_screen.h).
class BusySpinner : public QWidget {
    Q_OBJECT
public:
    BusySpinner(const QColor& color, int size, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor _color;
    qreal _angle = 0;
    QVariantAnimation* _turn = nullptr;
};

// A push button that shows a spinner instead of its label while busy.
class BusyButton : public QPushButton {
    Q_OBJECT
public:
    BusyButton(const QString& label, QWidget* parent = nullptr);
    void setLabel(const QString& label);
    QString label() const { return _label; }
    void setBusy(bool busy);
    bool isBusy() const { return _busy; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QString _label;
    bool _busy = false;
    int _restingMinimumWidth = 0;
    BusySpinner* _spinner = nullptr;
};

// A button drawn as a text link.
QPushButton* linkButton(const QString& text, QWidget* parent, int pixelSize = 13);
// A label in one of the theme's text styles.
QLabel* themedLabel(const QString& text, HalvexTheme::Text style, QWidget* parent);

// The 6-digit code input of the code dialogs: digits only, at most six, centred, large
// and widely spaced.
QLineEdit* makeCodeField(QWidget* parent);
// Masks a password field with "•".
void makePasswordField(QLineEdit* field);
// Adds the eye control that shows or hides the text of `fields` together; the icon is an
// open eye while the text is hidden and a crossed-out eye while it is shown.
QAction* addRevealControl(QLineEdit* owner, const QList<QLineEdit*>& fields);

// The common look of the dialogs' fields: the label above the field, an optional line of
// guidance under it and an optional trailing control inside it.
QWidget* authFieldDecoration(QLineEdit* field, const QString& label, const QString& helper = {},
                             QAction* suffix = nullptr);

} // namespace halvex
