// Draws Kodrell's program icon, a ring-bound notebook page with lines of
// indented code, at 32 x 32 and 16 x 16 in the 16 standard colours.
//
// Build and run once from the source tree (needs only Qt Gui):
//   g++ -std=c++17 -fPIC scripts/make_icon.cpp $(pkg-config --cflags --libs Qt6Gui) -o make_icon
//   QT_QPA_PLATFORM=offscreen ./make_icon ui/icons
#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdio>

namespace {

const QRgb kBlack = qRgb(0, 0, 0), kNavy = qRgb(0, 0, 128), kTeal = qRgb(0, 128, 128),
           kMaroon = qRgb(128, 0, 0), kSilver = qRgb(192, 192, 192), kGray = qRgb(128, 128, 128),
           kRed = qRgb(255, 0, 0), kBlue = qRgb(0, 0, 255), kWhite = qRgb(255, 255, 255),
           kGreen = qRgb(0, 128, 0), kYellow = qRgb(255, 255, 0);

QVector<QRgb> sixteenColours()
{
    return {qRgba(0, 0, 0, 0), kBlack, kMaroon, kGreen, qRgb(128, 128, 0), kNavy, qRgb(128, 0, 128),
            kTeal, kSilver, kGray, kRed, qRgb(0, 255, 0), kYellow, kBlue, qRgb(255, 0, 255),
            qRgb(0, 255, 255), kWhite};
}

struct Line { int x, y, w; QRgb colour; };

// size: 32 or 16. Every coordinate is given for the 32-pixel picture and
// halved for the small one, so both show the same drawing.
QImage draw(int size)
{
    const int s = 32 / size; // 1 or 2
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    auto box = [&](int x, int y, int w, int h, QRgb c) {
        p.fillRect(x / s, y / s, qMax(1, w / s), qMax(1, h / s), QColor(c));
    };

    box(8, 2, 22, 28, kBlack);    // page outline
    box(10, 4, 18, 24, kWhite);   // page
    box(4, 2, 6, 28, kNavy);      // cover spine
    for (int y = 5; y < 28; y += 6) {
        box(2, y, 8, 2, kSilver); // rings
        box(2, y + 2, 8, 2, kGray);  // ring shadow
    }
    const Line lines[] = {
        {12, 6, 10, kMaroon},     // a heading line
        {12, 10, 12, kBlue},
        {16, 14, 10, kTeal},      // indented body
        {16, 18, 8, kTeal},
        {20, 22, 6, kGreen},
        {12, 26, 6, kBlue},
    };
    for (const Line &l : lines)
        box(l.x, l.y, l.w, 2, l.colour);
    box(24, 24, 4, 4, kRed);      // bookmark corner
    box(26, 24, 2, 2, kYellow);
    p.end();
    return image.convertToFormat(QImage::Format_Indexed8, sixteenColours(), Qt::ThresholdDither);
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(dir);
    for (int size : {32, 16}) {
        const QString path = QStringLiteral("%1/kodrell-%2.png").arg(dir).arg(size);
        if (!draw(size).save(path)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
