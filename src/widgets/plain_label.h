#pragma once

#include <QLabel>
#include <QString>

namespace halvex {

// A label for text that comes from outside the application (host, certificate and site
// names, codes): always plain text, never rich text or links, with control and
// invisible or bidirectional formatting characters removed. With `elide` it stays on
// one line, cut with an ellipsis to the width it gets, and shows the whole value in its
// tooltip.
class PlainLabel : public QLabel {
    Q_OBJECT
public:
    explicit PlainLabel(const QString& text = {}, bool elide = true, QWidget* parent = nullptr);

    void setPlainText(const QString& text);
    // The cleaned text as a whole, before eliding.
    QString fullText() const { return _full; }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void _refit();

    QString _full;
    bool _elide;
};

} // namespace halvex
