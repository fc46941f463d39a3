#pragma once

#include <QObject>
#include <QString>

namespace halvex {

// A process-wide listenable text with which a view asks the home shell to open the
// activity tab with a given search. It starts as "".
class ActivityFilter : public QObject {
    Q_OBJECT
public:
    static ActivityFilter& instance();

    QString value() const { return _value; }
    // Sets the value and notifies listeners when it changed.
    void setValue(const QString& value);
    // Sets the value and notifies listeners even when it is unchanged: a view that hands
    // a search over (a count card, "View all") means it to be applied again, also after
    // the user typed another search in the activity tab.
    void handOver(const QString& value);

Q_SIGNALS:
    void changed();

private:
    ActivityFilter() = default;
    QString _value;
};

inline ActivityFilter& activityFilter() { return ActivityFilter::instance(); }

} // namespace halvex
