// libFuzzer target: one text frame of the realtime channel, through the client's
// frame handler (acknowledgements, dispatch by type) into the sign request reader
// with everything the request dialog asks of it.
#include "quiet.h"
#include "services/incoming_sign_request.h"
#include "services/user_ws_client.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cstddef>
#include <cstdint>

using namespace halvex;

namespace {

UserWsClient* g_client = nullptr;

void readRequest(const QJsonObject& message, bool totp)
{
    static const QDateTime now = QDateTime::fromSecsSinceEpoch(1767225600);
    const IncomingSignRequest r = IncomingSignRequest::fromJson(message, totp, now);
    (void)r.thumbprint();
    (void)r.hashHex();
    (void)r.target();
    (void)r.who();
    (void)IncomingSignRequest::commonNameOf(r.certName);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    halvexFuzzQuiet();
    new QCoreApplication(*argc, *argv);
    g_client = new UserWsClient(QStringLiteral("ws://127.0.0.1:9/ws"), 7, QStringLiteral("token"),
                                QStringLiteral("device"));
    g_client->on(QStringLiteral("remote_sign_request"), [](const QJsonObject& m) { readRequest(m, false); });
    g_client->on(QStringLiteral("host_totp_request"), [](const QJsonObject& m) { readRequest(m, true); });
    // A result waiting for its acknowledgement, so acknowledgements have one to find.
    g_client->sendSignResult(true, QStringLiteral("s-1"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    g_client->_onText(text);
    return 0;
}
