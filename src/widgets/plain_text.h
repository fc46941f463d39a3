#pragma once

#include <QLabel>
#include <QString>

namespace halvex {

// Text that comes from outside (a certificate, the token, a host, the back end) as it
// is shown: cleaned by cleanOutsideText (services/display_text.h), so that a value cannot
// reorder or hide what stands around it.
QString displayText(const QString& text);

// A label that shows outside text as plain text, never as rich text.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);

// One line of outside text cut with an ellipsis to the width it gets; the whole value
// is in the tooltip and the accessible name.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);
    QString fullText() const { return _full; }
    void setFullText(const QString& text);
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _elide();
    QString _full;
};

} // namespace halvex
