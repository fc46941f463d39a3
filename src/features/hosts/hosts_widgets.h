#pragma once

#include "widgets/flow_layout.h"
#include "widgets/icons.h"
#include "widgets/spinner.h"
#include "widgets/view_style.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QLayout>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

class QLabel;
class QPushButton;

namespace halvex {

// Small pieces the hosts views share.

// A rounded chip: an optional icon and a short text, tinted with `color`.
QWidget* hostsChip(Icon icon, const QString& text, QRgb color, QWidget* parent = nullptr, bool withIcon = true);

// Asks a yes-or-no question in the window's modal layer: `title`, `text`, a neutral
// `noLabel` button and a red `yesLabel` button. Completes with true only for the red
// button; Escape and the neutral button answer false.
QCoro::Task<bool> confirmInLayer(QWidget* context, QString title, QString text, QString noLabel, QString yesLabel,
                                 QString objectName);

// A filled or outlined push button in `color`.
QPushButton* hostsButton(const QString& text, QRgb color, bool filled, const QString& objectName,
                         QWidget* parent = nullptr);

} // namespace halvex
