// TokenService with a scripted helper: a shell script that answers each listing from
// a file named after the module asked for (answers/<file name of the module>.json, or
// answers/none.json without a module) and notes every module it was asked for. The
// tests change those files between polls to plug and pull tokens.

#include "platform/token_modules.h"
#include "services/token/local_signer.h"
#include "services/token/token_service.h"
#include "support/cert_factory.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace halvex;
using test::CertParams;

namespace {

struct Listed {
    QByteArray der;
    QString module; // "" leaves the key out
    QString label = QStringLiteral("Token A");
    QString serial = QStringLiteral("0001");
};

QByteArray leafDer(const QString& cn)
{
    CertParams params;
    params.subject = {{QStringLiteral("CN"), cn}};
    params.issuer = {{QStringLiteral("CN"), QStringLiteral("Issuing CA")}};
    params.keyUsage = QStringLiteral("critical,digitalSignature,nonRepudiation");
    return test::makeCertDer(params);
}

QByteArray caDer(const QString& cn, bool root)
{
    CertParams params;
    params.subject = {{QStringLiteral("CN"), cn}};
    if (!root)
        params.issuer = {{QStringLiteral("CN"), QStringLiteral("Root CA")}};
    params.keyUsage = QStringLiteral("critical,keyCertSign,cRLSign");
    return test::makeCertDer(params);
}

QStringList thumbprints(const QList<SignerCert>& certs)
{
    QStringList t;
    for (const SignerCert& c : certs)
        t << c.thumbprint;
    return t;
}

} // namespace

class TestTokenService : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TestEnv> _env;
    std::unique_ptr<QTemporaryDir> _dir;
    TokenService& svc = TokenService::instance();
    const QStringList idle = platform::idleScanModules();
    const QByteArray leaf1 = leafDer(QStringLiteral("Signer One"));
    const QByteArray leaf2 = leafDer(QStringLiteral("Signer Two"));
    const QByteArray root = caDer(QStringLiteral("Root CA"), true);
    const QByteArray intermediate = caDer(QStringLiteral("Issuing CA"), false);

    QString answerFile(const QString& module) const
    {
        const QString key = module.isEmpty() ? QStringLiteral("none") : QFileInfo(module).fileName();
        return _dir->filePath(QStringLiteral("answers/") + key + QStringLiteral(".json"));
    }

    // What the helper lists for `module` ("" for a listing without one).
    void plug(const QString& module, const QList<Listed>& certs)
    {
        QJsonArray array;
        for (const Listed& c : certs) {
            QJsonObject o{{QStringLiteral("der_b64"), QString::fromLatin1(c.der.toBase64())},
                          {QStringLiteral("thumbprint"), test::sha1Hex(c.der).toUpper()},
                          {QStringLiteral("token_label"), c.label},
                          {QStringLiteral("token_serial"), c.serial},
                          {QStringLiteral("has_private_key"), true}};
            if (!c.module.isEmpty())
                o.insert(QStringLiteral("module"), c.module);
            array.append(o);
        }
        QFile f(answerFile(module));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("certs"), array}}).toJson());
    }
    void unplug(const QString& module) { QFile::remove(answerFile(module)); }
    void setFailing(bool failing)
    {
        const QString flag = _dir->filePath(QStringLiteral("fail"));
        if (failing) {
            QFile f(flag);
            QVERIFY(f.open(QIODevice::WriteOnly));
        } else {
            QFile::remove(flag);
        }
    }

    // The modules asked for since the last call ("-" for none).
    QStringList takeCalls()
    {
        QFile f(_dir->filePath(QStringLiteral("calls.log")));
        if (!f.open(QIODevice::ReadWrite))
            return {};
        const QStringList calls = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        f.resize(0);
        return calls;
    }

    void poll() { QCoro::waitFor(svc._poll()); }

    // Records the connecting flag and the number of signing certificates at every
    // notification.
    struct Recorder {
        QList<std::pair<bool, int>> seen;
        QMetaObject::Connection connection;
        ~Recorder() { QObject::disconnect(connection); }
    };
    std::unique_ptr<Recorder> record()
    {
        auto r = std::make_unique<Recorder>();
        r->connection = connect(&svc, &TokenService::changed, this,
                                [rec = r.get(), this] { rec->seen.append({svc.connecting(), int(svc.certs().size())}); });
        return r;
    }

private Q_SLOTS:
    void init()
    {
        _env = std::make_unique<test::TestEnv>();
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir(_dir->path()).mkpath(QStringLiteral("answers")));
        const QString helper = test::writeScript(
            _dir->filePath(QStringLiteral("helper.sh")),
            // Plain shell only (no sed, basename): the watcher polls a lot.
            "dir=${0%/*}; IFS= read -r req\n"
            "case $req in *'\"module\":\"'*) module=${req#*\\\"module\\\":\\\"}; module=${module%%\\\"*};; *) module=;; esac\n"
            "echo \"${module:--}\" >> \"$dir/calls.log\"\n"
            "if [ -e \"$dir/fail\" ]; then echo '{\"ok\":false,\"error\":\"scripted failure\"}'; exit 1; fi\n"
            "key=${module##*/}; key=${key:-none}\n"
            "if [ -f \"$dir/answers/$key.json\" ]; then cat \"$dir/answers/$key.json\"; "
            "else echo '{\"ok\":true,\"certs\":[]}'; fi");
        qputenv("HALVEX_LOCALSIGN", helper.toLocal8Bit());
        LocalSigner::instance().resetForTests();
        svc.resetForTests();
        QCOMPARE(idle.size(), 5);
    }
    void cleanup()
    {
        QTRY_VERIFY(!svc.polling());
        svc.disconnect(this);
        svc.resetForTests();
        qunsetenv("HALVEX_LOCALSIGN");
    }

    void tokenLife()
    {
        // No token: the first poll finds the helper, scans the first four modules.
        {
            QSignalSpy changed(&svc, &TokenService::changed);
            poll();
            QCOMPARE(changed.count(), 1);
            QVERIFY(svc.helperAvailable());
            QVERIFY(!svc.connected());
            QCOMPARE(takeCalls(), idle.mid(0, 4));
        }
        // A token appears behind the second module: "connecting" with no certificates
        // yet, then the certificates.
        const QString module = idle.at(1);
        plug(module, {{leaf1, module, QStringLiteral(" Token A "), QStringLiteral("S-1")},
                      {intermediate, module},
                      {leaf2, module}});
        {
            auto rec = record();
            poll();
            QCOMPARE(rec->seen, (QList<std::pair<bool, int>>{{true, 0}, {false, 2}}));
            QCOMPARE(takeCalls(), idle.mid(0, 2));
        }
        QVERIFY(svc.connected());
        QVERIFY(svc.hasToken());
        QVERIFY(!svc.connecting());
        QCOMPARE(svc.module(), module);
        QCOMPARE(svc.label(), QStringLiteral("Token A"));
        QCOMPARE(svc.tokenLabel(), QStringLiteral("Token A"));
        QCOMPARE(svc.tokenSerial(), QStringLiteral("S-1"));
        QCOMPARE(svc.tokenVendor(), TokenService::vendorName(module));
        QCOMPARE(thumbprints(svc.certs()), (QStringList{test::sha1Hex(leaf1), test::sha1Hex(leaf2)}));
        QCOMPARE(svc.allCerts().size(), 3);

        // Nothing changed: only the known module is asked, nobody is told.
        {
            QSignalSpy changed(&svc, &TokenService::changed);
            poll();
            QCOMPARE(changed.count(), 0);
            QCOMPARE(takeCalls(), QStringList{module});
        }

        // Pulled out: the known module lists nothing, then nothing without a module
        // either; everything is cleared at once, without "connecting".
        unplug(module);
        {
            auto rec = record();
            poll();
            QCOMPARE(rec->seen, (QList<std::pair<bool, int>>{{false, 0}}));
            QCOMPARE(takeCalls(), (QStringList{module, QStringLiteral("-")}));
        }
        QVERIFY(!svc.connected());
        QCOMPARE(svc.label(), QString());
        QCOMPARE(svc.tokenSerial(), QString());
        QVERIFY(svc.allCerts().isEmpty());
        QCOMPARE(svc.tokenLabel(), QString());
        QCOMPARE(svc.tokenVendor(), QString());

        // Idle scans again.
        poll();
        QCOMPARE(takeCalls(), idle.mid(0, 4));
    }

    void tokenMovesToAnotherModule()
    {
        plug(idle.at(0), {{leaf1, idle.at(0)}});
        poll();
        QCOMPARE(svc.module(), idle.at(0));
        takeCalls();
        // The known module lists nothing, but a listing without a module finds the
        // token elsewhere.
        unplug(idle.at(0));
        plug(QString(), {{leaf1, QStringLiteral("/opt/other/p11.so")}, {leaf2, QStringLiteral("/opt/other/p11.so")}});
        QSignalSpy changed(&svc, &TokenService::changed);
        poll();
        QCOMPARE(takeCalls(), (QStringList{idle.at(0), QStringLiteral("-")}));
        QCOMPARE(changed.count(), 1); // certs were not empty: no "connecting"
        QCOMPARE(svc.module(), QStringLiteral("/opt/other/p11.so"));
        QCOMPARE(svc.certs().size(), 2);
    }

    void fifthModuleOnEveryFourthIdleScan()
    {
        for (int scan = 1; scan <= 8; ++scan) {
            poll();
            const QStringList expected = scan % 4 == 0 ? idle : idle.mid(0, 4);
            QVERIFY2(takeCalls() == expected, qPrintable(QStringLiteral("scan %1").arg(scan)));
            QCOMPARE(svc.idleScans(), scan);
        }
        // A token behind the fifth module is found on the next fourth scan.
        plug(idle.at(4), {{leaf1, idle.at(4)}});
        for (int scan = 9; scan <= 11; ++scan)
            poll();
        QVERIFY(!svc.connected());
        poll();
        QCOMPARE(svc.module(), idle.at(4));
        QCOMPARE(svc.tokenVendor(), TokenService::vendorName(idle.at(4)));
        takeCalls();

        // A scan the watch asked for (a token came) tries all five at once: with the
        // watch there may be no later scan to wait for.
        svc.resetForTests();
        const auto scanned = QCoro::waitFor(svc._idleScan(true));
        QCOMPARE(takeCalls(), idle);
        QVERIFY(scanned.ok());
        QCOMPARE(scanned->size(), 1);
        QCOMPARE(svc.idleScans(), 1);
    }

    void reorderedListingAppliesNothing()
    {
        plug(idle.at(0), {{leaf1, idle.at(0), QStringLiteral("Token A")}, {leaf2, idle.at(0), QStringLiteral("Token A")}});
        poll();
        QCOMPARE(svc.certs().size(), 2);
        // Same certificates, other order, other label, one more CA certificate.
        plug(idle.at(0), {{root, idle.at(0), QStringLiteral("Renamed")},
                          {leaf2, idle.at(0), QStringLiteral("Renamed")},
                          {leaf1, idle.at(0), QStringLiteral("Renamed")}});
        QSignalSpy changed(&svc, &TokenService::changed);
        poll();
        QCOMPARE(changed.count(), 0);
        QCOMPARE(svc.label(), QStringLiteral("Token A"));
        QCOMPARE(thumbprints(svc.certs()), (QStringList{test::sha1Hex(leaf1), test::sha1Hex(leaf2)}));
        QCOMPARE(svc.allCerts().size(), 2);
        // One certificate replaced by another: applied.
        plug(idle.at(0), {{leaf1, idle.at(0), QStringLiteral("Renamed")}, {root, idle.at(0)}});
        poll();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(svc.label(), QStringLiteral("Renamed"));
        QCOMPARE(thumbprints(svc.certs()), QStringList{test::sha1Hex(leaf1)});
    }

    void caOnlyToken()
    {
        plug(idle.at(0), {{intermediate, idle.at(0), QStringLiteral("CA Token")}, {root, idle.at(0)}});
        auto rec = record();
        poll(); // applied because the helper's availability changed
        QCOMPARE(rec->seen, (QList<std::pair<bool, int>>{{false, 0}}));
        QVERIFY(svc.connected());
        QVERIFY(!svc.hasToken());
        QCOMPARE(svc.allCerts().size(), 2);
        QCOMPARE(svc.tokenLabel(), QStringLiteral("CA Token"));

        // Pulled out: no signing certificates before or after, so nothing is applied
        // and the stale module stays until a refresh.
        unplug(idle.at(0));
        rec->seen.clear();
        poll();
        QCOMPARE(rec->seen.size(), 0);
        QVERIFY(svc.connected());
        QCOMPARE(svc.allCerts().size(), 2);

        QCoro::waitFor(svc.refresh());
        QVERIFY(!svc.connected());
        QVERIFY(svc.allCerts().isEmpty());
        QCOMPARE(svc.label(), QString());
    }

    void listingWithoutModule()
    {
        plug(idle.at(0), {{leaf1, QString()}, {leaf2, QString()}});
        poll();
        QCOMPARE(svc.certs().size(), 2);
        QVERIFY(svc.hasToken());
        QVERIFY(!svc.connected());
        QCOMPARE(svc.tokenLabel(), QStringLiteral("Token A"));
        QCOMPARE(svc.tokenVendor(), QString());
        takeCalls();
        // No module known: the next poll scans again, finds the same set, says nothing.
        QSignalSpy changed(&svc, &TokenService::changed);
        poll();
        QCOMPARE(takeCalls(), QStringList{idle.at(0)});
        QCOMPARE(changed.count(), 0);
    }

    void helperAppearsAndDisappears()
    {
        qputenv("HALVEX_LOCALSIGN", _dir->filePath(QStringLiteral("missing")).toLocal8Bit());
        QSignalSpy changed(&svc, &TokenService::changed);
        poll();
        QCOMPARE(changed.count(), 0); // not available before, not available now
        QVERIFY(takeCalls().isEmpty());

        qputenv("HALVEX_LOCALSIGN", _dir->filePath(QStringLiteral("helper.sh")).toLocal8Bit());
        plug(idle.at(0), {{leaf1, idle.at(0)}});
        poll();
        QCOMPARE(changed.count(), 2);
        QVERIFY(svc.helperAvailable());
        QVERIFY(svc.hasToken());

        // The helper goes away: an empty listing is applied.
        qputenv("HALVEX_LOCALSIGN", _dir->filePath(QStringLiteral("missing")).toLocal8Bit());
        poll();
        QCOMPARE(changed.count(), 3);
        QVERIFY(!svc.helperAvailable());
        QVERIFY(!svc.connected());
        QVERIFY(svc.certs().isEmpty());
    }

    void pollFailureChangesNothing()
    {
        plug(idle.at(0), {{leaf1, idle.at(0)}});
        poll();
        QVERIFY(svc.hasToken());
        setFailing(true);
        unplug(idle.at(0));
        QSignalSpy changed(&svc, &TokenService::changed);
        poll();
        QCOMPARE(changed.count(), 0);
        QVERIFY(svc.hasToken());
        QCOMPARE(svc.module(), idle.at(0));
        QVERIFY(!svc.polling());
        // Failures during an idle scan too.
        svc.resetForTests();
        poll();
        QCOMPARE(changed.count(), 0);
        QVERIFY(!svc.helperAvailable());
    }

    void refresh()
    {
        plug(QString(), {{leaf1, idle.at(2), QStringLiteral("Token B")}, {root, idle.at(2)}});
        QList<bool> checking;
        connect(&svc, &TokenService::changed, this, [&checking, this] { checking << svc.checking(); });
        QCoro::waitFor(svc.refresh());
        QCOMPARE(checking, (QList<bool>{true, false}));
        QCOMPARE(takeCalls(), QStringList{QStringLiteral("-")});
        QCOMPARE(svc.module(), idle.at(2));
        QCOMPARE(svc.certs().size(), 1);
        QCOMPARE(svc.allCerts().size(), 2);

        // A failing refresh clears the signing certificates and keeps the rest.
        setFailing(true);
        checking.clear();
        QCoro::waitFor(svc.refresh());
        QCOMPARE(checking, (QList<bool>{true, false}));
        QVERIFY(svc.certs().isEmpty());
        QCOMPARE(svc.allCerts().size(), 2);
        QCOMPARE(svc.module(), idle.at(2));
        QCOMPARE(svc.label(), QStringLiteral("Token B"));
        QVERIFY(svc.helperAvailable());
    }

    void pollStandsAsideWhileBusy()
    {
        // During a refresh.
        auto refreshing = svc.refresh();
        QVERIFY(svc.checking());
        poll();
        QCoro::waitFor(std::move(refreshing));
        QCOMPARE(takeCalls(), QStringList{QStringLiteral("-")});

        // During another poll.
        auto first = svc._poll();
        QVERIFY(svc.polling());
        poll();
        QCoro::waitFor(std::move(first));
        QCOMPARE(takeCalls(), idle.mid(0, 4));
        QVERIFY(!svc.polling());
    }

    void watchingPollsPeriodically()
    {
        // The polling of a service without its watch (the stand-in helper has none).
        TokenServiceTimings timings;
        timings.pollInterval = std::chrono::milliseconds(10);
        timings.useWatch = false;
        svc.setTimings(timings);
        plug(idle.at(0), {{leaf1, idle.at(0)}});
        svc.startWatching();
        svc.startWatching(); // no second timer
        QTRY_VERIFY(svc.hasToken());
        QStringList calls;
        QTRY_VERIFY((calls += takeCalls()).size() >= 3);
        QTRY_VERIFY(!svc.polling());
        svc.resetForTests();
        takeCalls();
        QTest::qWait(50);
        QVERIFY(takeCalls().isEmpty()); // stopped
    }
};

QTEST_GUILESS_MAIN(TestTokenService)
#include "tst_token_service.moc"
