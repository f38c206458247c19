// Draws Kodrell's icon, for the windows and the desktop's icon theme: the ring-bound notebook
// page with lines of indented code that the windows show, in the hicolor
// sizes 16, 32, 48, 64, 128 and 256, in the 16 standard colours.
//
// The drawing is laid out on a 32 x 32 grid. The 16 and 32 pixel pictures
// are the ones the windows use, pixel for pixel; the larger ones enlarge the
// same grid, so each block keeps its place and its colour.
//
// Build and run once from the source tree (needs only Qt Gui):
//   g++ -std=c++17 -fPIC scripts/make_desktop_icons.cpp $(pkg-config --cflags --libs Qt6Gui) -o make_desktop_icons
//   QT_QPA_PLATFORM=offscreen ./make_desktop_icons desktop/icons
// It writes DIR/hicolor/<size>x<size>/apps/kodrell.png.
#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cmath>
#include <cstdio>

namespace {

const QRgb kBlack = qRgb(0, 0, 0), kNavy = qRgb(0, 0, 128), kTeal = qRgb(0, 128, 128), kMaroon = qRgb(128, 0, 0),
           kSilver = qRgb(192, 192, 192), kGray = qRgb(128, 128, 128), kRed = qRgb(255, 0, 0), kBlue = qRgb(0, 0, 255),
           kWhite = qRgb(255, 255, 255), kGreen = qRgb(0, 128, 0), kYellow = qRgb(255, 255, 0);

QVector<QRgb> sixteenColours()
{
    return {qRgba(0, 0, 0, 0),
            kBlack,
            kMaroon,
            kGreen,
            qRgb(128, 128, 0),
            kNavy,
            qRgb(128, 0, 128),
            kTeal,
            kSilver,
            kGray,
            kRed,
            qRgb(0, 255, 0),
            kYellow,
            kBlue,
            qRgb(255, 0, 255),
            qRgb(0, 255, 255),
            kWhite};
}

struct Block {
    int x, y, w, h;
    QRgb colour;
};

// The icon on its 32 x 32 grid, back to front.
QVector<Block> design()
{
    QVector<Block> blocks = {
        {8, 2, 22, 28, kBlack},  // page outline
        {10, 4, 18, 24, kWhite}, // page
        {4, 2, 6, 28, kNavy},    // cover spine
    };
    for (int y = 5; y < 28; y += 6) {
        blocks.append({2, y, 8, 2, kSilver});   // ring
        blocks.append({2, y + 2, 8, 2, kGray}); // its shadow
    }
    blocks += {
        {12, 6, 10, 2, kMaroon},                                                                      // a heading line
        {12, 10, 12, 2, kBlue},  {16, 14, 10, 2, kTeal},                                              // indented body
        {16, 18, 8, 2, kTeal},   {20, 22, 6, 2, kGreen}, {12, 26, 6, 2, kBlue}, {24, 24, 4, 4, kRed}, // bookmark corner
        {26, 24, 2, 2, kYellow},
    };
    return blocks;
}

// Where a block lands in a picture of `size` pixels. The 16-pixel picture
// halves every grid value, rounding down, and keeps even the thinnest line
// one pixel wide; larger pictures put each edge on its enlarged grid line.
QRect place(const Block &b, int size)
{
    if (size < 32)
        return QRect(b.x / 2, b.y / 2, qMax(1, b.w / 2), qMax(1, b.h / 2));
    const auto edge = [size](int gridValue) { return int(std::lround(gridValue * size / 32.0)); };
    const int left = edge(b.x), top = edge(b.y);
    return QRect(left, top, edge(b.x + b.w) - left, edge(b.y + b.h) - top);
}

QImage draw(int size)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    for (const Block &b : design())
        p.fillRect(place(b, size), QColor(b.colour));
    p.end();
    return image.convertToFormat(QImage::Format_Indexed8, sixteenColours(), Qt::ThresholdDither);
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    const QString root = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    for (int size : {16, 32, 48, 64, 128, 256}) {
        const QString dir = QStringLiteral("%1/hicolor/%2x%2/apps").arg(root).arg(size);
        const QString path = dir + QStringLiteral("/kodrell.png");
        if (!QDir().mkpath(dir) || !draw(size).save(path)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
