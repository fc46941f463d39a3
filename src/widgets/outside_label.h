#pragma once

#include <QLabel>
#include <QString>

namespace halvex {

// A tooltip that Qt shows exactly as `text` reads: a text Qt would take for markup
// (Qt::mightBeRichText) is escaped and kept on its lines, so a host's "<b>…" is shown as
// written, never rendered.
QString plainToolTip(const QString& text);
// What a tooltip made by plainToolTip (or any tooltip) shows, as plain text.
QString toolTipShownText(const QString& toolTip);

// One line of text that came from outside (a host, the back end, a certificate, the
// token): shown as plain text after cleanOutsideText, cut with an ellipsis to the width
// it gets, with the whole clean value in its tooltip and its accessible name.
class OutsideLabel : public QLabel {
    Q_OBJECT
public:
    explicit OutsideLabel(const QString& text = {}, QWidget* parent = nullptr);

    void setOutsideText(const QString& text);
    // A line the caller composed of isolatedOutsideText values and words of ours
    // ("host · website"): shown as it stands, cut and in the tooltip like an outside text.
    void setComposedText(const QString& text);
    // The whole clean value (what the tooltip holds).
    QString fullText() const { return _full; }
    // Whether the shown text is cut.
    bool elided() const { return text() != _full; }
    // A text of ours shown before the value in the tooltip ("Website: …"); empty: none.
    void setToolTipPrefix(const QString& prefix);
    // Off: the whole value is always shown (on one line, or wrapped with setWordWrap),
    // without a tooltip, for values that must never be cut, such as a code to type, or
    // sentences. On (the default): one line, cut to the width the label gets.
    void setElided(bool elided);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void _elide();

    QString _full;
    QString _prefix;
    bool _cut = true;
};

// Shows `text` in `label` the way OutsideLabel does, for a label made elsewhere: plain
// text, cleaned, elided to the label's width whenever it changes, the whole value in
// the tooltip. The label keeps its own font, colours and size policy.
void setOutsideText(QLabel* label, const QString& text);
// The whole clean value of a label given by setOutsideText or an OutsideLabel; any other
// label's text.
QString outsideFullText(const QLabel* label);

} // namespace halvex
