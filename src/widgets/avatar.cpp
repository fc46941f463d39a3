#include "widgets/avatar.h"

#include "services/config.h"
#include "theme.h"
#include "widgets/icons.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>

namespace halvex {

namespace {
constexpr QRgb kInitialsFill = 0xFF92400E;
constexpr int kMemoCount = 35;
} // namespace

std::optional<int> memoAvatarNumber(const QString& avatar)
{
    // Only the built-in numbers name a file: the text comes from the session and from
    // stored preferences, and must never reach the file system as a path.
    static const QRegularExpression memo(QStringLiteral("\\Amemo:([1-9][0-9]?)\\z"));
    const auto m = memo.match(avatar);
    if (!m.hasMatch())
        return std::nullopt;
    const int n = m.captured(1).toInt();
    if (n < 1 || n > kMemoCount)
        return std::nullopt;
    return n;
}

QString memoAvatarPath(int n)
{
    return AppConfig::assetPath(QStringLiteral("avatars/memo_%1.png").arg(n));
}

QPixmap avatarPixmap(const QString& avatar, const QString& initials, int size, qreal fontSize,
                     qreal devicePixelRatio)
{
    if (devicePixelRatio <= 0)
        devicePixelRatio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    const int px = qMax(1, qRound(size * devicePixelRatio));
    QPainterPath circle;
    circle.addEllipse(QRectF(0, 0, px, px));
    // The picture is read only while the avatar is drawn; the drawn avatar is what stays.
    QPixmap picture;
    if (const auto n = memoAvatarNumber(avatar))
        picture.load(memoAvatarPath(*n));
    return paintedPixmap(QSize(px, px), devicePixelRatio, [&](QPainter& p) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        if (!picture.isNull()) {
            p.setClipPath(circle);
            // Cover the circle: scale the shorter side to fit and centre the rest.
            const QPixmap scaled = picture.scaled(px, px, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
            p.drawPixmap((px - scaled.width()) / 2, (px - scaled.height()) / 2, scaled);
        } else {
            p.fillPath(circle, argb(kInitialsFill));
            p.setPen(Qt::white);
            p.setFont(HalvexTheme::fontAt(fontSize * devicePixelRatio, QFont::Bold));
            p.drawText(QRectF(0, 0, px, px), Qt::AlignCenter, initials);
        }
    });
}

QWidget* buildAvatar(const QString& avatar, const QString& initials, int size, qreal fontSize, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("avatar"));
    label->setFixedSize(size, size);
    label->setPixmap(avatarPixmap(avatar, initials, size, fontSize, label->devicePixelRatioF()));
    label->setProperty("avatar", avatar);
    label->setProperty("initials", initials);
    label->setStyleSheet(QStringLiteral("background: transparent;"));
    return label;
}

} // namespace halvex
