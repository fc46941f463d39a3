#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace hostsim {

// Exit codes of halvex-host.
enum ExitCode : int {
    kOk = 0,          // linked / approved and verified / code issued / cancelled
    kFailure = 1,     // network, credentials, refused for another reason
    kUsage = 2,       // bad command line
    kDenied = 3,      // the user denied (or, with --check, a wrong code)
    kBlocked = 4,     // refused by the host's rules: suspended, blocked site or app, account suspended
    kTimedOut = 5,    // no answer in time
    kUnverified = 6,  // approved, but the signature did not verify or the seal did not open
    kCancelled = 7,   // cancelled from another process
};

struct Options {
    QString credentialsPath;
    QString server;
    // link
    QString linkCode;
    QString machine;
    QString hostName;
    QString hostUser;
    QString hostEmail;
    // sign, totp
    QString hashHex;
    QString algorithm;
    QString file;
    QString website;
    QString app;
    QString cert;
    QString session;
    QString documentPath;
    bool seal = false;
    bool gzip = false;
    std::optional<bool> isDocumentHash;
    int chunkSize = 256 * 1024;
    double timeoutSeconds = 120;
    bool check = false;
};

QCoro::Task<int> runLink(Options options);
QCoro::Task<int> runSign(Options options);
QCoro::Task<int> runTotp(Options options);
QCoro::Task<int> runCancel(Options options);

} // namespace hostsim
