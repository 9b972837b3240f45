// Draws assets/AppIcon.png: a waveform whose middle bars, the kept excerpt, stand out in amber
// on a dark tile. Bold shapes only, so it still reads at 32x32.
//   cmake --build build --target make_icon && build/bin/make_icon assets/AppIcon.png

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: make_icon OUTPUT.png\n", stderr);
        return 2;
    }
    QGuiApplication app(argc, argv);
    constexpr int SIZE = 512;
    QImage image(SIZE, SIZE, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // Tile: rounded square, deep blue to teal.
    const QRectF tile(16, 16, SIZE - 32, SIZE - 32);
    QLinearGradient bg(tile.topLeft(), tile.bottomRight());
    bg.setColorAt(0.0, QColor(0x1b, 0x26, 0x4f));
    bg.setColorAt(1.0, QColor(0x0f, 0x5e, 0x6b));
    QPainterPath tile_path;
    tile_path.addRoundedRect(tile, 96, 96);
    p.fillPath(tile_path, bg);

    // The kept excerpt: a lighter band behind the highlighted bars.
    constexpr int BARS = 7;
    constexpr double BAR_W = 36.0;
    constexpr double GAP = 20.0;
    const double total = BARS * BAR_W + (BARS - 1) * GAP;
    const double x0 = (SIZE - total) / 2.0;
    const double mid = SIZE / 2.0;
    const double heights[BARS] = {120, 220, 300, 370, 260, 180, 110};
    const int first_kept = 2, last_kept = 4;
    const QRectF band(x0 + first_kept * (BAR_W + GAP) - GAP / 2 - 6, 56,
                      (last_kept - first_kept + 1) * (BAR_W + GAP) + 12, SIZE - 112);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 38));
    p.drawRoundedRect(band, 28, 28);

    for (int i = 0; i < BARS; ++i) {
        const bool kept = i >= first_kept && i <= last_kept;
        p.setBrush(kept ? QColor(0xff, 0xb3, 0x2e) : QColor(0xe8, 0xf1, 0xf4));
        const double h = heights[i];
        p.drawRoundedRect(QRectF(x0 + i * (BAR_W + GAP), mid - h / 2, BAR_W, h), BAR_W / 2,
                          BAR_W / 2);
    }
    p.end();

    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "make_icon: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
