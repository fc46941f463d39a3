/*
 * Keeps the table of subcommands and the console input and output they share. Commands are
 * appended to the table at start-up, and the same list is later handed out read-only. Results and
 * messages go through one stream each, while input is taken whole as bytes or as a single line for
 * a secret.
 */
#include "cli.h"

#include <QFile>

#include <cstdio>
#include <iostream>
#include <string>

#if defined(Q_OS_UNIX)
#include <termios.h>
#include <unistd.h>
#endif

namespace halvex::cli {

namespace {
QList<Command>& table()
{
    // A function-local static is built on first use, so registrations from other source files work
    // whatever order their static initialisers run in.
    static QList<Command> t;
    return t;
}
} // namespace

bool registerCommand(Command command)
{
    table().append(std::move(command));
    return true;
}

const QList<Command>& commands()
{
    return table();
}

QTextStream& out()
{
    static QTextStream s(stdout);
    return s;
}

QTextStream& err()
{
    static QTextStream s(stderr);
    return s;
}

QByteArray readStdin()
{
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        return {};
    return in.readAll();
}

QString readSecret(const QString& prompt)
{
    std::string line;
#if defined(Q_OS_UNIX)
    if (isatty(STDIN_FILENO)) {
        err() << prompt << Qt::flush;
        termios old{};
        tcgetattr(STDIN_FILENO, &old);
        termios silent = old;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &silent);
        std::getline(std::cin, line);
        tcsetattr(STDIN_FILENO, TCSANOW, &old);
        err() << Qt::endl;
    } else {
        std::getline(std::cin, line);
    }
#else
    err() << prompt << Qt::flush;
    std::getline(std::cin, line);
#endif
    // Input with Windows line endings leaves a carriage return after getline, so "abc\r" becomes
    // "abc" here.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const QString secret = QString::fromStdString(line);
    std::fill(line.begin(), line.end(), '\0');
    return secret;
}

bool readInput(const QString& path, QByteArray& data, QString& error)
{
    if (path == QLatin1String("-")) {
        data = readStdin();
        return true;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("Cannot read %1: %2").arg(path, f.errorString());
        return false;
    }
    data = f.readAll();
    return true;
}

} // namespace halvex::cli
