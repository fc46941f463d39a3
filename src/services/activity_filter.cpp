/*
 * Keeps the shared search text and tells listeners about it; the text is stored before the signal,
 * so listeners read the new one.
 */
#include "services/activity_filter.h"

namespace halvex {

ActivityFilter& ActivityFilter::instance()
{
    static ActivityFilter filter;
    return filter;
}

void ActivityFilter::setValue(const QString& value)
{
    if (value == _value)
        return;
    _value = value;
    Q_EMIT changed();
}

void ActivityFilter::handOver(const QString& value)
{
    _value = value;
    Q_EMIT changed();
}

} // namespace halvex
