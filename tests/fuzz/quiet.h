#pragma once

#include <QtGlobal>

// Debug lines of the code under test would drown libFuzzer's own output.
inline void halvexFuzzQuiet()
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
}
