// Screenshots of every certificate view in the home shell at two window sizes, for
// looking at them (not a test): the certificates tab's guide, the token chip and its
// details, the registration dialog's stages, the tab's list and pages, and the detail
// dialog.
//
//   ninja -C build shots_certificate_views
//   dbus-run-session --config-file=tests/fixtures/session-bus.conf -- scripts/with-test-session \
//     env QT_QPA_PLATFORM=offscreen HALVEX_ASSETS=$PWD/assets \
//     build/tests/certificate_views/bench/shots_certificate_views OUTPUT_DIR

#include "cert_views_rig.h"

#include "features/certificates/cert_detail_dialog.h"
#include "features/certificates/certificates_tab.h"
#include "features/certificates/register_dialog.h"
#include "features/certificates/token_views.h"
#include "features/shell/home_shell.h"
#include "features/shell/shell_hooks.h"
#include "services/cert_registry.h"
#include "services/sign_request_service.h"
#include "services/token/token_service.h"
#include "services/user_ws_client.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

using namespace halvex;

// Takes a single HomeShell through the views twice, once for each window size. What is registered
// in the first round stays registered, so the second round starts from a different state and may
// skip some pictures.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Without an argument the pictures go to "shots" under the current folder. An existing folder
    // is reused, and pictures of the same name are overwritten.
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("shots");
    QDir().mkpath(out);
    halvex::test::CertViewsRig rig;
    if (const QString error = rig.setUp(); !error.isEmpty()) {
        fprintf(stderr, "set-up failed: %s\n", qPrintable(error));
        return 1;
    }
    auto& tokens = TokenService::instance();
    auto& registry = CertRegistry::instance();
    // The token is read before the shell exists, so its first views already have certificates to
    // show.
    QCoro::waitFor(tokens.refresh());

    installFeatureHooks();
    // Cleared after the hooks are installed, so that installing them cannot put it back.
    ShellHooks::instance().showGuide = nullptr; // the first-run guide is not what is looked at here
    auto shell = std::make_unique<HomeShell>();
    const auto wait = [](int ms) { QTest::qWait(ms); };
    // Waits until neither the registry nor the token service is busy, then 400 ms more for the
    // views to catch up. The result of the wait is ignored: after 60 s the picture is taken as
    // things stand.
    const auto settle = [&] {
        QTest::qWaitFor([&] { return !registry.loading() && !tokens.checking(); }, 60000);
        wait(400);
    };
    // Grabs the whole window and not only the shell, after handling pending events so that late
    // changes are in the picture.
    const auto shot = [&](const QString& name) {
        QCoreApplication::processEvents();
        shell->window()->grab().save(out + QLatin1Char('/') + name + QStringLiteral(".png"));
    };
    // Null when no layer is open, so callers either check it or have just opened one.
    const auto top = [&]() -> ModalLayer* { return ModalLayer::topIn(shell.get()); };

    for (const QSize size : {QSize(1280, 800), QSize(900, 640)}) {
        const QString tag = QStringLiteral("%1x%2-").arg(size.width()).arg(size.height());
        shell->resize(size);
        shell->show();
        QTest::qWaitForWindowExposed(shell.get());
        openTab(QStringLiteral("certificates"));
        settle();
        shot(tag + QStringLiteral("01-certificates-tab"));

        // The token chip's details.
        auto* chip = shell->findChild<_TokenChip*>();
        QTest::mouseClick(chip, Qt::LeftButton);
        settle();
        shot(tag + QStringLiteral("02-token-details"));

        // Registration from the details, when something can still be registered.
        if (auto* button = top()->findChild<QPushButton*>(QStringLiteral("registerThisCert"))) {
            QTest::mouseClick(button, Qt::LeftButton);
            wait(300);
            // The cast relies on the click having put the registration dialog on top within the
            // 300 ms.
            auto* dialog = static_cast<_RegisterDialog*>(top());
            QTest::keyClicks(dialog->pinField(), QString::fromLatin1(halvex::test::CertViewsRig::kPin));
            shot(tag + QStringLiteral("03-register-input"));
            dialog->submit();
            // Long enough for the working stage to appear, short enough to catch it before the
            // dialog reaches its end; only after this picture is the end waited for.
            wait(250);
            shot(tag + QStringLiteral("04-register-working"));
            QTest::qWaitFor([&] { return dialog->stage() != _RegisterDialog::_Stage::working; }, 60000);
            wait(700);
            // The file name tells how the registration ended, so a failure shows in the folder
            // without opening the picture.
            shot(tag + QStringLiteral("05-register-") + (dialog->stage() == _RegisterDialog::_Stage::success
                                                            ? QStringLiteral("success")
                                                            : QStringLiteral("failure")));
            dialog->done();
            settle();
            shot(tag + QStringLiteral("06-token-details-after"));
        }
        // The details are still open underneath after the registration dialog is gone, and have to
        // be closed before the list can be seen.
        if (ModalLayer* details = top())
            details->closeLayer();
        settle();
        shot(tag + QStringLiteral("07-certificates-list"));

        // The detail dialog of the first registered certificate.
        const auto registered = registry.registered();
        // Nothing is listed if no registration has succeeded so far; pictures 08 and 09 are then
        // skipped.
        if (!registered.isEmpty()) {
            showRegisteredCertDetail(shell.get(), registered.first());
            wait(400);
            shot(tag + QStringLiteral("08-cert-detail-top"));
            // The dialog is taller than it can show at once, so a second picture is taken from the
            // lower end.
            if (auto* scroll = top()->findChild<QScrollArea*>())
                scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            wait(200);
            shot(tag + QStringLiteral("09-cert-detail-bottom"));
            top()->closeLayer();
        }
        // A wrong PIN on the other token certificate (second round only has one left).
        for (const SignerCert& c : tokens.certs()) {
            if (registry.isRegistered(c) || !registry.isRegisterable(c))
                continue;
            auto* dialog = showRegisterFlow(shell.get(), c);
            wait(200);
            QTest::keyClicks(dialog->pinField(), QStringLiteral("0000"));
            dialog->submit();
            QTest::qWaitFor([&] { return dialog->stage() != _RegisterDialog::_Stage::working; }, 60000);
            wait(700);
            shot(tag + QStringLiteral("10-register-failure"));
            dialog->closeLayer();
            break;
        }
        settle();
    }

    // Many certificates: the pages.
    for (int i = 0; i < 12; ++i) {
        halvex::test::CertOptions options;
        options.cn = QStringLiteral("branch office signer %1").arg(i + 1);
        options.serialHex = QByteArray::number(0x2000 + i, 16);
        // Spreads the statuses: the first certificate ended 5 days ago, the second has 4 days left
        // and the last 94.
        options.notAfterDays = i * 9 - 5;
        rig.registerAtBackEnd(halvex::test::issue(options));
    }
    // These certificates went straight to the back end, so the registry does not know them until
    // it loads its list again.
    rig.refreshRegistry();
    for (const QSize size : {QSize(1280, 800), QSize(900, 640)}) {
        shell->resize(size);
        settle();
        shot(QStringLiteral("%1x%2-11-certificates-pages").arg(size.width()).arg(size.height()));
    }
    // The shell goes first and the channel is stopped after it, both while the rig's back end is
    // still running.
    shell->dispose();
    QCoro::waitFor(SignRequestService::instance().stop());
    return 0;
}
