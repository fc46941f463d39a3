// halvex-cli: "halvex-cli <group> <command> [arguments]"; "--help" after any command
// explains it.

#include "cli.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <algorithm>
#include <cstring>
#include <memory>

using namespace halvex::cli;

namespace {
void usage()
{
    QList<Command> sorted = commands();
    std::sort(sorted.begin(), sorted.end(), [](const Command& a, const Command& b) {
        return a.group != b.group ? a.group < b.group : a.name < b.name;
    });
    out() << "Usage: halvex-cli <group> <command> [arguments]\n"
             "Diagnostics for Halvex User. Secrets (keys, PINs) are read from files or standard\n"
             "input, never from the command line.\n\nCommands:\n";
    for (const Command& c : sorted)
        out() << "  " << QStringLiteral("%1 %2").arg(c.group, c.name).leftJustified(24) << c.summary << '\n';
    out() << "\nRun \"halvex-cli <group> <command> --help\" for a command's arguments.\n" << Qt::flush;
}
} // namespace

int main(int argc, char* argv[])
{
    // Writing a PDF lays text out with the system's fonts, which takes a GUI application
    // (without a display: the offscreen platform).
    const bool drawsText = argc >= 3 && std::strcmp(argv[1], "activity") == 0;
    if (drawsText && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    std::unique_ptr<QCoreApplication> app;
    if (drawsText)
        app = std::make_unique<QGuiApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("halvex-cli"));
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty() || args.first() == QLatin1String("--help") || args.first() == QLatin1String("-h")) {
        usage();
        return args.isEmpty() ? 2 : 0;
    }
    for (const Command& c : commands()) {
        if (args.size() >= 2 && c.group == args.at(0) && c.name == args.at(1))
            return c.run(args.mid(2));
    }
    err() << "halvex-cli: unknown command \"" << args.mid(0, 2).join(QLatin1Char(' ')) << "\"\n\n" << Qt::flush;
    usage();
    return 2;
}
