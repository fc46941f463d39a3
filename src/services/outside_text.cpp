#include "services/outside_text.h"

namespace halvex {

QString cleanOutsideText(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Surrogate pairs are kept whole; their category is that of the whole code point.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            const char32_t code = QChar::surrogateToUcs4(c, text.at(i + 1));
            if (QChar::category(code) != QChar::Other_Format) {
                out += c;
                out += text.at(i + 1);
            }
            ++i;
            continue;
        }
        switch (c.category()) {
        case QChar::Other_Control:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            out += QLatin1Char(' ');
            break;
        case QChar::Other_Format:     // bidirectional controls, zero-width characters
        case QChar::Other_Surrogate:  // a lone half of a pair
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace halvex
