#pragma once

// The real pieces behind the certificate views, for their tests and their benchmark:
// the test PKI with its CA certificates and CRLs served on loopback and an `openssl
// ocsp` responder, a SoftHSM2 token read through the real local-sign helper,
// halvex-devserver as a process trusting the PKI's root, an account signed in with the
// application's own services, and a window to open the views in.

#include "openssl_text.h"

#include "services/token/signer_cert.h"
#include "support/dev_server_process.h"
#include "support/pki_factory.h"
#include "support/scripted_http_server.h"
#include "support/test_env.h"

#include <QPointer>
#include <QTemporaryDir>
#include <QWidget>

#include <memory>

namespace halvex::test {

class CertViewsRig {
public:
    static constexpr const char* kPin = "2468";

    CertViewsRig();
    ~CertViewsRig();
    // Empty when everything is up; otherwise what failed. `tokenOptions` go to make-token.
    QString setUp(const QStringList& tokenOptions = {QStringLiteral("--extra-leaves")});

    QString pkiPath(const QString& file) const { return _pki + QLatin1Char('/') + file; }
    QByteArray der(const QString& name) const { return readFile(pkiPath(name + QStringLiteral(".der"))); }
    QString thumbprint(const QString& name) const { return sha1Hex(der(name)); }
    QString baseUrl() const { return _server.url(); }
    QString tmp(const QString& name) const { return _dir.filePath(name); }

    // The token's certificate made from the PKI's `name` (as the token watcher read it).
    SignerCert tokenCert(const QString& name) const;

    // Signs up a new account; the application is signed in with it afterwards. "" on success.
    QString signUpNew(const QString& name);
    // Registers the certificate `pem` (with its private key in `keyPem`) for the signed-in
    // account straight at the back end, proving possession with the key. Its id, or 0.
    qint64 registerAtBackEnd(const QString& certPem, const QString& keyPem);
    qint64 registerAtBackEnd(const Issued& issued);
    // The certificates the back end lists for the signed-in account.
    QJsonArray registeredAtBackEnd();

    // The token unplugged (an empty token store) or plugged in again; the watcher notices
    // at its next look.
    void unplugToken();
    void plugToken();
    // Whether the PKI's CA certificates are served (the chain reaches the trusted root).
    void serveChain(bool served);

    // halvex-host with `args`; its exit code and output.
    int runHost(const QStringList& args, QString* output);

    // A shown window to open the views in (the shell's window stands in).
    QWidget* window() const { return _window.get(); }
    // A full refresh of the registry, waited for.
    void refreshRegistry();

private:
    QTemporaryDir _dir;
    QString _pki;
    QString _tokenConf;
    std::unique_ptr<TestEnv> _env;
    std::unique_ptr<ScriptedHttpServer> _ca;
    OcspResponder _ocsp;
    DevServerProcess _server;
    std::unique_ptr<QWidget> _window;
    int _accounts = 0;
};

} // namespace halvex::test
