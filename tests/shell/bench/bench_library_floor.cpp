// The floor under the application's memory: a window of the application's size that
// loads and uses, once each, the libraries the signed-in application cannot do without,
// and nothing of the application itself:
//   - Qt Widgets with the application's font in its four weights and the mono face;
//   - a tray icon (the StatusNotifier item on the session bus);
//   - Qt Svg drawing an icon;
//   - Qt Network's TLS back end initialised as for the back end's https address, the
//     system bus, and a Qt WebSockets socket;
//   - libcrypto parsing a certificate and checking its signature, libsodium's key
//     exchange.
// What the application holds beyond this is its own. Run by bench_at_rest.py in the same
// X session as the application; "rss SECONDS" prints the resident memory that long after
// the first frame.

#include "bench_common.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QDBusConnection>
#include <QPainter>
#include <QPixmap>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QSvgRenderer>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWebSocket>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sodium.h>

namespace {

// A self-signed certificate made for this program (EC P-256, no meaning outside it).
const char kCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBhDCCASugAwIBAgIUZcR6KUfauWK7dbZ/e4evNDnytqwwCgYIKoZIzj0EAwIw
GDEWMBQGA1UEAwwNbGlicmFyeS1mbG9vcjAeFw0yNjEyMTgwNDQ4MTdaFw0zNjEy
MTUwNDQ4MTdaMBgxFjAUBgNVBAMMDWxpYnJhcnktZmxvb3IwWTATBgcqhkjOPQIB
BggqhkjOPQMBBwNCAATgvr0ju+UjSha6ALDTKDxpaW58sMgLM+Y1iCN9407fbX9Z
82VV9bX4FnOJBlRqF7M3UajGHn1bSWmK9azCM5s2o1MwUTAdBgNVHQ4EFgQUcZrs
UzGsOOA1Mn+igNCZBdRH09AwHwYDVR0jBBgwFoAUcZrsUzGsOOA1Mn+igNCZBdRH
09AwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNHADBEAiAYCnaZRG8y2ltH
CCRDJ3a8+sBmwYR6+iNXbTc8swwqDgIgZM4riKVXD0TG3uAvYyFDx5V94Vz5Pxf7
w8bcsn8oi0E=
-----END CERTIFICATE-----
)";

void useCrypto()
{
    BIO* bio = BIO_new_mem_buf(kCertificate, -1);
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert) {
        EVP_PKEY* key = X509_get0_pubkey(cert);
        if (key)
            X509_verify(cert, key);
        X509_free(cert);
    }
    BIO_free(bio);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest("floor", 5, digest, &length, EVP_sha256(), nullptr);

    if (sodium_init() >= 0) {
        unsigned char pk[crypto_box_PUBLICKEYBYTES], sk[crypto_box_SECRETKEYBYTES];
        crypto_box_keypair(pk, sk);
        sodium_memzero(sk, sizeof sk);
    }
}

const char kIcon[] = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">
<path d="M12 2l8 4v6c0 5-3.5 9-8 10-4.5-1-8-5-8-10V6z" fill="none" stroke="#fff" stroke-width="2"/></svg>)";

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    bench::FrameWatch watch(bench::rssSecondsFrom(argc, argv));

    useCrypto();
    // The TLS back end as a first https request would load it; the system bus that the
    // resume and network watches listen on.
    QSslSocket::supportsSsl();
    const QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    Q_UNUSED(tls);
    QDBusConnection::systemBus().isConnected();
    QWebSocket socket;

    QPixmap iconImage(22, 22);
    iconImage.fill(Qt::transparent);
    {
        QPainter p(&iconImage);
        QSvgRenderer(QByteArray(kIcon)).render(&p);
    }
    QSystemTrayIcon tray{QIcon(iconImage)};
    tray.show();

    QWidget window;
    window.resize(1040, 680);
    window.setStyleSheet(QStringLiteral("background: #101820; color: white;"));
    auto* column = new QVBoxLayout(&window);
    const std::pair<const char*, QFont::Weight> faces[] = {
        {"Inter", QFont::Normal}, {"Inter", QFont::Medium}, {"Inter", QFont::DemiBold},
        {"Inter", QFont::Bold}, {"DejaVu Sans Mono", QFont::Normal}};
    for (const auto& [family, weight] : faces) {
        auto* label = new QLabel(QStringLiteral("Signed 3 documents for host-1 · 0123456789abcdef"), &window);
        QFont font(QString::fromLatin1(family), 13);
        font.setWeight(weight);
        label->setFont(font);
        column->addWidget(label);
    }
    auto* picture = new QLabel(&window);
    picture->setPixmap(iconImage);
    column->addWidget(picture);
    column->addStretch(1);

    watch.watch(&window);
    window.show();
    return QApplication::exec();
}
