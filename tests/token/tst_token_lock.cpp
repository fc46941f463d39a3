// The machine-wide token lock: the platform file lock itself, TokenLock::run, and two
// processes whose helper calls must not overlap.

#include "platform/file_lock.h"
#include "services/halvex_paths.h"
#include "services/token/local_signer.h"
#include "services/token/token_lock.h"
#include "support/cert_factory.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/stat.h>

using namespace halvex;
using platform::FileLock;

namespace {

// A file that does not exist yet reads as no lines, which lets twoProcessesTakeTurns() poll the
// log before the helper has written to it. Skipping empty parts drops the piece after the last
// newline.
QStringList lines(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The file's existence is the whole signal. Failing to create it aborts the run, since a helper
// would otherwise sit out its full wait.
void touch(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot create %s", qPrintable(path));
}

} // namespace

class TestTokenLock : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TestEnv> _env;

    // Built from TokenLock's own file name, so a FileLock opened here contends with
    // TokenLock::run().
    QString lockPath() const { return HalvexPaths::file(TokenLock::fileName()); }

private Q_SLOTS:
    void init()
    {
        _env = std::make_unique<test::TestEnv>();
        // Short, so that a waiting run() notices a released lock within milliseconds.
        TokenLock::setRetryInterval(std::chrono::milliseconds(5));
        LocalSigner::instance().resetForTests();
    }

    void fileLockIsExclusive()
    {
        // Opening the lock directly needs the folder to exist; fileLockThatCannotBeOpened() shows
        // the failure without it.
        QVERIFY(QDir().mkpath(HalvexPaths::dataDir()));
        // Two opens of the same file contend exactly like two processes would.
        auto a = FileLock::open(lockPath());
        auto b = FileLock::open(lockPath());
        QVERIFY(a && b);
        QCOMPARE(a->tryLock(), FileLock::Attempt::Locked);
        QCOMPARE(a->tryLock(), FileLock::Attempt::Locked); // already held
        QCOMPARE(b->tryLock(), FileLock::Attempt::Busy);
        a->unlock();
        QVERIFY(!a->isLocked());
        QCOMPARE(b->tryLock(), FileLock::Attempt::Locked);
        QCOMPARE(a->tryLock(), FileLock::Attempt::Busy);
        b.reset(); // closing releases
        QCOMPARE(a->tryLock(), FileLock::Attempt::Locked);
    }

    void fileLockThatCannotBeOpened()
    {
        QString error;
        QVERIFY(!FileLock::open(HalvexPaths::file(QStringLiteral("no/such/folder/token.lock")), &error));
        QVERIFY(!error.isEmpty());
    }

    void runHoldsTheLockAroundTheWork()
    {
        bool heldDuringWork = false;
        // Tries the lock from a second handle while run() should be holding it. Without the lock
        // the attempt would give Locked and the flag would stay false. The lambda has a name
        // because its coroutine reads the captures from the lambda object, which must outlive the
        // task.
        const auto work = [this, &heldDuringWork]() -> QCoro::Task<LocalSignOutcome<int>> {
            auto other = FileLock::open(lockPath());
            heldDuringWork = other && other->tryLock() == FileLock::Attempt::Busy;
            co_return LocalSignError::localSign(QStringLiteral("work failed"));
        };
        const LocalSignOutcome<int> r = QCoro::waitFor(TokenLock::run(work));
        QVERIFY(heldDuringWork);
        // The failure passes through unchanged, and the lock is free again.
        QVERIFY(!r.ok());
        QCOMPARE(r.error().message, QStringLiteral("work failed"));
        auto after = FileLock::open(lockPath());
        QVERIFY(after);
        QCOMPARE(after->tryLock(), FileLock::Attempt::Locked);
    }

    void runWaitsForTheHolder()
    {
        QVERIFY(QDir().mkpath(HalvexPaths::dataDir()));
        auto holder = FileLock::open(lockPath());
        QCOMPARE(holder->tryLock(), FileLock::Attempt::Locked);
        bool ran = false;
        auto task = TokenLock::run([&ran]() -> QCoro::Task<LocalSignOutcome<int>> {
            ran = true;
            co_return 7;
        });
        // Keeps the event loop turning for 100 ms, about 20 retries at 5 ms, so a run() that
        // ignored the holder would show.
        QTest::qWait(100);
        QVERIFY(!ran);
        holder.reset();
        QCOMPARE(QCoro::waitFor(std::move(task)).value(), 7);
        QVERIFY(ran);
    }

    void fileLockRefusesWhatIsNotThisUsersFile()
    {
        QVERIFY(QDir().mkpath(HalvexPaths::dataDir()));
        // A FIFO in its place neither blocks the open nor is used.
        QVERIFY(::mkfifo(QFile::encodeName(lockPath()).constData(), 0600) == 0);
        QString error;
        QVERIFY(!FileLock::open(lockPath(), &error));
        QVERIFY2(!error.isEmpty(), qPrintable(error));
        // Also shows that the refused FIFO was left in place, since removing a missing file would
        // fail.
        QVERIFY(QFile::remove(lockPath()));
        // Created for this user alone.
        QVERIFY(FileLock::open(lockPath()));
        // Qt's User flags repeat the rights of the current user and are masked out. Mode 0600 then
        // leaves just the two owner flags, while 0644 would add group and other read.
        QCOMPARE(QFileInfo(lockPath()).permissions() & ~(QFile::ReadUser | QFile::WriteUser),
                 QFile::ReadOwner | QFile::WriteOwner);
    }

    void runGivesUpOnABusyLock()
    {
        QVERIFY(QDir().mkpath(HalvexPaths::dataDir()));
        auto holder = FileLock::open(lockPath());
        QCOMPARE(holder->tryLock(), FileLock::Attempt::Locked);
        // With a retry each 5 ms this allows about 60 attempts. The holder lives in this same
        // function and is not released meanwhile, so run() has to end by itself.
        TokenLock::setWaitLimit(std::chrono::milliseconds(300));
        bool ran = false;
        const LocalSignOutcome<int> r = QCoro::waitFor(TokenLock::run([&ran]() -> QCoro::Task<LocalSignOutcome<int>> {
            ran = true;
            co_return 7;
        }));
        // The limit is static and would carry over to later cases. It is put back before the
        // checks, because a failing QVERIFY returns at once.
        TokenLock::setWaitLimit(std::chrono::milliseconds(15000));
        QVERIFY(!ran);
        QVERIFY(!r.ok());
        QCOMPARE(r.error().message, QStringLiteral("The token is in use by another program"));
    }

    void twoProcessesTakeTurns()
    {
        // The helper notes its start, waits until the test lets it go (a file named
        // after the module it was asked for), then notes its end.
        QTemporaryDir helpers;
        const QString log = helpers.filePath(QStringLiteral("calls.log"));
        // The script takes the module name from the JSON request on its input. Its wait ends after
        // 1000 rounds of 10 ms, about 10 seconds, so a failed test leaves no helper behind for
        // good.
        const QString helper = test::writeScript(
            helpers.filePath(QStringLiteral("helper.sh")),
            "req=$(cat); dir=$(dirname \"$0\")\n"
            "who=$(printf '%s' \"$req\" | sed -n 's/.*\"module\":\"\\([^\"]*\\)\".*/\\1/p')\n"
            "echo \"start $who\" >> \"$dir/calls.log\"\n"
            "n=0; while [ ! -e \"$dir/go-$who\" ] && [ $n -lt 1000 ]; do sleep 0.01; n=$((n+1)); done\n"
            "echo \"end $who\" >> \"$dir/calls.log\"\n"
            "echo '{\"ok\":true,\"certs\":[]}'");
        qputenv("HALVEX_LOCALSIGN", helper.toLocal8Bit());
        // Our own helper may finish as soon as it starts; only the peer's is held back.
        touch(helpers.filePath(QStringLiteral("go-mine")));

        QProcess peer;
        peer.start(QStringLiteral(HALVEX_TOKEN_LOCK_PEER), {QStringLiteral("peer")});
        QVERIFY(peer.waitForStarted());
        // The peer's line in the log proves that it already has the lock. Asking for ours sooner
        // could let this process win the race.
        QTRY_COMPARE(lines(log), QStringList{QStringLiteral("start peer")});

        // The peer's helper is running under the lock: ours must not start.
        auto mine = LocalSigner::instance().listCerts(QStringLiteral("mine"));
        // Long enough for about 60 attempts, so a missing lock would put "start mine" in the log.
        QTest::qWait(300);
        QCOMPARE(lines(log), QStringList{QStringLiteral("start peer")});
        QVERIFY(!mine.isReady());

        touch(helpers.filePath(QStringLiteral("go-peer")));
        QVERIFY(QCoro::waitFor(std::move(mine)).ok());
        // The peer may already have ended while the event loop ran for our call, and
        // waitForFinished() returns false for a process that is no longer running.
        if (peer.state() != QProcess::NotRunning)
            QVERIFY(peer.waitForFinished(10000));
        QCOMPARE(peer.exitCode(), 0);
        QCOMPARE(peer.readAllStandardOutput().trimmed(), QByteArray("ok"));
        // Without turns, "start mine" would come before "end peer".
        QCOMPARE(lines(log), (QStringList{"start peer", "end peer", "start mine", "end mine"}));
        qunsetenv("HALVEX_LOCALSIGN");
    }
};

QTEST_GUILESS_MAIN(TestTokenLock)
#include "tst_token_lock.moc"
