/*
 * Runs the openssl command-line tool as a child process and parses what it prints. opensslView
 * makes two x509 runs, cuts their text apart with heading lookups and regular expressions, and
 * passes names and dates through small parsers of their own. In the other direction,
 * makeCertWithOpenssl writes a key and certificate to disk, whose .pem path can then go to
 * opensslView. Calls share no state, and a run blocks its caller until the process ends or a
 * timeout passes. Failures come back as values: an empty string, ok left false, or an error text.
 */
#pragma once

// What `openssl x509 -text -fingerprint` prints about a certificate, read back into the
// values the certificate views show: the reference the views are checked against.

#include <QDateTime>
#include <QHash>
#include <QLocale>
#include <QTimeZone>
#include <QList>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <utility>

namespace halvex::test {

// Check ok before comparing: while it is false the other values may be empty, and an empty list
// would look like a certificate without that extension.
struct OpensslView {
    bool ok = false;
    QList<std::pair<QString, QString>> subject; // (dotted OID, value)
    QList<std::pair<QString, QString>> issuer;
    QDateTime notBefore;
    QDateTime notAfter;
    QString keyAlgorithm; // "rsaEncryption", "id-ecPublicKey"
    int keyBits = 0;
    QString exponent;
    QStringList keyUsages;    // as the views label them
    QStringList extKeyUsages; // as the views label them (named ones only)
    QStringList altNames;     // values without their kind
    QString sha1;             // upper-case hex without separators
    QString sha256;
};

// Gives standard output only. A timeout, a tool that does not start and a non-zero exit all give
// an empty string, so callers test for emptiness.
inline QString runOpenssl(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(20000) || p.exitCode() != 0)
        return {};
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Relies on the separators asked for with -nameopt in opensslView: ", " between attributes and " =
// " inside one. The order of the pairs is the order printed.
inline QList<std::pair<QString, QString>> opensslName(const QString& line)
{
    QList<std::pair<QString, QString>> pairs;
    for (const QString& part : line.split(QStringLiteral(", "), Qt::SkipEmptyParts)) {
        const qsizetype eq = part.indexOf(QStringLiteral(" = "));
        if (eq > 0)
            pairs.append({part.left(eq).trimmed(), part.mid(eq + 3)});
    }
    return pairs;
}

// simplified() collapses the double space openssl pads a one-digit day with: "Jan  5 09:00:00 2030
// GMT" becomes "Jan 5 09:00:00 2030", which fits the single "d" of the format. Text that does not
// fit gives an invalid QDateTime.
inline QDateTime opensslTime(const QString& text)
{
    // The C locale keeps the English month names readable whatever locale the tests run under.
    QDateTime t = QLocale::c().toDateTime(text.simplified().remove(QStringLiteral(" GMT")), QStringLiteral("MMM d HH:mm:ss yyyy"));
    // Relabels the parsed clock time as UTC without shifting it, since the " GMT" that said so was
    // removed before parsing.
    t.setTimeSpec(Qt::UTC);
    return t;
}

// Reads the PEM certificate at `pemPath` with the openssl command.
inline OpensslView opensslView(const QString& pemPath)
{
    OpensslView v;
    // The oid name option prints attribute types as dotted numbers, so they compare without a
    // table of short names; the two separator options give the exact ", " and " = " that
    // opensslName splits at.
    const QString text = runOpenssl({QStringLiteral("x509"), QStringLiteral("-in"), pemPath, QStringLiteral("-noout"),
                                     QStringLiteral("-text"), QStringLiteral("-fingerprint"), QStringLiteral("-sha1"),
                                     QStringLiteral("-nameopt"), QStringLiteral("utf8,sep_comma_plus_space,oid,space_eq")});
    // A run prints the fingerprint for one digest, so SHA-256 needs a second one.
    const QString sha256 = runOpenssl({QStringLiteral("x509"), QStringLiteral("-in"), pemPath, QStringLiteral("-noout"),
                                       QStringLiteral("-fingerprint"), QStringLiteral("-sha256")});
    if (text.isEmpty() || sha256.isEmpty())
        return v;
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Returns the line below the first one starting with the heading. startsWith also accepts a
    // trailing ": critical", and the i + 1 bound keeps the lookup inside the list. An absent
    // extension gives an empty string and so an empty list.
    const auto after = [&lines](const QString& heading) -> QString {
        for (qsizetype i = 0; i + 1 < lines.size(); ++i)
            if (lines.at(i).trimmed().startsWith(heading))
                return lines.at(i + 1).trimmed();
        return {};
    };
    // MultilineOption lets ^ and $ match at each line's ends, so a capture stops with its line. No
    // match yields an empty string, which toInt() below turns into 0.
    const auto match = [&text](const QString& pattern) {
        return QRegularExpression(pattern, QRegularExpression::MultilineOption).match(text).captured(1);
    };
    v.subject = opensslName(match(QStringLiteral("^\\s*Subject: (.*)$")));
    v.issuer = opensslName(match(QStringLiteral("^\\s*Issuer: (.*)$")));
    v.notBefore = opensslTime(match(QStringLiteral("Not Before: (.*)$")));
    v.notAfter = opensslTime(match(QStringLiteral("Not After : (.*)$")));
    v.keyAlgorithm = match(QStringLiteral("Public Key Algorithm: (\\S+)"));
    v.keyBits = match(QStringLiteral("Public-Key: \\((\\d+) bit\\)")).toInt();
    // "Exponent: 65537 (0x10001)" gives "65537". An EC key has no such line and leaves this empty.
    v.exponent = match(QStringLiteral("Exponent: (\\d+)"));

    // Only three labels differ from openssl's wording (Non Repudiation, Certificate Sign, CRL
    // Sign); the rest map to themselves to keep the set complete.
    const QHash<QString, QString> ku{{QStringLiteral("Digital Signature"), QStringLiteral("Digital Signature")},
                                     {QStringLiteral("Non Repudiation"), QStringLiteral("Non-Repudiation")},
                                     {QStringLiteral("Key Encipherment"), QStringLiteral("Key Encipherment")},
                                     {QStringLiteral("Data Encipherment"), QStringLiteral("Data Encipherment")},
                                     {QStringLiteral("Key Agreement"), QStringLiteral("Key Agreement")},
                                     {QStringLiteral("Certificate Sign"), QStringLiteral("Certificate Signing")},
                                     {QStringLiteral("CRL Sign"), QStringLiteral("CRL Signing")},
                                     {QStringLiteral("Encipher Only"), QStringLiteral("Encipher Only")},
                                     {QStringLiteral("Decipher Only"), QStringLiteral("Decipher Only")}};
    // A usage missing from the table is kept as openssl printed it.
    for (const QString& u : after(QStringLiteral("X509v3 Key Usage")).split(QStringLiteral(", "), Qt::SkipEmptyParts))
        v.keyUsages << ku.value(u, u);
    const QHash<QString, QString> eku{{QStringLiteral("TLS Web Server Authentication"), QStringLiteral("Server Authentication")},
                                      {QStringLiteral("TLS Web Client Authentication"), QStringLiteral("Client Authentication")},
                                      {QStringLiteral("Code Signing"), QStringLiteral("Code Signing")},
                                      {QStringLiteral("E-mail Protection"), QStringLiteral("Email Protection")},
                                      {QStringLiteral("Time Stamping"), QStringLiteral("Time Stamping")},
                                      {QStringLiteral("OCSP Signing"), QStringLiteral("OCSP Signing")}};
    for (const QString& u : after(QStringLiteral("X509v3 Extended Key Usage")).split(QStringLiteral(", "), Qt::SkipEmptyParts))
        v.extKeyUsages << eku.value(u, u);
    // Cuts at the first colon only, so "DNS:a.example" gives "a.example" and a URI keeps its later
    // colons. Without a colon indexOf is -1, and mid(0) keeps the whole text.
    for (const QString& n : after(QStringLiteral("X509v3 Subject Alternative Name")).split(QStringLiteral(", "), Qt::SkipEmptyParts))
        v.altNames << n.mid(n.indexOf(QLatin1Char(':')) + 1);
    // The digest name's letter case differs between openssl releases, hence (?i). Removing the
    // colons turns "AB:CD" into "ABCD".
    v.sha1 = match(QStringLiteral("(?i)sha1 Fingerprint=(\\S+)")).remove(QLatin1Char(':'));
    v.sha256 = QRegularExpression(QStringLiteral("Fingerprint=(\\S+)")).match(sha256).captured(1).remove(QLatin1Char(':'));
    // Covers only fields a certificate here must have. Extensions, key details and the issuer are
    // not required, so a certificate without extensions still counts as read.
    v.ok = !v.subject.isEmpty() && v.notAfter.isValid() && !v.sha1.isEmpty() && !v.sha256.isEmpty();
    return v;
}

// A self-signed EC certificate made with the openssl command, with the given subject
// ("/CN=…/O=…") and extensions ("-addext" values); "" on success.
inline QString makeCertWithOpenssl(const QString& dir, const QString& name, const QString& subject,
                                   const QStringList& extensions, const QString& key = QStringLiteral("ec"),
                                   int days = 30)
{
    // -nodes leaves the private key unencrypted; otherwise openssl would ask for a passphrase and
    // the run would stall.
    QStringList args{QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-new"), QStringLiteral("-nodes"),
                     QStringLiteral("-newkey")};
    // An EC key names its curve in a separate -pkeyopt, while an RSA argument carries its size
    // itself, so any other value goes straight to -newkey.
    if (key == QLatin1String("ec"))
        args << QStringLiteral("ec") << QStringLiteral("-pkeyopt") << QStringLiteral("ec_paramgen_curve:P-256");
    else
        args << key; // e.g. "rsa:4096"
    // -utf8 makes openssl read the subject as UTF-8, which names outside ASCII need.
    args << QStringLiteral("-keyout") << dir + QLatin1Char('/') + name + QStringLiteral(".key.pem") << QStringLiteral("-out")
         << dir + QLatin1Char('/') + name + QStringLiteral(".pem") << QStringLiteral("-days") << QString::number(days)
         << QStringLiteral("-subj") << subject << QStringLiteral("-utf8");
    for (const QString& e : extensions)
        args << QStringLiteral("-addext") << e;
    QProcess p;
    p.start(QStringLiteral("openssl"), args);
    // The wait is longer than for the x509 runs because this one generates the key.
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return QStringLiteral("openssl req failed: ") + QString::fromUtf8(p.readAllStandardError());
    // Writes the same certificate again as name.der, next to name.pem and name.key.pem. Should
    // this step fail, those two files are already in place.
    QProcess d;
    d.start(QStringLiteral("openssl"), {QStringLiteral("x509"), QStringLiteral("-in"), dir + QLatin1Char('/') + name + QStringLiteral(".pem"),
                                        QStringLiteral("-outform"), QStringLiteral("DER"), QStringLiteral("-out"),
                                        dir + QLatin1Char('/') + name + QStringLiteral(".der")});
    if (!d.waitForFinished(20000) || d.exitCode() != 0)
        return QStringLiteral("openssl x509 -outform DER failed");
    return {};
}

} // namespace halvex::test
