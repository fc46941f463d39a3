#pragma once

#include "services/sign_history_service.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QWidget>

class QVBoxLayout;

namespace halvex {

// How one certificate has been used, from the signing history: the totals, the websites
// it signed for most often and its latest signings. Sits in the certificate detail
// dialog; "View all in Activity" hands the certificate over to the activity tab.
class CertUsageSection : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTopWebsites = 6;
    static constexpr int kRecent = 4;

    explicit CertUsageSection(const QString& cert, QWidget* parent = nullptr);
    ~CertUsageSection() override;

    QString cert() const { return _cert; }

    // The name key: the "CN=" part when there is one, trimmed, in lower case.
    static QString norm(const QString& name);
    // The records of `cert` among `records`, in their order.
    static QList<SignRecord> recordsOf(const QList<SignRecord>& records, const QString& cert);
    // The websites signed for, most often first (ties keep their first appearance), each
    // without scheme, path and a leading "www.", in lower case.
    static QList<QPair<QString, int>> topWebsites(const QList<SignRecord>& records, int limit = kTopWebsites);

    // Hands the certificate to the activity tab and closes the dialog holding the section.
    void viewAllInActivity();

private:
    void _rebuild();

    QString _cert;
    QVBoxLayout* _cardLayout = nullptr;
    QWidget* _content = nullptr;
};

} // namespace halvex
