#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

#include <optional>

namespace halvex {

// The built-in avatar number of "memo:N" (1 to 35), or none for any other text.
std::optional<int> memoAvatarNumber(const QString& avatar);
// The asset path of built-in avatar n: "avatars/memo_<n>.png" under the assets folder.
QString memoAvatarPath(int n);

// The avatar drawn at `size` logical pixels: a built-in picture cropped to a circle, or
// the initials in white bold at `fontSize` on a brown disc (also for pictures given by
// address, and when the picture cannot be loaded).
QPixmap avatarPixmap(const QString& avatar, const QString& initials, int size, qreal fontSize,
                     qreal devicePixelRatio = 0);
QWidget* buildAvatar(const QString& avatar, const QString& initials, int size, qreal fontSize,
                     QWidget* parent = nullptr);

} // namespace halvex
