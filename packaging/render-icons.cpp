// vorlen-render-icons SVG OUTDIR SIZE...: renders the application's SVG icon into the PNG sizes of
// the hicolor theme, OUTDIR/<size>x<size>/apps/<name of SVG>.png.
// vorlen-render-icons --png SVG OUT SIZE: renders one PNG file (the folder icons).
// A build-time tool: it runs on the offscreen platform, so it needs no display.

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

namespace {

bool render(QSvgRenderer& renderer, int size, const QString& file) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    renderer.render(&painter, QRectF(0, 0, size, size));
    painter.end();
    if (!QDir().mkpath(QFileInfo(file).absolutePath()) || !image.save(file, "PNG")) {
        std::fprintf(stderr, "vorlen-render-icons: cannot write %s\n", qPrintable(file));
        return false;
    }
    return true;
}

int sizeOf(const QString& text) {
    bool ok = false;
    const int size = text.toInt(&ok);
    if (!ok || size < 8 || size > 1024) {
        std::fprintf(stderr, "vorlen-render-icons: not an icon size: %s\n", qPrintable(text));
        return 0;
    }
    return size;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    const bool single = args.size() > 1 && args[1] == QLatin1String("--png");
    if (single) {
        args.removeAt(1);
    }
    if (args.size() < 4 || (single && args.size() != 4)) {
        std::fprintf(stderr, "usage: vorlen-render-icons SVG OUTDIR SIZE...\n"
                             "       vorlen-render-icons --png SVG OUT SIZE\n");
        return 2;
    }
    QSvgRenderer renderer(args.at(1));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "vorlen-render-icons: cannot read the icon %s\n", qPrintable(args.at(1)));
        return 1;
    }
    if (single) {
        const int size = sizeOf(args.at(3));
        return size == 0 ? 2 : render(renderer, size, args.at(2)) ? 0 : 1;
    }
    const QString name = QFileInfo(args.at(1)).completeBaseName();
    for (const QString& sizeText : args.mid(3)) {
        const int size = sizeOf(sizeText);
        if (size == 0) {
            return 2;
        }
        if (!render(renderer, size,
                    QStringLiteral("%1/%2x%2/apps/%3.png").arg(args.at(2)).arg(size).arg(name))) {
            return 1;
        }
    }
    return 0;
}
