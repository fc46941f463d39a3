// LocalSigner against small stand-in helpers (shell scripts) that answer well or
// misbehave on purpose: the request it writes, every failure text, the module it
// remembers per certificate, the order of concurrent calls, and a data directory where
// the token lock cannot be taken.

#include "services/halvex_paths.h"
#include "services/token/local_signer.h"
#include "support/cert_factory.h"
#include "support/test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QLoggingCategory>
#include <QTest>

#include <csignal>
#include <memory>

#include <unistd.h>

using namespace halvex;

namespace {

// A file that cannot be opened reads as empty, so a helper that wrote nothing shows up as a failed
// comparison in the caller.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Gives an empty object for a missing file, for text that does not parse and for JSON that is not
// an object.
QJsonObject readJson(const QString& path)
{
    return QJsonDocument::fromJson(readAll(path)).object();
}

// The hash is 64 hexadecimal digits, the length of a SHA-256 digest. Hash and PIN are fixed so
// that requestForms can compare the whole request; an empty module leaves the choice to the
// signer.
SignHashArgs signArgs(const QString& thumbprint, const QString& module = QString())
{
    SignHashArgs a;
    a.hashHex = QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    a.module = module;
    a.pin = QStringLiteral("2468");
    a.thumbprint = thumbprint;
    return a;
}

} // namespace

// The usual course of a test: useHelper installs a script, a call on the signer is run to its end
// with QCoro::waitFor, and the result is compared along with what the script left in its folder.
// Scripts find that folder through $0, so they need no path written into them.
class TestLocalSigner : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TestEnv> _env;
    // Replaced before each test, so request, log and pid files of an earlier test cannot be
    // mistaken for new ones.
    std::unique_ptr<QTemporaryDir> _helpers;
    // The instance is shared by the whole process and outlives each test, which is why init()
    // resets it.
    LocalSigner& signer = LocalSigner::instance();

    // A stand-in helper in a folder of its own; HALVEX_LOCALSIGN points at it.
    QString useHelper(const QByteArray& body)
    {
        // The file name is the same each time, so a second call within one test replaces the first
        // script.
        const QString path = test::writeScript(_helpers->filePath(QStringLiteral("helper.sh")), body);
        qputenv("HALVEX_LOCALSIGN", path.toLocal8Bit());
        return path;
    }
    QString helperDir() const { return _helpers->path(); }

private Q_SLOTS:
    // The per-call "ok" line of a listing is a debug line of its own category (a listing
    // runs at every token change); these tests read it, so that logging is on here.
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("halvex.localsign.debug=true")); }

    // Without the reset, modules remembered by moduleIsRememberedPerThumbprint would still be
    // there when failedSignRemembersNothing expects an empty map.
    void init()
    {
        _env = std::make_unique<test::TestEnv>();
        _helpers = std::make_unique<QTemporaryDir>();
        signer.resetForTests();
    }
    // Runs after failed tests too, so the variable does not go on pointing into a folder that the
    // next init() deletes.
    void cleanup() { qunsetenv("HALVEX_LOCALSIGN"); }

    // Each script first reads its standard input to the end, so the request is taken in full
    // before the answer or the exit. The failure column holds the complete text, which pins the
    // wording as well as the kind of error.
    void answers_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<bool>("sign"); // else list_certs
        QTest::addColumn<QString>("failure"); // "" for success; else LocalSignError::toString()

        // The answer outweighs the exit code: ok true with exit 3 still succeeds.
        QTest::newRow("ok true with exit 3 is a success")
            << QByteArray("cat >/dev/null; printf '{\"ok\":true,\"certs\":[]}'; exit 3") << false << "";
        // Blanks around the standard error text are trimmed before it is appended to the message.
        QTest::newRow("no output: exit code and standard error")
            << QByteArray("cat >/dev/null; echo '  token driver exploded  ' >&2; exit 1") << false
            << "LocalSignException: local-sign helper produced no output (exit 1): token driver exploded";
        // Two blanks and a line break count as no output, not as bad JSON. With standard error
        // empty, the message ends after the exit code, without a colon.
        QTest::newRow("no output, nothing on standard error")
            << QByteArray("cat >/dev/null; printf '  \\n'") << false
            << "LocalSignException: local-sign helper produced no output (exit 0)";
        QTest::newRow("not JSON") << QByteArray("cat >/dev/null; echo ' Segmentation fault '") << false
                                  << "LocalSignException: local-sign helper returned non-JSON: Segmentation fault";
        QTest::newRow("JSON but not an object") << QByteArray("cat >/dev/null; echo '[true]'") << false
                                                << "LocalSignException: local-sign helper returned non-JSON: [true]";
        // The number after the colon is the count of tries left, and it comes through unchanged.
        QTest::newRow("WRONG_PIN:2") << QByteArray("cat >/dev/null; echo '{\"ok\":false,\"error\":\"WRONG_PIN:2\"}'")
                                     << true << "WRONG_PIN:2";
        QTest::newRow("WRONG_PIN:0 (locked)")
            << QByteArray("cat >/dev/null; echo '{\"ok\":false,\"error\":\"WRONG_PIN:0\"}'") << true << "WRONG_PIN:0";
        // A missing or unreadable count becomes -1, which stays distinct from 0, the locked token
        // of the row above.
        QTest::newRow("WRONG_PIN: without a number")
            << QByteArray("cat >/dev/null; echo '{\"ok\":false,\"error\":\"WRONG_PIN:\"}'") << true << "WRONG_PIN:-1";
        QTest::newRow("WRONG_PIN:x") << QByteArray("cat >/dev/null; echo '{\"ok\":false,\"error\":\"WRONG_PIN:x\"}'")
                                     << true << "WRONG_PIN:-1";
        // The trailing blank is deliberate: error text from the helper is passed on untrimmed,
        // unlike the standard error text above.
        QTest::newRow("other error text unchanged")
            << QByteArray("cat >/dev/null; echo '{\"ok\":false,\"error\":\"CKR_DEVICE_REMOVED \"}'") << false
            << "LocalSignException: CKR_DEVICE_REMOVED ";
        // A number in the error field is turned into its text instead of being dropped for the
        // general message.
        QTest::newRow("error that is not text") << QByteArray("cat >/dev/null; echo '{\"ok\":false,\"error\":42}'")
                                                << false << "LocalSignException: 42";
        QTest::newRow("no ok, no error") << QByteArray("cat >/dev/null; echo '{\"certs\":[]}'") << false
                                         << "LocalSignException: local sign failed";
        // The string "true" does not count, even though a usable signature comes with it.
        QTest::newRow("ok must be the literal true")
            << QByteArray("cat >/dev/null; echo '{\"ok\":\"true\",\"signature_hex\":\"00\"}'") << true
            << "LocalSignException: local sign failed";
        QTest::newRow("sign answer without signature_hex") << QByteArray("cat >/dev/null; echo '{\"ok\":true}'")
                                                           << true << "LocalSignException: helper returned no signature";
        QTest::newRow("signature_hex that is not hexadecimal")
            << QByteArray("cat >/dev/null; echo '{\"ok\":true,\"signature_hex\":\"0x12\"}'") << true
            << "LocalSignException: helper returned a signature that is not hexadecimal";
        // A million bytes is more than a pipe usually holds. If standard error were not drained
        // while the helper runs, the helper would block on writing and never get to its answer.
        QTest::newRow("talkative helper: 1 MB on standard error before answering")
            << QByteArray("cat >/dev/null; head -c 1000000 /dev/zero | tr '\\0' x >&2; echo '{\"ok\":true,\"certs\":[]}'")
            << false << "";
        QTest::newRow("certs not an array: empty listing")
            << QByteArray("cat >/dev/null; echo '{\"ok\":true,\"certs\":{\"der_b64\":\"AA==\"}}'") << false << "";
    }
    void answers()
    {
        QFETCH(QByteArray, script);
        QFETCH(bool, sign);
        QFETCH(QString, failure);
        useHelper(script);
        // ignoreMessage also fails the test when the message does not arrive, so this checks that
        // a successful listing logs its line. The pattern allows exit 0 and 3, the two codes the
        // successful rows end with.
        if (failure.isEmpty() && !sign)
            QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^\\[LocalSigner\\] list_certs ok \\(exit [03]\\)$")));
        QString got;
        if (sign) {
            const auto r = QCoro::waitFor(signer.sign(signArgs(QStringLiteral("ab"))));
            got = r ? QString() : r.error().toString();
        } else {
            const auto r = QCoro::waitFor(signer.listCerts());
            got = r ? QString() : r.error().toString();
            // The rows that succeed send either no certificates or a certs value that is not an
            // array, so the listing has to be empty.
            if (r)
                QVERIFY(r->isEmpty());
        }
        QCOMPARE(got, failure);
    }

    // Pins the exact code, where answers() accepts either of two. The message is registered before
    // the call because it is logged during it.
    void exitCodeIsReportedInTheDebugLine()
    {
        useHelper("cat >/dev/null; printf '{\"ok\":true,\"certs\":[]}'; exit 3");
        QTest::ignoreMessage(QtDebugMsg, "[LocalSigner] list_certs ok (exit 3)");
        QVERIFY(QCoro::waitFor(signer.listCerts()).ok());
    }

    void requestForms()
    {
        // The script saves its standard input beside itself, replacing the previous request. Its
        // one answer carries both certs and signature_hex, so it satisfies a listing and a signing
        // call alike.
        useHelper("cat > \"$(dirname \"$0\")/request\"; printf '{\"ok\":true,\"certs\":[],\"signature_hex\":\"00\"}'");
        const QString request = _helpers->filePath(QStringLiteral("request"));

        QVERIFY(QCoro::waitFor(signer.listCerts()).ok());
        // One JSON object, no line break after it; standard input is closed (else the
        // stand-in's cat would never end).
        QCOMPARE(readAll(request), QByteArray("{\"cmd\":\"list_certs\"}"));

        // The module key appears only when a module is given; the comparison above shows it
        // absent, not empty.
        QVERIFY(QCoro::waitFor(signer.listCerts(QStringLiteral("/opt/vendor/p11.so"))).ok());
        QCOMPARE(readJson(request),
                 (QJsonObject{{"cmd", "list_certs"}, {"module", "/opt/vendor/p11.so"}}));

        // The thumbprint goes out in the case the caller used. Comparing whole objects also proves
        // that no module key is sent, since none is remembered for this certificate.
        QVERIFY(QCoro::waitFor(signer.sign(signArgs(QStringLiteral("ABcd01")))).ok());
        const QJsonObject sign = readJson(request);
        QCOMPARE(sign, (QJsonObject{{"cmd", "sign"},
                                    {"thumbprint", "ABcd01"},
                                    {"hash_hex", signArgs(QString()).hashHex},
                                    {"pin", "2468"}}));
    }

    // Six entries go in and two come out. An entry without a decodable certificate is skipped by
    // itself and does not fail the listing or the entries after it.
    void listingTakesOverTheCertificates()
    {
        const QByteArray der = test::makeCertDer(test::CertParams{});
        const QByteArray b64 = der.toBase64();
        const QByteArray answer =
            "{\"ok\":true,\"module\":\"/m.so\",\"certs\":["
            "{\"module\":\"/m.so\",\"thumbprint\":\"AABB\"},"                 // no der_b64
            "{\"der_b64\":\"\",\"thumbprint\":\"ccdd\"},"                     // empty der_b64
            "5,"                                                              // not an object
            "{\"der_b64\":\"%%%\",\"thumbprint\":\"eeff\"},"                  // not Base64
            "{\"der_b64\":\"" + b64 + "\",\"module\":\"/m.so\",\"thumbprint\":\"ABCDEF\","
            "\"token_label\":\"  My Token  \",\"token_serial\":\" 0042 \",\"has_private_key\":true},"
            "{\"der_b64\":\"" + b64 + "\",\"has_private_key\":\"true\"}"    // bare minimum
            "]}";
        // Served from a file, the quotes and percent signs of the answer need no escaping for the
        // shell or for printf.
        QFile f(_helpers->filePath(QStringLiteral("answer.json")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(answer);
        f.close();
        useHelper("cat >/dev/null; cat \"$(dirname \"$0\")/answer.json\"");

        const auto listing = QCoro::waitFor(signer.listCerts());
        QVERIFY(listing.ok());
        QCOMPARE(listing->size(), 2);
        const TokenCert& a = listing->at(0);
        QCOMPARE(a.der, der);
        QCOMPARE(a.module, QStringLiteral("/m.so"));
        // Thumbprints are lower-cased on the way in, "ABCDEF" to "abcdef", while label and serial
        // only lose their surrounding blanks.
        QCOMPARE(a.thumbprint, QStringLiteral("abcdef"));
        QCOMPARE(a.tokenLabel, QStringLiteral("My Token"));
        QCOMPARE(a.tokenSerial, QStringLiteral("0042"));
        QVERIFY(a.hasPrivateKey);
        const TokenCert& b = listing->at(1);
        QCOMPARE(b.der, der);
        // The answer names a module at its top level too, but an entry without one of its own does
        // not inherit it.
        QCOMPARE(b.module, QString());
        QCOMPARE(b.thumbprint, QString());
        QCOMPARE(b.tokenLabel, QString());
        QVERIFY(!b.hasPrivateKey); // only the literal true counts
    }

    // An odd number of digits is read as if a zero stood in front: "abc" is 0a bc, not ab 0c, and
    // "7" is the single byte 07.
    void signatureHexDecoding_data()
    {
        QTest::addColumn<QString>("hex");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("three digits") << "abc" << QByteArray("\x0a\xbc", 2);
        QTest::newRow("upper case") << "0ABC" << QByteArray("\x0a\xbc", 2);
        QTest::newRow("one digit") << "7" << QByteArray("\x07", 1);
    }
    void signatureHexDecoding()
    {
        QFETCH(QString, hex);
        QFETCH(QByteArray, bytes);
        useHelper("cat >/dev/null; printf '{\"ok\":true,\"signature_hex\":\"" + hex.toLatin1() + "\"}'");
        const auto r = QCoro::waitFor(signer.sign(signArgs(QStringLiteral("ab"))));
        QVERIFY(r.ok());
        QCOMPARE(r->signature, bytes);
        // The text form is made from the bytes, so it is lower-case and has two digits per byte:
        // both "abc" and "0ABC" come back as "0abc".
        QCOMPARE(r->signatureHex(), QString::fromLatin1(bytes.toHex()));
    }

    void moduleIsRememberedPerThumbprint()
    {
        // Signs with the module it was given, or with /opt/vendor/auto.so when given none.
        useHelper(
            "req=$(cat); dir=$(dirname \"$0\"); printf '%s' \"$req\" > \"$dir/request\"\n"
            "module=$(printf '%s' \"$req\" | sed -n 's/.*\"module\":\"\\([^\"]*\\)\".*/\\1/p')\n"
            "printf '{\"ok\":true,\"signature_hex\":\"0102\",\"module\":\"%s\"}' \"${module:-/opt/vendor/auto.so}\"");
        // The sed line in the script prints nothing when the request has no module, and the :-
        // form then supplies auto.so.
        const QString request = _helpers->filePath(QStringLiteral("request"));
        // Reads the file again at each use, so it reflects the latest call. An empty string means
        // that the request had no module.
        const auto moduleSent = [&] { return readJson(request).value(QLatin1String("module")).toString(); };

        // First use: nothing is remembered, so no module is sent. The one the helper reports is
        // then stored under the lower-cased thumbprint.
        QVERIFY(QCoro::waitFor(signer.sign(signArgs(QStringLiteral("ABCDEF01")))).ok());
        QCOMPARE(moduleSent(), QString());
        QCOMPARE(signer.moduleByThumbprint().value(QStringLiteral("abcdef01")), QStringLiteral("/opt/vendor/auto.so"));

        // The same certificate in the other case: the remembered module is sent.
        QVERIFY(QCoro::waitFor(signer.sign(signArgs(QStringLiteral("abcdef01")))).ok());
        QCOMPARE(moduleSent(), QStringLiteral("/opt/vendor/auto.so"));
        QCOMPARE(readJson(request).value(QLatin1String("thumbprint")).toString(), QStringLiteral("abcdef01"));

        // A module given by the caller wins, and becomes the remembered one.
        QVERIFY(QCoro::waitFor(signer.sign(signArgs(QStringLiteral("ABCDEF01"), QStringLiteral("/usr/lib/x.so")))).ok());
        QCOMPARE(moduleSent(), QStringLiteral("/usr/lib/x.so"));
        QCOMPARE(signer.moduleByThumbprint().value(QStringLiteral("abcdef01")), QStringLiteral("/usr/lib/x.so"));

        // Another certificate knows nothing of it.
        QVERIFY(QCoro::waitFor(signer.sign(signArgs(QStringLiteral("99")))).ok());
        QCOMPARE(moduleSent(), QString());
    }

    void failedSignRemembersNothing()
    {
        // The refusal names a module as well, so an implementation that stored it before checking
        // ok would be caught by the empty map below.
        useHelper("cat >/dev/null; echo '{\"ok\":false,\"error\":\"WRONG_PIN:1\",\"module\":\"/m.so\"}'");
        const auto r = QCoro::waitFor(signer.sign(signArgs(QStringLiteral("ab"))));
        QVERIFY(!r.ok());
        QVERIFY(r.error().isWrongPin());
        QCOMPARE(r.error().retriesLeft, 1);
        QVERIFY(signer.moduleByThumbprint().isEmpty());
    }

    void concurrentCallsRunInCallOrder()
    {
        // Without the machine-wide lock (its folder cannot be made), so that the order
        // comes from the in-process queue alone.
        QFile blocker(_helpers->filePath(QStringLiteral("not-a-folder")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        qputenv("ProgramData", blocker.fileName().toLocal8Bit());
        // Each helper notes its start and end; a helper that started while another was
        // running would show up between them.
        useHelper("req=$(cat); log=\"$(dirname \"$0\")/calls.log\"\n"
                  "module=$(printf '%s' \"$req\" | sed -n 's/.*\"module\":\"\\([^\"]*\\)\".*/\\1/p')\n"
                  "echo \"start $module\" >> \"$log\"; sleep 0.2; echo \"end $module\" >> \"$log\"\n"
                  "case $module in fail*) echo '{\"ok\":false,\"error\":\"failed on purpose\"}';;"
                  " *) echo '{\"ok\":true,\"certs\":[]}';; esac");
        // All three are called before any is waited for. The first one fails on purpose: a failure
        // must not hold up or drop the calls queued behind it.
        auto first = signer.listCerts(QStringLiteral("fail-1"));
        auto second = signer.listCerts(QStringLiteral("two"));
        auto third = signer.listCerts(QStringLiteral("three"));
        // Waiting in reverse order keeps the waits themselves from producing the expected
        // sequence.
        const auto r3 = QCoro::waitFor(std::move(third));
        const auto r2 = QCoro::waitFor(std::move(second));
        const auto r1 = QCoro::waitFor(std::move(first));
        QCOMPARE(r1.ok() ? QString() : r1.error().message, QStringLiteral("failed on purpose"));
        QVERIFY(r2.ok());
        QVERIFY(r3.ok());
        // With overlap, a second start would stand before the first end; each helper sleeps 0.2
        // seconds between its two lines to make that visible.
        QCOMPARE(QString::fromUtf8(readAll(_helpers->filePath(QStringLiteral("calls.log")))).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                 (QStringList{"start fail-1", "end fail-1", "start two", "end two", "start three", "end three"}));
    }

    void timeLimitTerminatesTheHelper()
    {
        // exec replaces the shell with sleep under the same process number, so the pid file names
        // the very process that has to end.
        useHelper("echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 30");
        // 300 milliseconds for a helper that would sleep for 30 seconds.
        signer.setTimings(LocalSignerTimings{std::chrono::milliseconds(300)});
        QElapsedTimer clock;
        clock.start();
        const auto r = QCoro::waitFor(signer.listCerts());
        // Ten seconds leaves room for a slow machine and is still well short of the 30 the helper
        // would take, so passing means it was cut off.
        QVERIFY(clock.elapsed() < 10000);
        QVERIFY(!r.ok());
        QCOMPARE(r.error().toString(), QStringLiteral("LocalSignException: local-sign helper timed out"));
        bool ok = false;
        const pid_t pid = readAll(_helpers->filePath(QStringLiteral("pid"))).trimmed().toInt(&ok);
        QVERIFY(ok);
        // Signal 0 delivers nothing and only asks whether the process exists. An ended child that
        // has not been reaped still counts as existing, so this also requires the signer to have
        // waited for it.
        QCOMPARE(::kill(pid, 0), -1); // gone before the call returned
    }

    void helperNotFound()
    {
        // The variable is set but names no file, so the availability check says no and a call
        // fails with the text for a missing helper, not with a launch error.
        qputenv("HALVEX_LOCALSIGN", _helpers->filePath(QStringLiteral("missing")).toLocal8Bit());
        QVERIFY(!QCoro::waitFor(signer.isAvailable()));
        const auto r = QCoro::waitFor(signer.listCerts());
        QCOMPARE(r.ok() ? QString() : r.error().toString(),
                 QStringLiteral("LocalSignException: halvex_localsign helper not found (host-local signing unavailable)"));
    }

    void helperSearchOrder()
    {
        // Without HALVEX_LOCALSIGN only the application's own folder is searched: a
        // helper in the shared data directory is never run.
        qunsetenv("HALVEX_LOCALSIGN");
        // Both spellings of the helper name are placed in the data directory, so an empty result
        // shows that neither is picked up there.
        QVERIFY(QDir().mkpath(HalvexPaths::dataDir()));
        test::writeScript(HalvexPaths::file(QStringLiteral("halvex-localsign")), "exit 0");
        test::writeScript(HalvexPaths::file(QStringLiteral("halvex_localsign")), "exit 0");
        QCOMPARE(LocalSigner::_helperPath(), QString());
        QVERIFY(!QCoro::waitFor(signer.isAvailable()));
        // A variable naming a file wins; one naming a folder or nothing does not count.
        qputenv("HALVEX_LOCALSIGN", helperDir().toLocal8Bit());
        QCOMPARE(LocalSigner::_helperPath(), QString());
        const QString own = useHelper("exit 0");
        QCOMPARE(LocalSigner::_helperPath(), own);
    }

    void helperOthersCouldChangeIsRefused()
    {
        // The first listing succeeds with the permissions writeScript sets, which ties the later
        // refusal to the one bit added.
        const QString path = useHelper("echo '{\"ok\":true,\"certs\":[]}'");
        QVERIFY(QCoro::waitFor(signer.listCerts()).ok());
        // Group-writable: refused, and the call says why.
        QFile::setPermissions(path, QFile::permissions(path) | QFile::WriteGroup);
        QCOMPARE(LocalSigner::_helperPath(), QString());
        const auto r = QCoro::waitFor(signer.listCerts());
        QVERIFY(!r.ok());
        // The message has to name the file, so that a user can find what to correct.
        // unavailableText() gives the same words without a call being made.
        QVERIFY2(r.error().message.startsWith(LocalSigner::kRefused), qPrintable(r.error().message));
        QVERIFY2(r.error().message.contains(path), qPrintable(r.error().message));
        QCOMPARE(LocalSigner::unavailableText(), r.error().message);
    }

    void helperThatCannotBeStarted()
    {
        const QString path = useHelper("exit 0");
        // Without any execute bit the file is still found and accepted by the lookup; it is the
        // start that fails, hence a launch error and not "not found".
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
        const auto r = QCoro::waitFor(signer.listCerts());
        QVERIFY(!r.ok());
        QVERIFY2(r.error().message.startsWith(QLatin1String("failed to launch local-sign helper: ")),
                 qPrintable(r.error().message));
    }

    // Four ways to make token.lock unusable. In each of them listing and signing have to go on
    // without the lock.
    void withoutTheTokenLock_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::newRow("data directory cannot be created") << "under-a-file";
        QTest::newRow("token.lock is a folder") << "lock-is-folder";
        QTest::newRow("token.lock is a link") << "lock-is-link";
        QTest::newRow("read-only data directory") << "read-only";
    }
    void withoutTheTokenLock()
    {
        QFETCH(QString, setup);
        // Local to the test, so it is removed on return; that is why the permissions changed below
        // have to be restored first.
        QTemporaryDir root;
        const QString victim = root.filePath(QStringLiteral("victim.txt"));
        // As in concurrentCallsRunInCallOrder, a file where a folder is needed keeps the data
        // directory from being created.
        if (setup == QLatin1String("under-a-file")) {
            QFile blocker(root.filePath(QStringLiteral("not-a-folder")));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            qputenv("ProgramData", blocker.fileName().toLocal8Bit());
        } else {
            qputenv("ProgramData", root.path().toLocal8Bit());
            QVERIFY(QDir().mkpath(HalvexPaths::dataDir()));
            const QString lock = HalvexPaths::file(QStringLiteral("token.lock"));
            if (setup == QLatin1String("lock-is-folder")) {
                QVERIFY(QDir().mkpath(lock));
            } else if (setup == QLatin1String("lock-is-link")) {
                // The link leads to a file with known content, so that opening the lock through it
                // with truncation, or writing to it, would show.
                QFile v(victim);
                QVERIFY(v.open(QIODevice::WriteOnly));
                v.write("keep me");
                v.close();
                QVERIFY(QFile::link(victim, lock));
            } else {
                // Without the write bit no new file can be made in the directory, token.lock
                // included.
                QFile::setPermissions(HalvexPaths::dataDir(), QFile::ReadOwner | QFile::ExeOwner);
                // The superuser is not bound by these permissions, so a trial file tells whether
                // the setup has any effect. Permissions are restored before QSKIP because that
                // macro returns from the function at once.
                QFile probe(HalvexPaths::file(QStringLiteral("probe")));
                if (probe.open(QIODevice::WriteOnly)) {
                    probe.remove();
                    QFile::setPermissions(HalvexPaths::dataDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
                    QSKIP("permissions do not bind this user (running as root)");
                }
            }
        }
        // One answer for both calls: the listing finds no certs and is empty, the signing call
        // takes the signature.
        useHelper("cat >/dev/null; echo '{\"ok\":true,\"signature_hex\":\"00\"}'");
        QVERIFY(QCoro::waitFor(signer.listCerts()).ok());
        QVERIFY(QCoro::waitFor(signer.sign(signArgs(QStringLiteral("ab")))).ok());
        if (setup == QLatin1String("lock-is-link"))
            QCOMPARE(readAll(victim), QByteArray("keep me"));
        // Gives the owner write access again so that the temporary folder can be emptied. In the
        // under-a-file case there is no such directory, and the failed call is ignored.
        QFile::setPermissions(HalvexPaths::dataDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
};

// Starts a QCoreApplication without a GUI: waiting on the calls needs an event loop, but no
// display.
QTEST_GUILESS_MAIN(TestLocalSigner)
#include "tst_local_signer.moc"
