#pragma once

#include <QAbstractButton>
#include <QString>

#include <chrono>

class QTimer;

namespace halvex {

// A small icon button that puts its text on the clipboard and says "Copied" for a
// moment (2 s, restarted by every tap).
class CopyButton : public QAbstractButton {
    Q_OBJECT
public:
    static inline std::chrono::milliseconds defaultResetDelay{2000};

    explicit CopyButton(const QString& text, QWidget* parent = nullptr);

    QString textToCopy() const { return _text; }
    bool copied() const { return _copied; }
    // How long "Copied" stays; tests shorten it.
    void setResetDelay(std::chrono::milliseconds delay) { _delay = delay; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void _copy();

    QString _text;
    bool _copied = false;
    std::chrono::milliseconds _delay = defaultResetDelay;
    QTimer* _reset = nullptr;
};

} // namespace halvex
