#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace halvex {

// What one PKCS#11 module gave when the token was looked for.
struct ModuleCheck {
    QString module;
    bool loaded = false;     // the helper could load and start the module
    QString problem;         // why not, as the helper said it
    QString label;           // the token's label, when one was listed
    int certificates = 0;    // certificates listed
    int signing = 0;         // of which can sign
};

// A look for the token through every module of the search, the chosen one first.
struct TokenCheck {
    enum class Result { NoHelper, NoModule, NoToken, NoSigningCert, Found };

    static inline const QString kNoModule = QStringLiteral("no PKCS#11 module found");
    static inline const QString kNoToken = QStringLiteral("module found, no token");
    static inline const QString kNoSigningCert = QStringLiteral("token found, no signing certificate");

    Result result = Result::NoModule;
    QList<ModuleCheck> modules;
    // The module the user chose, when one was; it is the first of `modules`.
    QString chosen;
    // With NoHelper: why (not found, or refused and why).
    QString helperProblem;
    // What was found, or why nothing, in one sentence for people.
    QString summary() const;
    QString _overall() const;
    // The modules that loaded.
    QStringList foundModules() const;
};

// Lists the token through each module of platform::moduleSearchOrder() with the real
// local-sign helper and says what each gave.
QCoro::Task<TokenCheck> checkToken();
// The same through `modules` in this order, `chosen` (when not empty) being the first.
QCoro::Task<TokenCheck> checkToken(QStringList modules, QString chosen);

// The support report: version and build, system, Qt and library versions, the back end
// and whether it answers, the channel, the token check, the certificates with their
// registration state and the last 200 log lines. Everything in it passes redactSecrets,
// and the session's own token is taken out wherever it would stand.
QCoro::Task<QString> diagnosticsReport();

// Whether the back end at `baseUrl` answers an HTTP request within a few seconds; the
// answer's status or the error, for people.
QCoro::Task<QString> probeBackEnd(QString baseUrl);

} // namespace halvex
