#pragma once

#include <QJsonArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>

class QProcess;
class QTimer;

namespace halvex {

// What a watch is asked to do and how long it may stay silent.
struct TokenWatchOptions {
    QString helperPath;
    QStringList modules;                      // "" stands for the helper's default module
    std::chrono::milliseconds interval{1500}; // between two looks at the tokens
    std::chrono::milliseconds heartbeat{30000};
    QString lockPath;                         // the token lock file; "" for none
};

// One long-lived local-sign helper started with the "watch" request: it loads the
// modules once and writes a JSON line whenever the set of tokens changes, and an
// "alive" line after each heartbeat period without one. This object reads those lines
// and tells its owner; it holds no token state of its own.
//
// A watch that ends, writes something that is not such a line, or stays silent for
// twice its heartbeat (plus one interval) is ended and reported once through ended().
class TokenWatch : public QObject {
    Q_OBJECT
public:
    explicit TokenWatch(QObject* parent = nullptr);
    ~TokenWatch() override;

    // Starts the helper; a running watch is stopped first (without ended()).
    void start(const TokenWatchOptions& options);
    // Ends the helper without reporting ended().
    void stop();
    bool running() const;
    // The helper's process id, 0 when none runs.
    qint64 processId() const;

    // Watch helpers started so far by this process; for the benchmark.
    static qint64 starts() { return _starts; }

    // Longest accepted line; a watch line is a few hundred bytes per token.
    static constexpr qsizetype kMaxLine = 256 * 1024;

Q_SIGNALS:
    // The set of tokens at start and after each change: the "tokens" array as the
    // helper wrote it.
    void tokensChanged(const QJsonArray& tokens);
    // The watch is gone or was ended for misbehaving; `why` says which.
    void ended(const QString& why);

private:
    void _onOutput();
    void _handleLine(const QByteArray& line);
    void _fail(const QString& why);

    QProcess* _process = nullptr;
    QTimer* _silence = nullptr;
    QByteArray _pending;
    std::chrono::milliseconds _silenceLimit{0};
    static inline qint64 _starts = 0;
};

} // namespace halvex
