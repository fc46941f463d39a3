#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>

namespace devserver {

// Everything the development back end can be told from its command line. The
// defaults are the production-like values; tests shorten the timings so that no
// test waits for a real ten-minute expiry.
struct ServerOptions {
    QHostAddress listenAddress{QHostAddress::LocalHost};
    quint16 port = 0; // HTTP and the channel (/ws); 0: the system picks a free port
    QString databasePath; // empty: a fresh temporary database
    // Where the channel's open and answered requests are kept across a restart:
    // read at start, written at a clean stop. Empty: they live in memory only.
    QString relayStatePath;
    // The key of the digests of emailed codes and link codes. Empty: taken from
    // HALVEX_DEVSERVER_SECRET, else from (or made at first start into) an
    // owner-only file beside the database.
    QString secretFile;

    QStringList trustedRootFiles;

    QString googleClientId = QStringLiteral("halvex-dev-client.apps.googleusercontent.com");
    QString googleEmail = QStringLiteral("google.user@example.test");
    QString googleName = QStringLiteral("Google Test User");

    // Emailed codes
    qint64 otpTtlMs = 10 * 60 * 1000;
    int otpAttempts = 5;
    // Codes sent and wrong codes tried in any window of codeWindowMs. Codes sent
    // per address count for each client apart, so that a stranger cannot use up
    // the owner's share. Wrong codes per address hold each client to the limit;
    // past it from all clients together, only a client without wrong codes for
    // the address is still heard. Per client, on any addresses. An emailed code
    // allows otpAttempts wrong tries to each client.
    qint64 codeWindowMs = 60 * 60 * 1000;
    int codesPerAccount = 10;
    int codesPerClient = 500;
    int guessesPerAccount = 30;
    int guessesPerClient = 500;
    // Ceilings from all clients together, beside the per-client limits (a client
    // is an IPv4 address or an IPv6 /64, see clientSource): codes sent in the
    // window (past it none is sent); wrong codes in the window and failed
    // sign-ins in the window (past them a client with failures of its own waits,
    // one without is still heard).
    int codesOverall = 10000;
    int guessesOverall = 10000;
    int loginFailuresOverall = 10000;

    // Failed password sign-ins, counted per account and client address together:
    // after the n-th failure in a row the client's next try on that account waits
    // slowdown * 2^(n-1) ms, and from the maxFailures-th on at least
    // lockout * 2^(n - maxFailures) ms (at most a day). The wait keeps growing
    // with each failure; a client without failures is never held back by
    // another's, so a stranger cannot lock the owner out.
    int loginMaxFailures = 5;
    qint64 loginSlowdownMs = 1000;
    qint64 loginLockoutMs = 60 * 1000;
    // Beyond this many failures on one account (from any clients), each client
    // that has failed on it waits by the account's count as well; beyond this
    // many failures of one client (on any accounts), all its tries wait by the
    // client's count.
    int loginFailuresPerAccount = 20;
    int loginFailuresPerClient = 100;

    // Certificate registration: how far the signed test timestamp may be from now.
    qint64 registerWindowMs = 5 * 60 * 1000;

    // Google stand-in
    qint64 oauthCodeTtlMs = 5 * 60 * 1000;
    qint64 idTokenTtlMs = 10 * 60 * 1000;

    // Realtime channel
    qint64 helloTimeoutMs = 10 * 1000;
    qint64 requestTtlMs = 5 * 60 * 1000;    // longest a host request may wait
    qint64 totpTtlMs = 2 * 60 * 1000;       // life of a verification code
    qint64 resultKeepMs = 60 * 1000;        // how long an answered request is remembered

    // Size limits
    qint64 maxHttpBody = 1024 * 1024;
    qint64 maxWsMessage = 1024 * 1024;
    qint64 maxDocumentBytes = 64 * 1024 * 1024; // per request, all chunks together
    qint64 historyLimit = 5000;                 // most records one history answer holds
    qint64 maxLocationBytes = 4096;             // a sign request's "hostLocation" object, as JSON
    int maxHostsPerAccount = 50;

    // HTTP connections: closed when silent this long, or when a request head is
    // not complete this long after it began; a request whose head and body are
    // not complete this long after its first byte is answered 408 and the
    // connection closed; at most this many at once per client address (0: no
    // cap).
    qint64 idleTimeoutMs = 30 * 1000;
    qint64 headTimeoutMs = 10 * 1000;
    qint64 requestTimeoutMs = 60 * 1000;
    int maxConnectionsPerClient = 128;
    int maxConnections = 2048; // from all clients together (0: no cap)

    bool fastPasswordHash = false; // test setting: minimal Argon2id cost
    bool logCodes = true;          // write emailed codes to the log (the dev "mailbox")
    // The history and host list answers carry an entity tag and honour If-None-Match;
    // off, they behave as a back end without conditional requests (every answer a
    // full 200).
    bool entityTags = true;
};

} // namespace devserver
