// halvex-cli: "halvex-cli <group> <command> [arguments]"; "--help" after a group lists
// its commands, after a command explains it.

#include "cli.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace halvex::cli;

namespace {

bool isHelp(const QString& arg)
{
    return arg == QLatin1String("--help") || arg == QLatin1String("-h");
}

QList<Command> sortedCommands(const QString& group = {})
{
    QList<Command> sorted;
    for (const Command& c : commands()) {
        if (group.isEmpty() || c.group == group)
            sorted << c;
    }
    std::sort(sorted.begin(), sorted.end(), [](const Command& a, const Command& b) {
        return a.group != b.group ? a.group < b.group : a.name < b.name;
    });
    return sorted;
}

void listCommands(const QList<Command>& list)
{
    for (const Command& c : list)
        out() << "  " << QStringLiteral("%1 %2").arg(c.group, c.name).leftJustified(24) << c.summary << '\n';
}

void usage()
{
    out() << "Usage: halvex-cli <group> <command> [arguments]\n"
             "Diagnostics for Halvex User. Secrets (keys, PINs) are read from files or standard\n"
             "input, never from the command line.\n\nCommands:\n";
    listCommands(sortedCommands());
    out() << "\nRun \"halvex-cli <group> <command> --help\" for a command's arguments.\n" << Qt::flush;
}

void groupUsage(const QString& group)
{
    out() << "Usage: halvex-cli " << group << " <command> [arguments]\n\nCommands:\n";
    listCommands(sortedCommands(group));
    out() << "\nRun \"halvex-cli " << group << " <command> --help\" for a command's arguments.\n" << Qt::flush;
}

} // namespace

int main(int argc, char* argv[])
{
    // A command's help names the whole command in its usage line ("halvex-cli envelope
    // seal [options]"): the option parser takes the program's name from the first
    // argument, so the command's own name stands in for the executable's path there.
    std::string commandName;
    std::vector<char*> arguments(argv, argv + argc);
    if (argc >= 3) {
        for (const Command& c : commands()) {
            if (c.group == QLatin1String(argv[1]) && c.name == QLatin1String(argv[2])) {
                commandName = "halvex-cli " + c.group.toStdString() + ' ' + c.name.toStdString();
                arguments[0] = commandName.data();
                break;
            }
        }
    }
    int count = argc;
    // Writing a PDF lays text out with the system's fonts, which takes a GUI application
    // (without a display: the offscreen platform).
    const bool drawsText = argc >= 3 && std::strcmp(argv[1], "activity") == 0;
    if (drawsText && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    std::unique_ptr<QCoreApplication> app;
    if (drawsText)
        app = std::make_unique<QGuiApplication>(count, arguments.data());
    else
        app = std::make_unique<QCoreApplication>(count, arguments.data());
    QCoreApplication::setApplicationName(QStringLiteral("halvex-cli"));
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty() || isHelp(args.first())) {
        usage();
        return args.isEmpty() ? 2 : 0;
    }
    for (const Command& c : commands()) {
        if (args.size() >= 2 && c.group == args.at(0) && c.name == args.at(1))
            return c.run(args.mid(2));
    }
    // A group alone, or with --help: its commands.
    const bool knownGroup = std::any_of(commands().begin(), commands().end(),
                                        [&](const Command& c) { return c.group == args.first(); });
    if (knownGroup && (args.size() == 1 || isHelp(args.at(1)))) {
        groupUsage(args.first());
        return args.size() == 1 ? 2 : 0;
    }
    err() << "halvex-cli: unknown command \"" << args.mid(0, 2).join(QLatin1Char(' ')) << "\"\n\n" << Qt::flush;
    if (knownGroup)
        groupUsage(args.first());
    else
        usage();
    return 2;
}
