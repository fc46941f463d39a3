// Answers from the network are read only up to a cap: back-end answers at 64 MiB, CA
// certificates and OCSP answers at 1 MiB, CRLs at 20 MiB. A server on loopback sends
// bodies of any size, with their length announced or streamed until it closes.

#include "services/auth_session.h"
#include "services/cert_registry.h"
#include "services/config.h"
#include "services/reply_limit.h"
#include "services/revocation.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace halvex;
using namespace std::chrono_literals;

namespace {

// Answers every request with `size` bytes of 'x': with a Content-Length header, or
// without one, the end marked by closing the connection (closed after each answer
// either way). Writes a piece at a time, so
// it never holds the body itself; stops when the client goes away.
class BodyServer : public QObject {
public:
    // Read live while an answer is being written, so a test sets it, and announce, before it sends
    // the request and leaves both alone until the reply is in.
    qint64 size = 0;
    bool announce = true;
    // Counts bytes handed to the socket, not bytes the client has read, so it can run ahead of the
    // client by whatever the buffers hold.
    qint64 sent = 0; // bytes of body written for the last request

    BodyServer()
    {
        // With no port given, the system picks a free one, and url() asks the server for it
        // afterwards.
        _server.listen(QHostAddress::LocalHost);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several waiting connections, so the queue is
            // emptied each time.
            while (QTcpSocket* socket = _server.nextPendingConnection())
                serve(socket);
        });
    }
    QString url(const QString& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path);
    }

private:
    void serve(QTcpSocket* socket)
    {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // The request head may arrive over several readyRead signals. These two values outlive
        // serve() in the lambda's captures: head gathers the pieces up to the blank line, and
        // answered stops later data from starting a second answer.
        auto head = std::make_shared<QByteArray>();
        auto answered = std::make_shared<bool>(false);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head, answered] {
            *head += socket->readAll();
            if (*answered || !head->contains("\r\n\r\n"))
                return;
            *answered = true;
            // One answer per connection, so every request meets the settings of its own.
            QByteArray header = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
            if (announce)
                header += "Content-Length: " + QByteArray::number(size) + "\r\n";
            socket->write(header + "\r\n");
            sent = 0;
            auto more = [this, socket] {
                static const QByteArray piece(64 * 1024, 'x');
                // Tops the queue up to at most about 576 KiB (just under 512 KiB waiting plus one
                // 64 KiB piece), so even a body announced as 4 GiB takes little memory here.
                while (socket->bytesToWrite() < 512 * 1024 && sent < size) {
                    // The last piece is cut to fit: 1 MiB + 1 byte goes out as 16 full pieces and
                    // then a single byte.
                    const qint64 n = std::min<qint64>(piece.size(), size - sent);
                    socket->write(piece.constData(), n);
                    sent += n;
                }
                if (sent >= size && socket->bytesToWrite() == 0)
                    socket->disconnectFromHost();
            };
            // Each time the socket passes data on, more() runs again and refills the queue. The
            // direct call below queues the first pieces at once.
            connect(socket, &QTcpSocket::bytesWritten, socket, more);
            more();
        });
    }
    QTcpServer _server;
};

} // namespace

// Client and server share one thread: QCoro::waitFor runs the event loop, and that is what lets
// _server answer while a test waits. The slots also share that one server, so each sets size and
// announce itself.
class TestResponseCaps : public QObject {
    Q_OBJECT
    BodyServer _server;

private Q_SLOTS:
    void caRequests_data()
    {
        QTest::addColumn<qint64>("cap");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("announce");
        QTest::addColumn<bool>("completed");
        QTest::addColumn<QString>("error");
        const qint64 ca = kMaxCaCertificateBytes;
        const qint64 crl = kMaxCrlBytes;
        // The rows sit on both sides of the limit: exactly the cap must pass and one more byte
        // must fail, whether the length is announced or only found by counting.
        QTest::newRow("CA certificate at the cap") << ca << ca << true << true << "";
        QTest::newRow("CA certificate at the cap, streamed") << ca << ca << false << true << "";
        QTest::newRow("CA certificate one byte over") << ca << ca + 1 << true << false << "larger than 1 MiB";
        QTest::newRow("CA certificate one byte over, streamed") << ca << ca + 1 << false << false << "larger than 1 MiB";
        QTest::newRow("OCSP answer of 8 MiB") << kMaxOcspAnswerBytes << 8 * ca << false << false << "larger than 1 MiB";
        QTest::newRow("CRL of 20 MiB") << crl << crl << true << true << "";
        QTest::newRow("CRL one byte over 20 MiB, streamed") << crl << crl + 1 << false << false << "larger than 20 MiB";
        // Widened to 64 bits before the shift, as 4 << 30 does not fit in an int.
        QTest::newRow("CRL announcing 4 GiB") << crl << (qint64(4) << 30) << true << false << "larger than 20 MiB";
    }
    void caRequests()
    {
        QFETCH(qint64, cap);
        QFETCH(qint64, size);
        QFETCH(bool, announce);
        QFETCH(bool, completed);
        QFETCH(QString, error);
        _server.size = size;
        _server.announce = announce;
        const CaResponse r = QCoro::waitFor(caRequest(QUrl(_server.url(QStringLiteral("/ca.cer"))), std::nullopt,
                                                      QByteArray(), 60s, cap));
        QCOMPARE(r.completed, completed);
        if (completed) {
            QCOMPARE(r.body.size(), size);
        } else {
            // A refused answer gives an error and no partial body. With a body of cap + 1 bytes
            // the server may have queued everything before the client stops, so the early cut-off
            // is required only of larger ones, such as the 8 MiB and 4 GiB rows.
            QVERIFY2(r.error.contains(error), qPrintable(r.error));
            QVERIFY(r.body.isEmpty());
            // Cut off early, not after reading everything.
            QVERIFY(_server.sent < size || size <= cap + 1);
        }
    }

    void caCertificateDownloadIsCapped()
    {
        CertRegistry& reg = CertRegistry::instance();
        // The registry is a single shared instance, so it is reset first; the empty-cache check
        // below then speaks for this download alone.
        reg.resetForTests();
        reg.setTimings({30s});
        _server.announce = false;
        _server.size = kMaxCaCertificateBytes + 1;
        QVERIFY(!QCoro::waitFor(reg._fetchCa(_server.url(QStringLiteral("/big.cer")))));
        QVERIFY(reg.caCache().isEmpty());
        _server.size = 1000;
        // A failed fetch becomes an empty array here, so it shows up as size 0 against 1000.
        QCOMPARE(QCoro::waitFor(reg._fetchCa(_server.url(QStringLiteral("/small.cer")))).value_or(QByteArray()).size(), 1000);
    }

    void backendAnswers_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("announce");
        QTest::addColumn<bool>("completed");
        const qint64 cap = kMaxBackendAnswerBytes;
        QTest::newRow("a few KiB") << qint64(5000) << false << true;
        QTest::newRow("announcing one byte over 64 MiB") << cap + 1 << true << false;
        QTest::newRow("streaming one byte over 64 MiB") << cap + 1 << false << false;
        QTest::newRow("announcing 1 TiB") << (qint64(1) << 40) << true << false;
    }
    void backendAnswers()
    {
        QFETCH(qint64, size);
        QFETCH(bool, announce);
        QFETCH(bool, completed);
        // The server ignores the path it is asked for, so the history request gets the same filler
        // body as any other.
        AppConfig::instance().serverUrl = _server.url(QString());
        AuthSession::instance().setTimings({60s, 60s, 60s});
        _server.size = size;
        _server.announce = announce;
        const HttpResponse r = QCoro::waitFor(AuthSession::instance().get(QStringLiteral("/api/sign/history")));
        QCOMPARE(r.completed, completed);
        if (completed) {
            QCOMPARE(r.body.size(), size);
        } else {
            QVERIFY2(r.error.contains(QLatin1String("larger than 64 MiB")), qPrintable(r.error));
            QVERIFY(r.body.isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(TestResponseCaps)
#include "tst_response_caps.moc"
