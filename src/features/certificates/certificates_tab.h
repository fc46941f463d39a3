#pragma once

#include "services/token/signer_cert.h"
#include "widgets/modal_layer.h"

#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace halvex {

struct RegisteredCert;
class _CertDetailDialog;

// The certificates tab: the registered certificates five to a page with their status,
// the "Register" button while the token holds a registerable certificate, and a
// three-step guide while nothing is registered.
class CertificatesTab : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPageSize = 5;

    explicit CertificatesTab(QWidget* parent = nullptr);

    int page() const { return _page; }
    void setPage(int page);
    // What the body shows: "loading", "list" or "empty".
    QString bodyKind() const { return _bodyKind; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void _rebuild();
    QWidget* _list(QWidget* parent);
    QWidget* _card(const RegisteredCert& cert, QWidget* parent);
    QWidget* _emptyState(QWidget* parent);
    void _openSheet();

    int _page = 0;
    bool _refreshAsked = false;
    QString _bodyKind;
    QLabel* _count = nullptr;
    QPushButton* _register = nullptr;
    QWidget* _body = nullptr;
    QVBoxLayout* _column = nullptr;
};

// The sheet that lists the token's registerable certificates as they were when it
// opened; choosing one closes it and opens the registration dialog.
class _RegisterSheet : public ModalLayer {
    Q_OBJECT
public:
    _RegisterSheet(QWidget* context, QList<SignerCert> certs);

Q_SIGNALS:
    void chosen(const halvex::SignerCert& cert);
};

// The detail dialog for a registered certificate; its DER from the back end, or from the
// token when the back end has none.
_CertDetailDialog* showRegisteredCertDetail(QWidget* context, const RegisteredCert& cert);

} // namespace halvex
