#pragma once

#include <QString>
#include <QValidator>

#include <optional>

namespace halvex {

// The phone number input's rules: the check of a typed number and the filters applied
// to every edit of the field.
class PhoneField {
public:
    // A message for an unacceptable number, or none (an empty number is acceptable).
    static std::optional<QString> error(const QString& text);

    struct Edit {
        QString text;
        int cursor = 0;
    };
    static constexpr int kMaxLength = 16;

    // The three filters in order, as a pure function of the edited text and cursor:
    // keep only digits and "+", keep a "+" only at the start (the cursor keeps its
    // place between the same neighbouring characters), and allow at most 16 characters.
    static Edit format(const QString& text, int cursor);

    // The filters as an input validator for a text field; the caller owns it.
    static QValidator* formatters(QObject* parent = nullptr);
};

// Applies PhoneField::format to every edit of the field it is set on.
class PhoneFieldValidator : public QValidator {
    Q_OBJECT
public:
    using QValidator::QValidator;
    State validate(QString& input, int& pos) const override;
};

} // namespace halvex
