// Makes the application icon at build time: IDR_MAINFRAME, the 16 x 16 picture drawn pixel by
// pixel below, and the larger versions a desktop asks for, drawn from the same design in
// vectors (a 16-pixel picture scaled up would be a blur of squares). Also writes the Windows
// icon file, one 16 x 16 image in 24-bit colour with its transparency mask.
//
//   quorvel_icon_tool OUTDIR NAME SIZE...
// writes OUTDIR/NAME-<size>.png for each size (16 is the pixel picture) and OUTDIR/NAME.ico.

#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A dish on its mast in a blue tile, the feed pointing up to the right, the signal coming in.
// b tile edge, B tile, W dish, g its shaded inside, k mast and feed, y signal, . transparent.
// clang-format off
constexpr std::array<const char*, 16> PIXELS = {
    ".bbbbbbbbbbbbbb.",
    "bBBBBBBBBBByyBBb",
    "bBBBBBBBBByyByBb",
    "bBBBBBBBBBBByByb",
    "bBBBBBBBBkkByByb",
    "bBWWBBBBBkkBBBBb",
    "bBWWWBBBkBBBBBBb",
    "bBWgWWBkBBBBBBBb",
    "bBWggWWBBBBBBBBb",
    "bBWgggWWBBBBBBBb",
    "bBBWgggWWBBBBBBb",
    "bBBBWgggWWBBBBBb",
    "bBBBkWWWWWBBBBBb",
    "bBBBkBBBBBBBBBBb",
    "bBkkkkkBBBBBBBBb",
    ".bbbbbbbbbbbbbb.",
};
// clang-format on

QColor PixelColour(char c) {
    switch (c) {
        case 'b':
            return QColor(0x17, 0x4a, 0x80);
        case 'B':
            return QColor(0x2b, 0x6f, 0xb5);
        case 'W':
            return QColor(0xf4, 0xf6, 0xf8);
        case 'g':
            return QColor(0xb8, 0xc4, 0xd0);
        case 'k':
            return QColor(0x30, 0x38, 0x40);
        case 'y':
            return QColor(0xff, 0xd2, 0x3f);
        default:
            return QColor(0, 0, 0, 0);
    }
}

QImage PixelPicture() {
    QImage image(16, 16, QImage::Format_ARGB32);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            image.setPixelColor(x, y, PixelColour(PIXELS[y][x]));
        }
    }
    return image;
}

// The same design in a 16 x 16 unit square, for every size above 16.
QImage VectorPicture(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 16.0, size / 16.0);

    QLinearGradient tile(0, 0, 0, 16);
    tile.setColorAt(0, QColor(0x3b, 0x84, 0xc8));
    tile.setColorAt(1, QColor(0x1f, 0x5a, 0x99));
    p.setPen(QPen(PixelColour('b'), 0.6));
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(0.5, 0.5, 15, 15), 2.6, 2.6);

    // Mast and foot behind the dish.
    const QPen mast(PixelColour('k'), 1.0, Qt::SolidLine, Qt::RoundCap);
    p.setPen(mast);
    p.drawLine(QPointF(5.2, 11.5), QPointF(5.2, 14.0));
    p.drawLine(QPointF(3.4, 14.2), QPointF(7.4, 14.2));

    // The bowl: the back half of an ellipse whose rim runs from upper left to lower right.
    p.save();
    p.translate(6.6, 8.6);
    p.rotate(45);
    QPainterPath bowl;
    bowl.moveTo(-5.3, 0);
    bowl.arcTo(QRectF(-5.3, -3.0, 10.6, 6.0), 180, 180);
    bowl.closeSubpath();
    QLinearGradient shade(0, 0, 0, 3.0);
    shade.setColorAt(0, PixelColour('W'));
    shade.setColorAt(1, PixelColour('g'));
    p.setPen(QPen(PixelColour('k'), 0.35));
    p.setBrush(shade);
    p.drawPath(bowl);
    p.restore();

    // Feed arm to the receiver head at the focus.
    p.setPen(QPen(PixelColour('k'), 0.8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(6.8, 8.4), QPointF(10.3, 4.9));
    p.setPen(Qt::NoPen);
    p.setBrush(PixelColour('k'));
    p.drawEllipse(QPointF(10.5, 4.7), 0.9, 0.9);

    // The signal: two arcs opening towards the upper right.
    p.setPen(QPen(PixelColour('y'), 0.75, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    for (double r : {2.3, 3.9}) {
        p.drawArc(QRectF(10.5 - r, 4.7 - r, 2 * r, 2 * r), 5 * 16, 80 * 16);
    }
    p.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

void PutLe(std::vector<unsigned char>& out, unsigned value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<unsigned char>((value >> (8 * i)) & 0xFF));
    }
}

// A Windows icon file with one 24-bit image: the colour bitmap bottom-up, then the mask in which
// a set bit lets the background show through.
bool WriteIco(const QImage& image, const std::string& path) {
    const int size = image.width();
    const int colourRow = (size * 3 + 3) / 4 * 4;
    const int maskRow = (size + 31) / 32 * 4;
    const unsigned bitmapBytes = 40 + static_cast<unsigned>((colourRow + maskRow) * size);

    std::vector<unsigned char> out;
    PutLe(out, 0, 2);  // reserved
    PutLe(out, 1, 2);  // an icon
    PutLe(out, 1, 2);  // one image
    out.push_back(static_cast<unsigned char>(size));
    out.push_back(static_cast<unsigned char>(size));
    out.push_back(0);   // no palette
    out.push_back(0);   // reserved
    PutLe(out, 1, 2);   // planes
    PutLe(out, 24, 2);  // bits per pixel
    PutLe(out, bitmapBytes, 4);
    PutLe(out, 6 + 16, 4);

    PutLe(out, 40, 4);
    PutLe(out, static_cast<unsigned>(size), 4);
    PutLe(out, static_cast<unsigned>(size * 2), 4);  // colour and mask together
    PutLe(out, 1, 2);
    PutLe(out, 24, 2);
    PutLe(out, 0, 4);  // uncompressed
    PutLe(out, static_cast<unsigned>((colourRow + maskRow) * size), 4);
    PutLe(out, 0, 4);
    PutLe(out, 0, 4);
    PutLe(out, 0, 4);
    PutLe(out, 0, 4);

    for (int y = size - 1; y >= 0; --y) {
        int written = 0;
        for (int x = 0; x < size; ++x) {
            const QColor c = image.pixelColor(x, y);
            const bool opaque = c.alpha() >= 128;
            out.push_back(static_cast<unsigned char>(opaque ? c.blue() : 0));
            out.push_back(static_cast<unsigned char>(opaque ? c.green() : 0));
            out.push_back(static_cast<unsigned char>(opaque ? c.red() : 0));
            written += 3;
        }
        for (; written < colourRow; ++written) {
            out.push_back(0);
        }
    }
    for (int y = size - 1; y >= 0; --y) {
        std::vector<unsigned char> row(static_cast<size_t>(maskRow), 0);
        for (int x = 0; x < size; ++x) {
            if (image.pixelColor(x, y).alpha() < 128) {
                row[static_cast<size_t>(x / 8)] |= static_cast<unsigned char>(0x80 >> (x % 8));
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }

    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s OUTDIR NAME SIZE...\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::string name = argv[2];
    for (int i = 3; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size < 16 || size > 1024) {
            std::fprintf(stderr, "%s: bad size %s\n", argv[0], argv[i]);
            return 2;
        }
        const QImage image = size == 16 ? PixelPicture() : VectorPicture(size);
        const std::string path = dir + "/" + name + "-" + std::to_string(size) + ".png";
        if (!image.save(QString::fromStdString(path), "PNG")) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
            return 1;
        }
    }
    const std::string ico = dir + "/" + name + ".ico";
    if (!WriteIco(PixelPicture(), ico)) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], ico.c_str());
        return 1;
    }
    return 0;
}
