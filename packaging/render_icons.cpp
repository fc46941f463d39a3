// Draws the application icon for the icon theme from the mark's drawing:
//
//   halvex-render-icons MARK_SVG OUT_DIR SIZE...
//
// writes OUT_DIR/<n>x<n>/apps/halvex-user.png for each size n. Runs at build time, so
// the installed icons always match the drawing the tray icon is made from.

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char* argv[])
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s MARK_SVG OUT_DIR SIZE...\n", argv[0]);
        return 2;
    }
    QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "halvex-render-icons: cannot read %s\n", argv[1]);
        return 1;
    }
    const QDir out(QString::fromLocal8Bit(argv[2]));
    for (int i = 3; i < argc; ++i) {
        bool ok = false;
        const int size = QByteArray(argv[i]).toInt(&ok);
        if (!ok || size < 8 || size > 1024) {
            std::fprintf(stderr, "halvex-render-icons: not a size: %s\n", argv[i]);
            return 2;
        }
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        renderer.render(&painter, QRectF(0, 0, size, size));
        painter.end();

        const QString folder = QStringLiteral("%1x%1/apps").arg(size);
        if (!out.mkpath(folder)) {
            std::fprintf(stderr, "halvex-render-icons: cannot create %s\n", qPrintable(out.filePath(folder)));
            return 1;
        }
        const QString path = out.filePath(folder + QStringLiteral("/halvex-user.png"));
        // Straight alpha and no text chunks: the same drawing gives the same bytes.
        QImage png = image.convertToFormat(QImage::Format_ARGB32);
        png.setText(QString(), QString());
        if (!png.save(path, "PNG", 9)) {
            std::fprintf(stderr, "halvex-render-icons: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
