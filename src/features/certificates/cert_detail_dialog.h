#pragma once

#include "services/cert_reader.h"
#include "services/token/signer_cert.h"
#include "widgets/modal_layer.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace halvex {

// What the caller knows of a certificate besides its DER: the registered certificate's
// id (0 for a certificate on the token) and the fields shown when the DER is missing or
// cannot be read.
struct CertDetailInputs {
    qint64 certId = 0;
    std::optional<QString> fallbackSubject;
    std::optional<QString> fallbackIssuer;
    std::optional<QDateTime> fallbackNotAfter;
};

// The certificate detail dialog: a hero card (name, issuer, validity pill), the slots of
// a registered certificate (host link codes, usage), then the certificate's sections, or
// the few fallback fields when it cannot be read.
class _CertDetailDialog : public ModalLayer {
    Q_OBJECT
public:
    _CertDetailDialog(QWidget* context, const QString& title, const QByteArray& der, const QString& serial,
                      const QString& thumbprint, const CertDetailInputs& inputs);

    bool parsed() const { return _details.has_value(); }
    const std::optional<CertDetails>& details() const { return _details; }
    // The slots for the host link-code section and the usage section (registered
    // certificates only; null otherwise).
    QWidget* linkSlot() const { return _linkSlot; }
    QWidget* usageSlot() const { return _usageSlot; }

private:
    QWidget* _hero(const QString& title, const QString& issuerName, const std::optional<QDateTime>& end);
    void _sections(QVBoxLayout* into, const CertDetails& d, const QString& serial, const QString& thumbprint);
    void _fallbackSections(QVBoxLayout* into, const QString& serial, const QString& thumbprint,
                           const CertDetailInputs& inputs);

    std::optional<CertDetails> _details;
    QWidget* _linkSlot = nullptr;
    QWidget* _usageSlot = nullptr;
};

// The first non-empty common name among the name's pairs; else the "CN=" of the fallback
// text, trimmed; else "".
QString _cnOf(const std::optional<CertDetails::Name>& name, const std::optional<QString>& fallback);

// Opens the dialog and gives it (it deletes itself when closed).
_CertDetailDialog* _detailDialog(QWidget* context, const QString& title, const QByteArray& der,
                                 const QString& serial, const QString& thumbprint,
                                 const CertDetailInputs& inputs = {});
// The dialog for a certificate on the token.
_CertDetailDialog* showCertDetail(QWidget* context, const SignerCert& cert);

} // namespace halvex
