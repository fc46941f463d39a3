#pragma once

#include "services/diagnostics.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace halvex {

// The settings page, opened from the profile menu and the tray menu: the token's
// PKCS#11 modules (in use, found, and one the user chooses), start at login, the
// notifications switch, and the diagnostics report for support.
class SettingsPage : public QWidget {
    Q_OBJECT
public:
    explicit SettingsPage(QWidget* parent = nullptr);

    // The platform's file pickers; tests put their own answers in. An empty answer
    // means the user cancelled.
    static std::function<QString(QWidget* parent)>& moduleChooser();
    static std::function<QString(QWidget* parent)>& diagnosticsSaver();

    // Looks for the token through every module and shows what was found or why nothing.
    QCoro::Task<void> checkAgain();
    QCoro::Task<void> copyDiagnostics();
    QCoro::Task<void> saveDiagnostics();

    bool checking() const { return _checking; }
    QString checkText() const;
    QString diagnosticsStatus() const;

    // A path shown in full: it may break after every folder separator.
    static QString breakablePath(const QString& path);

private:
    void _showInUse();
    void _showFound();
    void _showChosen();
    void _chooseModule();
    // Has the token watcher look again (a changed choice of module).
    void _refreshWatcher();
    void _setAutostart(bool on);

    bool _checking = false;
    TokenCheck _lastCheck;
    bool _checked = false;
    QVBoxLayout* _inUseRows = nullptr;
    QVBoxLayout* _foundRows = nullptr;
    QLabel* _chosenPath = nullptr;
    QPushButton* _clearChosen = nullptr;
    QPushButton* _checkButton = nullptr;
    QLabel* _checkResult = nullptr;
    QCheckBox* _autostart = nullptr;
    QLabel* _autostartError = nullptr;
    QCheckBox* _otherNotices = nullptr;
    QPushButton* _copyDiagnostics = nullptr;
    QPushButton* _saveDiagnostics = nullptr;
    QLabel* _diagnosticsStatus = nullptr;
};

} // namespace halvex
