#pragma once

#include <QString>
#include <QStringList>
#include <QTextStream>

#include <functional>

namespace halvex::cli {

// One subcommand: "halvex-cli <group> <name> ...".
struct Command {
    QString group;
    QString name;
    QString summary;
    // Runs the command with the arguments after "<group> <name>"; returns the exit
    // code. A QCoreApplication exists; asynchronous work may use QCoro::waitFor.
    std::function<int(const QStringList& args)> run;
};

// Adds a command to the table the dispatcher reads; used through HALVEX_CLI_COMMAND.
bool registerCommand(Command command);
const QList<Command>& commands();

QTextStream& out();
QTextStream& err();

// Reads all of standard input (for keys, PINs and documents, which never go on the
// command line, where the process list would show them).
QByteArray readStdin();
// Reads a secret from the terminal without echo, or one line of standard input when
// it is not a terminal. The prompt goes to standard error.
QString readSecret(const QString& prompt);
// Reads a whole file, or standard input for "-". Returns false with a message on failure.
bool readInput(const QString& path, QByteArray& data, QString& error);

} // namespace halvex::cli

#define HALVEX_CLI_CONCAT2(a, b) a##b
#define HALVEX_CLI_CONCAT(a, b) HALVEX_CLI_CONCAT2(a, b)
// Registers a command at start-up: HALVEX_CLI_COMMAND({"envelope", "seal", "…", run});
#define HALVEX_CLI_COMMAND(...) \
    static const bool HALVEX_CLI_CONCAT(halvexCliRegistered_, __LINE__) = ::halvex::cli::registerCommand(__VA_ARGS__)
