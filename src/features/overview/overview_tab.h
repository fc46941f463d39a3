#pragma once

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace halvex {

class ActivityTable;

// One count of the overview: a white card with a tinted icon, the number and the label;
// a click opens the activity tab (or the certificates tab) with its search.
class CountCard : public QAbstractButton {
    Q_OBJECT
public:
    struct Tint {
        QRgb background, icon, border;
    };
    CountCard(const QString& label, Tint tint, int iconKind, QWidget* parent = nullptr);
    void setCount(int count);
    int count() const { return _count; }
    QString label() const { return _label; }
    QSize sizeHint() const override { return QSize(160, 60); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString _label;
    Tint _tint;
    int _iconKind;
    int _count = 0;
};

// The home shell's first tab: the signing counts, the number of registered
// certificates, whether requests are being listened for, and the latest activity.
class OverviewTab : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCardHeight = 60;
    static constexpr int kGap = 11;
    static constexpr int kRecentTaken = 14;

    explicit OverviewTab(QWidget* parent = nullptr);
    ~OverviewTab() override;

    // The columns of count cards for an available width: width / 166, held to 2 … 5.
    static int columnsFor(int width);
    // The recent rows that fit a height: (height - 34) / 40, at least 1, at most `records`.
    static int rowsFor(int height, int records);

    QList<CountCard*> cards() const { return _cards; }
    ActivityTable* recentTable() const;
    bool listening() const;

    // Opens the activity tab with `search` ("" for none).
    static void openActivity(const QString& search);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _refresh();
    void _layoutCards();
    void _refreshRecent();

    QWidget* _listening = nullptr;
    QWidget* _spinner = nullptr;
    QWidget* _cardArea = nullptr;
    QList<CountCard*> _cards;
    QWidget* _recentArea = nullptr;
    QVBoxLayout* _recentLayout = nullptr;
    QPointer<QWidget> _recent;
    int _recentRows = -1;
    const void* _recentData = nullptr;
    bool _recentLoaded = false;
};

} // namespace halvex
