// The configuration asset, the machine-wide data directory and the activity filter.

#include "services/activity_filter.h"
#include "services/config.h"
#include "services/halvex_paths.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace halvex;

namespace {
// Runs AppConfig, HalvexPaths and the activity filter against temporary folders, steering the
// first two through the environment variables HALVEX_ASSETS and ProgramData. The table tests build
// a small file tree from the row, load config.json or ask for a path, and compare the result with
// the row. The AppConfig object and the filter are process-wide and outlive a test, so tests that
// read configuration fields reset them to the defaults first, and the filter test ends with the
// value empty again.
const QString kServer = QStringLiteral("https://api.example.test");
const QString kWs = QStringLiteral("wss://api.example.test/ws");
} // namespace

class TestConfigPaths : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test pairs this table with configAsset() by name: the table is filled once, then the body
    // runs once for each row.
    void configAsset_data()
    {
        QTest::addColumn<QByteArray>("content"); // "<missing>" for no file
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("ws");
        QTest::addColumn<QString>("version");
        const auto& d = AppConfig::instance();
        // The reset comes before the copies below, so ds, dw and dv hold the built-in defaults. d
        // refers to the same object that later loads change, so the rows need copies of its
        // strings.
        AppConfig::instance().resetToDefaults();
        const QString ds = d.serverUrl, dw = d.wsUrl, dv = d.appVersion;

        // The string is raw, so the JSON parser sees the escapes: "\/" becomes "/" and the "\n"
        // after 2.0.0 becomes a line break, which trimming removes. The unknown key "other" does
        // no harm.
        QTest::newRow("all three, trimmed")
            << QByteArray(R"({"server_url":" https:\/\/api.example.test ","ws_url":"wss:\/\/api.example.test/ws","app_version":"2.0.0\n","other":5})")
            << kServer << kWs << "2.0.0";
        // A string that is blank after trimming loses only its own field: ws_url from the same
        // file still applies.
        QTest::newRow("blank server keeps default")
            << QByteArray(R"({"server_url":"  ","ws_url":"wss:\/\/api.example.test/ws"})") << ds << kWs << dv;
        // A wrong type is stricter than a blank string. The number 2 for app_version also discards
        // two good addresses, so the types must be checked before any field is assigned.
        QTest::newRow("wrong type keeps all three")
            << QByteArray(R"({"server_url":"https:\/\/api.example.test","ws_url":"wss:\/\/api.example.test/ws","app_version":2})")
            << ds << dw << dv;
        // A key that is present with null differs from an absent key: here version "3" is dropped,
        // while in the next row "1.9" is taken although both addresses are absent.
        QTest::newRow("null counts as wrong type")
            << QByteArray(R"({"server_url":null,"app_version":"3"})") << ds << dw << dv;
        QTest::newRow("only version") << QByteArray(R"({"app_version":"1.9"})") << ds << dw << "1.9";
        QTest::newRow("not an object") << QByteArray(R"(["https:\/\/x"])") << ds << dw << dv;
        QTest::newRow("damaged") << QByteArray(R"({"server_url": "https:\/\/x")") << ds << dw << dv;
        QTest::newRow("empty file") << QByteArray() << ds << dw << dv;
        QTest::newRow("missing file") << QByteArray("<missing>") << ds << dw << dv;
    }
    void configAsset()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, server);
        QFETCH(QString, ws);
        QFETCH(QString, version);

        QTemporaryDir assets;
        // The file object ends with this block, which flushes and closes it before load() reads
        // the content. In the missing-file row the folder exists but has no config.json.
        if (content != "<missing>") {
            QFile f(assets.filePath(QStringLiteral("config.json")));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        qputenv("HALVEX_ASSETS", assets.path().toLocal8Bit());
        auto& config = AppConfig::instance();
        // Without this reset, a row that expects defaults would see the values loaded by the row
        // before it.
        config.resetToDefaults();
        QCoro::waitFor(config.load());
        QCOMPARE(config.serverUrl, server);
        QCOMPARE(config.wsUrl, ws);
        QCOMPARE(config.appVersion, version);
        qunsetenv("HALVEX_ASSETS");
    }

    // A build tree keeps the assets beside the program; an installed program in
    // <prefix>/bin finds them in <prefix>/share/halvex-user.
    void assetsFolder_data()
    {
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QString>("expected");
        QTest::newRow("build tree") << QStringList{"bin/assets"} << "bin/assets";
        QTest::newRow("installed") << QStringList{"share/halvex-user"} << "share/halvex-user";
        QTest::newRow("beside wins over installed") << QStringList{"bin/assets", "share/halvex-user"}
                                                    << "bin/assets";
        QTest::newRow("neither: beside, for the missing-file messages") << QStringList{} << "bin/assets";
        // The "=file" suffix makes the body create a plain file at that path instead of a folder,
        // so a check for mere existence would wrongly pick bin/assets.
        QTest::newRow("a file named assets is no folder")
            << QStringList{"share/halvex-user", "bin/assets=file"} << "share/halvex-user";
    }
    void assetsFolder()
    {
        QFETCH(QStringList, folders);
        QFETCH(QString, expected);
        QTemporaryDir prefix;
        QVERIFY(QDir(prefix.path()).mkpath(QStringLiteral("bin")));
        for (const QString& f : folders) {
            if (f.endsWith(QLatin1String("=file"))) {
                // Drops the five characters of "=file", so "bin/assets=file" becomes "bin/assets".
                // Opening for writing is enough to create the empty file.
                QFile file(prefix.filePath(f.chopped(5)));
                QVERIFY(file.open(QIODevice::WriteOnly));
            } else {
                QVERIFY(QDir(prefix.path()).mkpath(f));
            }
        }
        // The comparison is by text, so a result such as bin/../share/halvex-user would fail
        // although it names the same folder.
        QCOMPARE(AppConfig::assetsDirFor(prefix.filePath(QStringLiteral("bin"))), prefix.filePath(expected));
    }

    void defaultsPointAtTheDevelopmentBackEnd()
    {
        auto& config = AppConfig::instance();
        config.resetToDefaults();
        QVERIFY(!config.serverUrl.endsWith(QLatin1Char('/')));
        QVERIFY(config.wsUrl.endsWith(QLatin1String("/ws")));
        // Pins the built-in version: a change to that default has to be made here too.
        QCOMPARE(config.appVersion, QStringLiteral("1.0.2"));
        QCOMPARE(config.hostClientId, QString());
    }

    void dataDirFollowsProgramData()
    {
        QTemporaryDir root;
        qputenv("ProgramData", root.path().toLocal8Bit());
        // On Windows this turns slashes into backslashes; on other systems it leaves the path as
        // it is.
        const QString expected = QDir::toNativeSeparators(root.path() + QStringLiteral("/Halvex"));
        QCOMPARE(HalvexPaths::dataDir(), expected);
        QCOMPARE(HalvexPaths::file(QStringLiteral("token.lock")),
                 QDir::toNativeSeparators(expected + QStringLiteral("/token.lock")));
        // Asking for the paths must not create the directory; that is left to ensureDir().
        QVERIFY(!QDir(expected).exists());

        // ensureDir creates the directory with its missing parents, and is idempotent.
        qputenv("ProgramData", (root.path() + QStringLiteral("/a/b")).toLocal8Bit());
        const auto made = QCoro::waitFor(HalvexPaths::ensureDir());
        QVERIFY(made && QDir(*made).exists());
        QCOMPARE(QCoro::waitFor(HalvexPaths::ensureDir()), made);
    }

    // ProgramData names a plain file here, so no directory can be created below it, and
    // ensureDir() must return an empty result.
    void ensureDirPassesFailureOn()
    {
        QTemporaryDir root;
        QFile blocker(root.filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        qputenv("ProgramData", blocker.fileName().toLocal8Bit());
        QVERIFY(!QCoro::waitFor(HalvexPaths::ensureDir()));
    }

    void activityFilterNotifiesOnChange()
    {
        auto& filter = activityFilter();
        QCOMPARE(filter.value(), QString());
        QSignalSpy spy(&filter, &ActivityFilter::changed);
        filter.setValue(QStringLiteral("3f2a"));
        // Setting the same value again must stay silent: three calls give two signals, one for
        // "3f2a" and one for the return to empty.
        filter.setValue(QStringLiteral("3f2a"));
        filter.setValue(QString());
        QCOMPARE(spy.count(), 2);
        QCOMPARE(filter.value(), QString());
    }
};

QTEST_GUILESS_MAIN(TestConfigPaths)
#include "tst_config_paths.moc"
