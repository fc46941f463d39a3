#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace halvex::test {

// halvex-devserver as a child process on a free loopback port, for the life of the
// object, with a temporary database of its own.
class DevServerProcess {
public:
    DevServerProcess() = default;
    ~DevServerProcess();
    DevServerProcess(const DevServerProcess&) = delete;
    DevServerProcess& operator=(const DevServerProcess&) = delete;

    // Starts `binary` with --fast-password-hash and `options`, and waits (up to 30 s)
    // for its ready line. "" on success, else what went wrong.
    QString start(const QString& binary, const QStringList& options);
    void stop();
    // The HTTP base URL from the ready line.
    const QString& url() const { return _url; }

    // Signs up through the real account calls and confirms with the code the server
    // shows at its development endpoint, leaving AuthSession signed in. "" on success.
    QString signUp(const QString& name, const QString& email, const QString& password) const;

private:
    std::unique_ptr<QProcess> _process;
    QString _url;
};

} // namespace halvex::test
