#pragma once

#include "theme.h"

#include <QString>

class QHBoxLayout;
class QLabel;
class QScrollArea;
class QWidget;

namespace halvex {

// The pieces every full page (profile, settings, about) is built from, so that they look
// and behave alike.

// A plain-text label in one of the theme's text styles, in the style's colour or `color`.
QLabel* themeText(const QString& value, HalvexTheme::Text style, QWidget* parent, QRgb color = 0);

// Gives `page` the object name `objectName` and paints it in the window's colour.
void setPageBackground(QWidget* page, const QString& objectName);

// The page's top row: the back control (it closes the page) and the page's title
// (object names "pageBack" and "pageTitle").
QHBoxLayout* pageTopRow(QWidget* page, const QString& title);

// A frameless, transparent, vertically scrolling area for the page's content.
QScrollArea* pageScrollArea(QWidget* page, const QString& objectName, const QString& accessibleName);

} // namespace halvex
