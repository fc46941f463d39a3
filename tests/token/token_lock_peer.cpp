// A second process for the token lock tests: makes one LocalSigner listing for the
// module given as its argument (with the environment it inherits: ProgramData and
// HALVEX_LOCALSIGN), prints "ok" or the failure, and exits.

#include "services/token/local_signer.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QString module = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const auto r = QCoro::waitFor(halvex::LocalSigner::instance().listCerts(module));
    std::printf("%s\n", r ? "ok" : qPrintable(r.error().toString()));
    return r ? 0 : 1;
}
