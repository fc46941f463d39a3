#pragma once

#include "widgets/icons.h"
#include "widgets/modal_layer.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace halvex {

// The setup checklist: six steps from signing in to checking the activity, each ticked
// off from what the application knows now (session, token, registry, history and
// preferences), and one tip. Shown once to a new user as the welcome and on demand from
// the profile menu; a step's button closes the guide and opens the matching tab.
class GettingStarted : public ModalLayer {
    Q_OBJECT
public:
    using OnGo = std::function<void(int tabIndex)>;

    struct _Step {
        Icon icon = Icon::Info;
        QString title;
        QString body;
        bool done = false;
        std::optional<QString> detail;
        std::optional<QString> action;
        std::optional<int> tabIndex;
        bool tip = false;

        bool operator==(const _Step& other) const = default;
    };

    // Opens the guide over the window of `context`; completes when it closes.
    static QCoro::Task<void> show(QWidget* context, OnGo onGo, bool firstRun = false);
    // Whether the guide was opened for `userId` on this computer.
    static QCoro::Task<bool> seenBy(qint64 userId);
    // "getting_started_seen_" + the user id.
    static QString seenKeyFor(qint64 userId);
    // The preference key of the "Leave Halvex running" tip.
    static inline const QString kTrayHintKey = QStringLiteral("tray_hint_seen");

    // The steps as the services stand now, in order; the tip last.
    static QList<_Step> _readSteps();

    GettingStarted(QWidget* context, OnGo onGo, bool firstRun);
    ~GettingStarted() override;

    bool firstRun() const { return _firstRun; }
    bool loaded() const { return _loaded; }
    const QList<_Step>& steps() const { return _steps; }
    // Counted steps (the tip is not counted) and how many of them are done.
    int total() const;
    int doneCount() const;
    // The first counted step that is not done; none when all are.
    std::optional<int> nextStep() const;

    // A step's button: closes the guide, then opens the step's tab.
    void _go(int stepIndex);

private:
    void _load();
    void _rebuild();
    QWidget* _buildHero(QWidget* parent);
    QWidget* _buildStepCard(int index, QWidget* parent);

    OnGo _onGo;
    bool _firstRun = false;
    bool _loaded = false;
    QList<_Step> _steps;
    QWidget* _body = nullptr;
    QVBoxLayout* _heroSlot = nullptr;
    QVBoxLayout* _stepsSlot = nullptr;
};

} // namespace halvex
