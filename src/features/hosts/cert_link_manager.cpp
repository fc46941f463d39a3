/*
 * Shows the unused link codes of one certificate and lets the user issue, copy and cancel them.
 * Back-end answers pass through answerOf and isOk; _load keeps the records in _links, and _rebuild
 * draws a new body from _links, _loading and _busy, so a change of state has to be followed by
 * _rebuild to be seen. Issuing and cancelling do not edit _links themselves: they set _busy, make
 * their call and, on success, run _load again. The widget can be destroyed while a call is
 * pending, so coroutines that use members after a wait hold a QPointer and test it first.
 */
#include "features/hosts/cert_link_manager.h"

#include "features/hosts/hosts_widgets.h"
#include "services/auth_session.h"
#include "services/json_body.h"
#include "theme.h"
#include "widgets/app_toast.h"
#include "widgets/icons.h"
#include "widgets/modal_layer.h"
#include "widgets/outside_label.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace halvex {

namespace {

constexpr QRgb kBlue = 0xFF0066FF;
constexpr QRgb kRed = 0xFFDC2626;
constexpr QRgb kGrey = 0xFF64748B;
constexpr QRgb kSoft = 0xFF475569;

// Decoded answer of a back-end call; none when it failed or is not a JSON object.
QCoro::Task<std::optional<QJsonObject>> answerOf(QCoro::Task<HttpResponse> call)
{
    // The HTTP status is not looked at: an error status with a JSON object as its body still comes
    // back as an answer, and isOk then judges it by its "ok" member.
    const HttpResponse response = co_await call;
    if (!response.completed)
        co_return std::nullopt;
    // An empty or malformed body gives a null document, for which isObject() is false, so it ends
    // as no answer.
    const QJsonDocument doc = QJsonDocument::fromJson(response.body);
    if (!doc.isObject())
        co_return std::nullopt;
    co_return doc.object();
}

bool isOk(const std::optional<QJsonObject>& answer)
{
    // Compared as a JSON value, so only the boolean true passes: a missing "ok", the number 1 and
    // the string "true" all count as failure.
    return answer && answer->value(QLatin1String("ok")) == QJsonValue(true);
}

// The code area of a pending tile: a tap anywhere on it (a drag that selects part of
// the code aside) copies the code.
class CodeArea : public QWidget {
public:
    CodeArea(std::function<void()> onTap, QWidget* parent)
        : QWidget(parent)
        , _onTap(std::move(onTap))
    {
        setCursor(Qt::PointingHandCursor);
    }
    // The label lies over the area and uses the mouse for selecting text, so its releases are
    // caught by an event filter as well as by mouseReleaseEvent below.
    void watch(QLabel* label)
    {
        _label = label;
        label->installEventFilter(this);
    }

protected:
    // Acts on release and only with the pointer still inside, so pressing and then sliding off the
    // area copies nothing.
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            _onTap();
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The filter runs before the label handles the release, and text selected by a drag is
        // already marked by then: a drag over half the code leaves the clipboard alone, a plain
        // click copies.
        if (watched == _label && event->type() == QEvent::MouseButtonRelease) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton && !_label->hasSelectedText())
                _onTap();
        }
        // The event always goes on to the label; returning true would keep the release from it and
        // disturb its own text selection.
        return false;
    }

private:
    std::function<void()> _onTap;
    QLabel* _label = nullptr;
};

} // namespace

// Builds the frame and caption once; only the widget inside _bodySlot is replaced later, by
// _rebuild.
CertLinkManager::CertLinkManager(qint64 certId, QWidget* parent)
    : QWidget(parent)
    , _certId(certId)
{
    setObjectName(QStringLiteral("certLinkManager"));
    setAccessibleName(QStringLiteral("Link a host"));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 14, 16, 16);
    column->setSpacing(10);
    auto* captionRow = new QHBoxLayout;
    captionRow->setSpacing(8);
    auto* caption = textLabel(QStringLiteral("LINK A HOST"), 11, QFont::Bold, kGrey, this);
    QFont font = caption->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    caption->setFont(font);
    captionRow->addWidget(caption);
    // Stands for _busy, a code being issued or cancelled. The larger spinner that _rebuild puts in
    // the body stands for _loading.
    _captionSpinner = new Spinner(kBlue, 12, this);
    _captionSpinner->setObjectName(QStringLiteral("linkBusySpinner"));
    _captionSpinner->setAccessibleName(QStringLiteral("Working"));
    _captionSpinner->hide();
    captionRow->addWidget(_captionSpinner);
    captionRow->addStretch(1);
    column->addLayout(captionRow);
    _bodySlot = new QVBoxLayout;
    _bodySlot->setContentsMargins(0, 0, 0, 0);
    column->addLayout(_bodySlot);

    // An id below 1 starts no request, and so no automatic code either: loading is switched off
    // and the body shows the hint and the button at once.
    if (_certId < 1) {
        _loading = false;
        _rebuild();
        return;
    }
    _rebuild();
    // The context object guards only the empty continuation given here. The coroutine itself runs
    // on if the widget goes, which is why _load checks its own QPointer.
    QCoro::connect(_load(), this, [] {});
}

void CertLinkManager::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Inset by half a pixel so that the 1 px pen falls on whole pixels: with a width of 100 the
    // outline runs from 0.5 to 99.5 and its stroke covers 0 to 1 and 99 to 100.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    p.fillPath(path, Qt::white);
    p.setPen(QPen(argb(0xFFE2E8F0), 1));
    p.drawPath(path);
}

QList<QJsonObject> CertLinkManager::parseLinks(const QJsonObject& answer)
{
    QList<QJsonObject> out;
    // toArray() gives an empty array when "links" is missing or is not an array, so such an answer
    // yields an empty list.
    for (const QJsonValue& v : answer.value(QLatin1String("links")).toArray()) {
        if (!v.isObject())
            continue;
        const QJsonObject link = v.toObject();
        // Links of the older scheme are neither shown nor counted.
        if (link.value(QLatin1String("legacy")) == QJsonValue(true))
            continue;
        out << link;
    }
    return out;
}

// Only a JSON true in "used" takes a link out; one without that member counts as pending and gets
// a tile.
QList<QJsonObject> CertLinkManager::pendingLinks() const
{
    QList<QJsonObject> out;
    for (const QJsonObject& link : _links)
        if (link.value(QLatin1String("used")) != QJsonValue(true))
            out << link;
    return out;
}

// Fetches the list and, if it is empty, issues a code and fetches again. For a new certificate the
// first pass finds 0 records, sets _autoGenerated and calls _generate, and the second pass picks
// up the new code. Should that pass be empty too, the flag ends the loop, so one call makes at
// most two list requests.
QCoro::Task<void> CertLinkManager::_load()
{
    QPointer<CertLinkManager> self(this);
    for (;;) {
        _loading = true;
        _rebuild();
        auto call = AuthSession::instance().get(QStringLiteral("/ws/cert-link/list?certId=") + QString::number(_certId));
        auto decoded = answerOf(std::move(call));
        const std::optional<QJsonObject> answer = co_await decoded;
        // Nothing of the widget may be touched between the wait and this test.
        if (!self)
            co_return;
        const bool ok = isOk(answer);
        const QList<QJsonObject> records = answer ? parseLinks(*answer) : QList<QJsonObject>();
        // Used links are still in records here, so a certificate whose only code was used gets no
        // new one by itself. The ok test keeps a failed request from being taken for an empty
        // list.
        if (ok && records.isEmpty() && !_autoGenerated) {
            // A certificate that never had a code gets one, once per view.
            _autoGenerated = true;
            auto generate = _generate();
            const bool generated = co_await generate;
            if (!self)
                co_return;
            // If issuing failed, the code below shows the empty list with its button; no message
            // appears, since the user asked for nothing.
            if (generated)
                continue;
        }
        _links = records;
        _loading = false;
        _rebuild();
        co_return;
    }
}

// Needs no QPointer because it reads _certId before the wait and no member after it; callers must
// check their own pointer once it returns.
QCoro::Task<bool> CertLinkManager::_generate()
{
    JsonBody body{{QStringLiteral("certId"), QJsonValue(_certId)}};
    auto call = AuthSession::instance().post(QStringLiteral("/ws/cert-link/generate"), body);
    auto decoded = answerOf(std::move(call));
    const std::optional<QJsonObject> answer = co_await decoded;
    co_return isOk(answer);
}

void CertLinkManager::_addHost()
{
    if (_busy)
        return;
    // Busy from this moment: a second click before the answer issues nothing.
    _busy = true;
    _rebuild();
    QCoro::connect(_runAddHost(), this, [] {});
}

QCoro::Task<void> CertLinkManager::_runAddHost()
{
    QPointer<CertLinkManager> self(this);
    auto generate = _generate();
    const bool generated = co_await generate;
    if (!self)
        co_return;
    // Cleared before the reload: _load then shows its own spinner, and a body that is loading has
    // no buttons to press.
    _busy = false;
    _rebuild();
    if (generated) {
        auto load = _load();
        co_await load;
    } else {
        _toast(QStringLiteral("Could not generate a link code"), true);
    }
}

// The link is taken by value because the tile whose button holds it is replaced by _rebuild while
// the request is still running.
void CertLinkManager::_remove(QJsonObject link)
{
    if (_busy)
        return;
    QCoro::connect(_runRemove(std::move(link)), this, [] {});
}

QCoro::Task<void> CertLinkManager::_runRemove(QJsonObject link)
{
    QPointer<CertLinkManager> self(this);
    auto ask = confirmInLayer(this, QStringLiteral("Cancel link code?"), QStringLiteral("This pending link code will be cancelled."),
                              QStringLiteral("Keep"), QStringLiteral("Cancel code"), QStringLiteral("cancelCodeConfirm"));
    const bool yes = co_await ask;
    // _busy is tested again because another request may have begun while the question was open.
    // The pointer test has to stand before it, since reading _busy needs a living widget.
    if (!yes || !self || _busy)
        co_return;
    _busy = true;
    _rebuild();
    const qint64 userId = AuthSession::instance().userId().value_or(0);
    // "id" goes back as the same JSON value the list gave, without conversion. "legacy" comes out
    // false for links from _links, as parseLinks has dropped the others.
    JsonBody body{{QStringLiteral("userId"), QJsonValue(userId)},
                  {QStringLiteral("certId"), QJsonValue(_certId)},
                  {QStringLiteral("linkId"), link.value(QLatin1String("id"))},
                  {QStringLiteral("legacy"), link.value(QLatin1String("legacy")) == QJsonValue(true)}};
    auto call = AuthSession::instance().post(QStringLiteral("/ws/cert-link/remove"), body);
    auto decoded = answerOf(std::move(call));
    const std::optional<QJsonObject> answer = co_await decoded;
    if (!self)
        co_return;
    _busy = false;
    _rebuild();
    if (isOk(answer)) {
        auto load = _load();
        co_await load;
    } else {
        _toast(QStringLiteral("Could not cancel the code"), true);
    }
}

void CertLinkManager::_toast(const QString& text, bool error)
{
    // Inside a dialog the message shows over its dimmed backing, not under it.
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        // The nearest enclosing layer is the one marked; with none among the parents the loop runs
        // out and nothing is marked.
        if (qobject_cast<ModalLayer*>(w)) {
            markOverlayHost(w);
            break;
        }
    }
    if (error)
        showErrorToast(this, text);
    else
        showSuccessToast(this, text);
}

void CertLinkManager::_copy(const QString& code)
{
    QGuiApplication::clipboard()->setText(code);
    _toast(QStringLiteral("Link code copied"), false);
}

// The tile is created without a parent; adding it to the body's layout in _rebuild makes the body
// its owner.
QWidget* CertLinkManager::_pendingTile(const QJsonObject& link)
{
    const QString code = jsonText(link.value(QLatin1String("linkCode"))).value_or(QString());
    auto* tile = new QWidget;
    tile->setObjectName(QStringLiteral("pendingLinkTile"));
    tile->setAttribute(Qt::WA_StyledBackground);
    // The id selector confines the border to the tile; a rule without a selector would also reach
    // the labels and buttons inside it.
    tile->setStyleSheet(QStringLiteral("#pendingLinkTile { background: %1; border: 1px solid %2; border-radius: 12px; }")
                            .arg(tint(kBlue, 0.05), tint(kBlue, 0.25)));
    auto* row = new QHBoxLayout(tile);
    row->setContentsMargins(12, 10, 8, 10);
    row->setSpacing(8);

    QPointer<CertLinkManager> self(this);
    // This callback is a plain std::function, not a signal connection that Qt drops with its
    // receiver, so it carries its own QPointer.
    auto* area = new CodeArea([self, code] { if (self) self->_copy(code); }, tile);
    area->setObjectName(QStringLiteral("linkCodeArea"));
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* captionRow = new QHBoxLayout;
    captionRow->setSpacing(6);
    auto* caption = textLabel(QStringLiteral("NEW LINK CODE"), 10.5, QFont::Bold, kBlue, area);
    captionRow->addWidget(caption);
    auto* copy = new QToolButton(area);
    copy->setObjectName(QStringLiteral("copyLinkCode"));
    copy->setAccessibleName(QStringLiteral("Copy link code"));
    copy->setToolTip(QStringLiteral("Copy link code"));
    copy->setIcon(iconOf(Icon::Copy, argb(kBlue), 14));
    copy->setIconSize(QSize(14, 14));
    copy->setAutoRaise(true);
    copy->setCursor(Qt::PointingHandCursor);
    connect(copy, &QToolButton::clicked, this, [this, code] { _copy(code); });
    captionRow->addWidget(copy);
    captionRow->addStretch(1);
    column->addLayout(captionRow);
    // A code to type on the host: always shown whole.
    auto* codeLabel = new OutsideLabel(code, area);
    codeLabel->setObjectName(QStringLiteral("linkCode"));
    codeLabel->setElided(false);
    codeLabel->setFont(monoFont(17, QFont::Bold));
    codeLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    codeLabel->setCursor(Qt::PointingHandCursor);
    QPalette palette = codeLabel->palette();
    palette.setColor(QPalette::WindowText, argb(colors::kInk));
    codeLabel->setPalette(palette);
    area->watch(codeLabel);
    column->addWidget(codeLabel);
    auto* hint = textLabel(QStringLiteral("Enter this on the host PC to link it"), 12, QFont::Normal, kSoft, area);
    column->addWidget(hint);
    row->addWidget(area, 1);

    auto* cancel = new QToolButton(tile);
    cancel->setObjectName(QStringLiteral("cancelLinkCode"));
    cancel->setAccessibleName(QStringLiteral("Cancel link code"));
    cancel->setToolTip(QStringLiteral("Cancel link code"));
    cancel->setIcon(iconOf(Icon::Close, argb(kSoft), 16));
    cancel->setIconSize(QSize(16, 16));
    cancel->setAutoRaise(true);
    cancel->setCursor(Qt::PointingHandCursor);
    // Read once, when the tile is built; a change of _busy reaches this button only through the
    // next _rebuild.
    cancel->setEnabled(!_busy);
    connect(cancel, &QToolButton::clicked, this, [this, link] { _remove(link); });
    row->addWidget(cancel, 0, Qt::AlignTop);
    return tile;
}

QWidget* CertLinkManager::_addButton()
{
    auto* button = hostsButton(QStringLiteral("Generate a link code"), kBlue, true, QStringLiteral("generateLinkCode"));
    button->setIcon(iconOf(Icon::Plus, Qt::white, 16));
    button->setEnabled(!_busy);
    connect(button, &QPushButton::clicked, this, [this] { _addHost(); });
    return button;
}

void CertLinkManager::_rebuild()
{
    _captionSpinner->setVisible(_busy);
    if (_body) {
        // A rebuild can run inside the click of a button in the old body, as in _addHost, so that
        // body is deleted later and not on the spot. It is hidden first so that it does not show
        // beside the new one until then.
        _body->hide();
        _body->deleteLater();
    }
    _body = new QWidget(this);
    _body->setObjectName(QStringLiteral("certLinkBody"));
    auto* column = new QVBoxLayout(_body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    if (_loading) {
        auto* spinner = new Spinner(kBlue, 22, _body);
        spinner->setObjectName(QStringLiteral("linkListSpinner"));
        column->addWidget(spinner, 0, Qt::AlignHCenter);
    } else {
        // With nothing pending the loop adds no tile, and the hint and the button stand alone.
        for (const QJsonObject& link : pendingLinks())
            column->addWidget(_pendingTile(link));
        auto* text = textLabel(QStringLiteral("Generate a code and enter it on a host PC to link it. Manage linked hosts "
                                              "in the Hosts tab."),
                               12.5, QFont::Normal, kSoft, _body);
        text->setWordWrap(true);
        column->addWidget(text);
        column->addWidget(_addButton());
    }
    _bodySlot->addWidget(_body);
    // Sent once the new body is in place, so a listener finds the new widgets; it also fires for
    // the loading state.
    Q_EMIT rebuilt();
}

} // namespace halvex
