#pragma once

// Pieces shared by the tests and benchmarks that run halvex-devserver as a process of
// its own: the server process, and a signer (account, signed-in application, the
// SoftHSM2 token's certificate registered) ready for hosts to link to.

#include "test_support.h"

#include <QProcess>
#include <QString>

#include <memory>

namespace halvex::test {
class TokenFixture;
}

namespace host_e2e {

// halvex-devserver as a child process with its database and relay state in `dir`, so
// that a restart on the same port keeps accounts, hosts and unacknowledged results.
class DevServerProcess {
public:
    DevServerProcess(QString program, QString dir, QStringList extraArgs = {});
    ~DevServerProcess();

    // Starts it (on the port of the first start, when restarted) and reads its ready line.
    bool start();
    // SIGTERM: a clean stop that writes the relay state.
    bool stop();
    // The options of the next start (after those every start has).
    void setExtraArgs(QStringList args) { _extraArgs = std::move(args); }

    QString httpUrl;
    QString wsUrl;
    QString dbPath() const;

private:
    QString _program;
    QString _dir;
    QStringList _extraArgs;
    quint16 _port = 0;
    std::unique_ptr<QProcess> _process;
};

struct Signer {
    testsupport::Account account;
    QString password;
    qint64 certId = 0; // the token's "leaf-rsa" certificate at the back end; 0 on failure
    QString error;
};

// Signs up and confirms an account, signs the application in to the server (AppConfig,
// AuthSession, E2ee, TokenService), and registers the token's certificate with a proof
// signed on the token.
Signer setUpSigner(testsupport::Http& http, const QString& wsUrl, const halvex::test::TokenFixture& token);

// One run of a program (halvex-host as a host PC); the event loop keeps running while a
// test waits for it.
struct ProgramRun {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    QByteArray output; // what it printed, read when it ended

    bool running() const { return process->state() != QProcess::NotRunning; }
    // Waits up to `timeoutMs` for the run to end and returns its exit code; -1 when it
    // crashed or did not end in time (it is then killed). A run that ended with a code
    // other than 0 has what it printed logged, to see why.
    int finish(int timeoutMs = 20000);
};

} // namespace host_e2e
