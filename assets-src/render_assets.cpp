// Renders the application's images from the drawings in this folder:
//
//   render_assets SOURCE_DIR ASSETS_DIR
//
// SOURCE_DIR/svg/*.svg are drawn to PNG under ASSETS_DIR/img at the sizes below, the
// mark becomes the tray icon (a multi-size ICO), badge.svg is copied as it is, and the
// 35 built-in avatars are drawn from the parameters in this file into
// ASSETS_DIR/avatars/memo_N.png. The output is deterministic.

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QtEndian>

#include <cstdio>

namespace {

// Turns SVG text into image files, stopping at the first step that fails. main passes the two
// folders to renderAll, which sends each drawing through render and savePng, packs several sizes
// of one drawing with saveIco, copies one file, and finally builds the avatars as SVG text in
// avatarSvg. Those avatars follow the same render and savePng path as the drawings read from disk.
// The avatar number alone selects the colours and features from the tables, so no random state is
// involved. This helper prints the reason and always returns false, so a failing step can report
// and return in one statement.
bool fail(const QString& what)
{
    std::fprintf(stderr, "render_assets: %s\n", qPrintable(what));
    return false;
}

// Returns a null image when the SVG does not parse; savePng turns that into an error naming the
// target. The drawing is stretched over the whole of `size`, so a size with other proportions than
// the drawing would distort it.
QImage render(const QByteArray& svg, QSize size)
{
    QSvgRenderer renderer(svg);
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and whatever the drawing leaves uncovered must come out
    // transparent.
    image.fill(Qt::transparent);
    if (!renderer.isValid())
        return {};
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    renderer.render(&p, QRectF(QPointF(0, 0), size));
    p.end();
    return image;
}

// A file that cannot be opened and an empty file both give an empty array, so callers only have to
// test isEmpty().
QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

bool savePng(const QImage& image, const QString& path)
{
    if (image.isNull())
        return fail(QStringLiteral("nothing drawn for ") + path);
    // Straight alpha and a fixed set of chunks keep the files byte-for-byte repeatable.
    QImage out = image.convertToFormat(QImage::Format_ARGB32);
    out.setText(QString(), QString());
    // For PNG, Qt reads the quality number as compression strength: a low value means smaller
    // files, with no loss of detail.
    if (!out.save(path, "PNG", 9))
        return fail(QStringLiteral("cannot write ") + path);
    return true;
}

// An ICO with one 32-bit DIB image (with its AND mask) per size, the form every reader
// of the format understands.
bool saveIco(const QList<QImage>& images, const QString& path)
{
    // The directory and the image data grow side by side, because each directory entry needs the
    // size and position of an image that follows all the entries.
    QByteArray header, data;
    auto put16 = [](QByteArray& b, quint16 v) {
        v = qToLittleEndian(v);
        b.append(reinterpret_cast<const char*>(&v), 2);
    };
    auto put32 = [](QByteArray& b, quint32 v) {
        v = qToLittleEndian(v);
        b.append(reinterpret_cast<const char*>(&v), 4);
    };
    put16(header, 0);
    put16(header, 1);
    put16(header, quint16(images.size()));
    // Image data starts after the 6-byte file header and one 16-byte entry per image: five images
    // give 6 + 16 * 5 = 86. A first image of 16x16 takes 40 + 1024 + 64 = 1128 bytes, so the
    // second starts at 1214.
    quint32 offset = 6 + 16 * quint32(images.size());
    for (const QImage& source : images) {
        const QImage img = source.convertToFormat(QImage::Format_ARGB32);
        const int w = img.width(), h = img.height();
        // Mask rows hold one bit per pixel and are padded to whole 4-byte units: widths 16, 24 and
        // 32 give 4 bytes, width 48 gives (79 / 32) * 4 = 8.
        const int maskStride = ((w + 31) / 32) * 4;
        QByteArray dib;
        // A 40-byte BITMAPINFOHEADER comes first; its fields must be written in exactly this
        // order.
        put32(dib, 40);
        put32(dib, quint32(w));
        put32(dib, quint32(h * 2)); // colour rows, then mask rows
        put16(dib, 1);
        put16(dib, 32);
        put32(dib, 0);
        put32(dib, quint32(w * h * 4 + maskStride * h));
        put32(dib, 0);
        put32(dib, 0);
        put32(dib, 0);
        put32(dib, 0);
        // A positive height in the header means the rows are stored bottom-up, so the last image
        // row is written first. The mask below follows the same order.
        for (int y = h - 1; y >= 0; --y) {
            const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
            for (int x = 0; x < w; ++x) {
                const QRgb c = line[x];
                dib.append(char(qBlue(c)));
                dib.append(char(qGreen(c)));
                dib.append(char(qRed(c)));
                dib.append(char(qAlpha(c)));
            }
        }
        for (int y = h - 1; y >= 0; --y) {
            QByteArray row(maskStride, '\0');
            const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
            for (int x = 0; x < w; ++x) {
                // A set mask bit marks a fully transparent pixel, with the leftmost pixel in the
                // highest bit: x = 10 sets 0x80 >> 2 = 0x20 in byte 1. Partly transparent pixels
                // keep a clear bit and rely on their alpha byte.
                if (qAlpha(line[x]) == 0)
                    row[x / 8] = char(row[x / 8] | char(0x80 >> (x % 8)));
            }
            dib.append(row);
        }
        // Width and height have one byte each in the entry, and the format uses 0 to mean 256.
        header.append(char(w >= 256 ? 0 : w));
        header.append(char(h >= 256 ? 0 : h));
        header.append('\0');
        header.append('\0');
        put16(header, 1);
        put16(header, 32);
        put32(header, quint32(dib.size()));
        put32(header, offset);
        // Must follow the entry just written, which needs the start of this image; the next one
        // begins where it ends.
        offset += quint32(dib.size());
        data.append(dib);
    }
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return fail(QStringLiteral("cannot write ") + path);
    f.write(header);
    f.write(data);
    return true;
}

// ---- built-in avatars ---------------------------------------------------------------
// Friendly flat portraits. Background and skin tone together are different for every
// avatar (7 backgrounds by 5 tones), and hair, shirt and the small details vary on top.

const char* kBackgrounds[] = {"#FDE68A", "#BFDBFE", "#C7D2FE", "#FBCFE8", "#A7F3D0", "#FED7AA", "#DDD6FE"};
// Shares its index with kSkinShadow, so a tone added, removed or moved here needs the same change
// there.
const char* kSkins[] = {"#F8D5B4", "#EDB98A", "#D39262", "#A86B43", "#6F4428"};
const char* kSkinShadow[] = {"#E9BC97", "#D9A070", "#BC7A4B", "#8E5632", "#583420"};
// The table lengths are written out as the divisors in avatarSvg (7 here, 8 for the shirts), so
// changing a length means changing the divisor too.
const char* kHair[] = {"#2B1B12", "#5B3A24", "#A45A2A", "#E2B35F", "#1E1E24", "#A3A8B3", "#7C3AED"};
const char* kShirts[] = {"#2563EB", "#0F766E", "#DB2777", "#F97316", "#4F46E5", "#334155", "#16A34A", "#B91C1C"};

// The part of the hair that lies behind the head, painted before the shoulders and face. Styles
// without such a part give an empty text, which adds nothing to the drawing.
QByteArray hairBack(int style, const char* hair)
{
    // The colour becomes a QByteArray so that + can join it to the string literals around it.
    const QByteArray c(hair);
    switch (style) {
    case 2: // long, falling to the shoulders
        return "<path d=\"M38 66 C36 32 108 32 106 66 L110 112 Q72 122 34 112 Z\" fill=\"" + c + "\"/>";
    case 3: // bun on top
        return "<circle cx=\"72\" cy=\"26\" r=\"13\" fill=\"" + c + "\"/>";
    case 4: { // curls around the head
        QByteArray out;
        // Each x pairs with the y at the same index: six curls form an arc over the head, and the
        // last two, at (38, 60) and (104, 60), sit beside it.
        const int xs[] = {42, 52, 64, 78, 90, 100, 38, 104};
        const int ys[] = {46, 36, 31, 31, 36, 46, 60, 60};
        for (int i = 0; i < 8; ++i)
            out += "<circle cx=\"" + QByteArray::number(xs[i]) + "\" cy=\"" + QByteArray::number(ys[i])
                + "\" r=\"11\" fill=\"" + c + "\"/>";
        return out;
    }
    default:
        return {};
    }
}

// The part of the hair painted last, over the head and any glasses. It covers styles 0 to 6, the
// full range avatarSvg computes; any other number gives an empty text.
QByteArray hairFront(int style, const char* hair)
{
    const QByteArray c(hair);
    switch (style) {
    case 0: // short crop
        return "<path d=\"M41 62 C40 34 104 34 103 62 C96 50 84 45 72 45 C60 45 48 50 41 62 Z\" fill=\"" + c + "\"/>";
    case 1: // side part with a sweep
        return "<path d=\"M40 64 C38 30 106 30 104 60 C92 46 76 44 62 48 C54 50 46 56 40 64 Z\" fill=\"" + c
            + "\"/><path d=\"M62 48 C70 40 86 38 98 46\" fill=\"none\" stroke=\"#FFFFFF\" stroke-opacity=\"0.18\""
              " stroke-width=\"3\" stroke-linecap=\"round\"/>";
    case 2: // long: fringe
        return "<path d=\"M40 66 C38 32 106 32 104 66 C98 52 86 46 72 46 C58 46 46 52 40 66 Z\" fill=\"" + c + "\"/>";
    case 3: // bun: smooth top
        return "<path d=\"M41 62 C41 36 103 36 103 62 C94 50 84 46 72 46 C60 46 50 50 41 62 Z\" fill=\"" + c + "\"/>";
    case 4: // curls: front line
        return "<path d=\"M42 60 C44 40 100 40 102 60 C94 52 84 50 72 50 C60 50 50 52 42 60 Z\" fill=\"" + c + "\"/>";
    case 5: // beanie
        // The hat takes the hair colour. Its brim is drawn twice, the second time in translucent
        // black, which darkens it against the crown.
        return "<path d=\"M38 60 C38 26 106 26 106 60 Z\" fill=\"" + c
            + "\"/><rect x=\"36\" y=\"54\" width=\"72\" height=\"11\" rx=\"5.5\" fill=\"" + c
            + "\"/><rect x=\"36\" y=\"54\" width=\"72\" height=\"11\" rx=\"5.5\" fill=\"#000000\" fill-opacity=\"0.15\"/>"
              "<circle cx=\"72\" cy=\"25\" r=\"6\" fill=\"" + c + "\"/>";
    case 6: // spiky top
        return "<path d=\"M42 60 L44 40 L52 46 L56 30 L64 42 L72 26 L80 42 L88 30 L92 46 L100 40 L102 60 C94 50 84 46 72 46"
               " C60 46 50 50 42 60 Z\" fill=\"" + c + "\"/>";
    default:
        return {};
    }
}

// Expects n from 1 upwards, since n - 1 indexes the tables. For n = 10, i is 9: background 2, tone
// 4, style (27 + 1) % 7 = 0, hair (18 + 1) % 7 = 5 and shirt 48 % 8 = 0, with glasses and a beard
// but no blush or grin.
QByteArray avatarSvg(int n)
{
    const int i = n - 1;
    const char* bg = kBackgrounds[i % 7];
    const int tone = i % 5;
    const char* skin = kSkins[tone];
    const char* shade = kSkinShadow[tone];
    // Adding i / 7 shifts the styles by one after each round of backgrounds; without it a
    // background would have the same style every time. The hair colour uses i / 5 likewise, so
    // each skin tone meets all seven colours.
    const int style = (i * 3 + i / 7) % 7;
    const char* hair = kHair[(i * 2 + i / 5) % 7];
    const char* shirt = kShirts[(i * 5 + 3) % 8];
    const bool glasses = i % 4 == 1;
    // A beard needs i % 3 == 0 and a grin i % 3 == 2, so the two never occur together.
    const bool beard = (style == 0 || style == 6) && i % 3 == 0;
    const bool blush = i % 2 == 0;
    const bool grin = i % 3 == 2;

    // SVG paints elements in the order they appear, so the order of the appends below decides what
    // covers what.
    QByteArray s = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"144\" height=\"144\" viewBox=\"0 0 144 144\">";
    s += "<rect width=\"144\" height=\"144\" fill=\"" + QByteArray(bg) + "\"/>";
    s += "<circle cx=\"118\" cy=\"22\" r=\"30\" fill=\"#FFFFFF\" fill-opacity=\"0.25\"/>";
    s += hairBack(style, hair);
    // Shoulders and neck.
    s += "<path d=\"M22 144 C24 114 44 102 72 102 C100 102 120 114 122 144 Z\" fill=\"" + QByteArray(shirt) + "\"/>";
    // The neck takes the shadow tone so that the head, painted over it later, stands out.
    s += "<path d=\"M60 92 H84 V106 C84 112 60 112 60 106 Z\" fill=\"" + QByteArray(shade) + "\"/>";
    s += "<path d=\"M58 104 Q72 116 86 104\" fill=\"none\" stroke=\"#FFFFFF\" stroke-opacity=\"0.35\" stroke-width=\"3\"/>";
    // Ears and head.
    s += "<ellipse cx=\"42\" cy=\"70\" rx=\"6\" ry=\"8\" fill=\"" + QByteArray(shade) + "\"/>";
    s += "<ellipse cx=\"102\" cy=\"70\" rx=\"6\" ry=\"8\" fill=\"" + QByteArray(shade) + "\"/>";
    s += "<ellipse cx=\"72\" cy=\"68\" rx=\"30\" ry=\"33\" fill=\"" + QByteArray(skin) + "\"/>";
    if (beard)
        s += "<path d=\"M44 74 C46 98 60 102 72 102 C84 102 98 98 100 74 C96 84 88 88 72 88 C56 88 48 84 44 74 Z\" fill=\""
            + QByteArray(hair) + "\"/>";
    // Face.
    s += "<ellipse cx=\"61\" cy=\"70\" rx=\"3.4\" ry=\"4.2\" fill=\"#1F2937\"/>";
    s += "<ellipse cx=\"83\" cy=\"70\" rx=\"3.4\" ry=\"4.2\" fill=\"#1F2937\"/>";
    s += "<circle cx=\"62.2\" cy=\"68.6\" r=\"1.1\" fill=\"#FFFFFF\"/><circle cx=\"84.2\" cy=\"68.6\" r=\"1.1\" fill=\"#FFFFFF\"/>";
    s += "<path d=\"M55 61 Q61 57.5 67 60.5 M77 60.5 Q83 57.5 89 61\" fill=\"none\" stroke=\"" + QByteArray(hair)
        + "\" stroke-width=\"2.6\" stroke-linecap=\"round\"/>";
    if (blush)
        s += "<ellipse cx=\"54\" cy=\"80\" rx=\"5\" ry=\"3\" fill=\"#F43F5E\" fill-opacity=\"0.22\"/>"
             "<ellipse cx=\"90\" cy=\"80\" rx=\"5\" ry=\"3\" fill=\"#F43F5E\" fill-opacity=\"0.22\"/>";
    s += "<path d=\"M72 72 Q69 79 72.5 80\" fill=\"none\" stroke=\"" + QByteArray(shade)
        + "\" stroke-width=\"2.2\" stroke-linecap=\"round\"/>";
    if (grin)
        s += "<path d=\"M63 85 Q72 94 81 85 Z\" fill=\"#7F1D1D\"/><path d=\"M65 85.5 H79\" stroke=\"#FFFFFF\" stroke-width=\"2\"/>";
    else
        s += "<path d=\"M64 86 Q72 92 80 86\" fill=\"none\" stroke=\"#7F1D1D\" stroke-width=\"2.6\" stroke-linecap=\"round\"/>";
    // The lenses are centred on the eyes with radius 8.5, and the bridge spans the gap between
    // them, from 61 + 8.5 = 69.5 to 83 - 8.5 = 74.5. Moving an eye means moving these too.
    if (glasses)
        s += "<g fill=\"#FFFFFF\" fill-opacity=\"0.15\" stroke=\"#111827\" stroke-width=\"2.4\">"
             "<circle cx=\"61\" cy=\"70\" r=\"8.5\"/><circle cx=\"83\" cy=\"70\" r=\"8.5\"/></g>"
             "<path d=\"M69.5 69 Q72 67 74.5 69\" fill=\"none\" stroke=\"#111827\" stroke-width=\"2.4\"/>";
    s += hairFront(style, hair);
    s += "</svg>";
    return s;
}

// Returns false at the first failure, leaving the files written so far in place. Each failure is
// reported where it happens, so nothing is printed twice.
bool renderAll(const QString& sourceDir, const QString& assetsDir)
{
    const QDir src(sourceDir), out(assetsDir);
    if (!out.mkpath(QStringLiteral("img")) || !out.mkpath(QStringLiteral("avatars")))
        return fail(QStringLiteral("cannot create the output folders under ") + assetsDir);

    // `source` is relative to the source folder and `target` to the assets folder.
    struct Job {
        QString source;
        QString target;
        QSize size;
    };
    const Job jobs[] = {
        {QStringLiteral("svg/halvex_mark.svg"), QStringLiteral("img/halvex_mark.png"), {64, 64}},
        {QStringLiteral("svg/logo_glass.svg"), QStringLiteral("img/logo_glass.png"), {504, 144}},
        {QStringLiteral("svg/google_g.svg"), QStringLiteral("img/google_g.png"), {64, 64}},
        {QStringLiteral("svg/green_tick.svg"), QStringLiteral("img/green_tick.png"), {64, 64}},
        {QStringLiteral("svg/tokens/WD.svg"), QStringLiteral("img/WD.png"), {128, 128}},
        {QStringLiteral("svg/tokens/HYP2003.svg"), QStringLiteral("img/HYP2003.png"), {128, 128}},
        {QStringLiteral("svg/tokens/MToken.svg"), QStringLiteral("img/MToken.png"), {128, 128}},
        {QStringLiteral("svg/tokens/Precision.svg"), QStringLiteral("img/Precision.png"), {128, 128}},
    };
    for (const Job& job : jobs) {
        const QByteArray svg = readFile(src.filePath(job.source));
        if (svg.isEmpty())
            return fail(QStringLiteral("cannot read ") + src.filePath(job.source));
        if (!savePng(render(svg, job.size), out.filePath(job.target)))
            return false;
    }

    const QByteArray mark = readFile(src.filePath(QStringLiteral("svg/halvex_mark.svg")));
    QList<QImage> iconSizes;
    // Each size is drawn afresh from the vector source instead of being scaled down from a larger
    // image, which keeps small icons sharp.
    for (int size : {16, 24, 32, 48, 64})
        iconSizes << render(mark, QSize(size, size));
    if (!saveIco(iconSizes, out.filePath(QStringLiteral("img/tray_icon.ico"))))
        return false;

    const QString badgeTarget = out.filePath(QStringLiteral("img/badge.svg"));
    // QFile::copy refuses to overwrite an existing file, so a second run would fail without this
    // removal.
    QFile::remove(badgeTarget);
    if (!QFile::copy(src.filePath(QStringLiteral("svg/badge.svg")), badgeTarget))
        return fail(QStringLiteral("cannot copy badge.svg"));

    for (int n = 1; n <= 35; ++n) {
        if (!savePng(render(avatarSvg(n), QSize(144, 144)), out.filePath(QStringLiteral("avatars/memo_%1.png").arg(n))))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    // Text in the drawings needs the font database of a GUI application; no window opens.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt chooses its platform while this object is constructed, so the variable has to be set
    // beforehand. The constructor also takes Qt's own options out of argc, which is why the
    // arguments are counted afterwards.
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: render_assets SOURCE_DIR ASSETS_DIR\n");
        return 2;
    }
    // Exit code 0 means everything was written, 1 that a step failed, and 2 above that the
    // arguments were wrong.
    return renderAll(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2])) ? 0 : 1;
}
