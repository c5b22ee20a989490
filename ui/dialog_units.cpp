#include "dialog_units.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QStringList>

namespace {

// a * b / c rounded to the nearest integer, as the dialog manager scales.
int MulDiv(int a, int b, int c) {
    const long long product = static_cast<long long>(a) * b;
    const long long half = c / 2;
    return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

}  // namespace

CDialogUnits::CDialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    // The average width is taken over the 52 letters, rounded, not from the font's own figure.
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    m_nBaseX = (letters / 26 + 1) / 2;
    m_nBaseY = metrics.height();
    // A font database without any face would give nothing to lay out with.
    if (m_nBaseX <= 0) m_nBaseX = 6;
    if (m_nBaseY <= 0) m_nBaseY = 13;
}

int CDialogUnits::ToPixelsX(int du) const {
    return MulDiv(du, m_nBaseX, 4);
}

int CDialogUnits::ToPixelsY(int du) const {
    return MulDiv(du, m_nBaseY, 8);
}

QRect CDialogUnits::ToPixels(int x, int y, int cx, int cy) const {
    return QRect(ToPixelsX(x), ToPixelsY(y), ToPixelsX(cx), ToPixelsY(cy));
}

QFont CDialogUnits::DialogFont(const char* faceName, double pointSize) {
    QFont font;
    font.setFamilies(QStringList{QString::fromLatin1(faceName), QStringLiteral("Liberation Sans")});
    font.setPointSizeF(pointSize);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

double CDialogUnits::DesktopPointSize(int templatePoints, const QFont& desktop) {
    double points = desktop.pointSizeF();
    // A desktop font given in pixels: points at the screen's resolution.
    if (points <= 0 && desktop.pixelSize() > 0) {
        const QScreen* screen = QGuiApplication::primaryScreen();
        const double dpi = screen != nullptr ? screen->logicalDotsPerInchY() : 96.0;
        points = desktop.pixelSize() * 72.0 / dpi;
    }
    if (points <= 0) return templatePoints;
    return templatePoints * points / DESKTOP_REFERENCE_POINTS;
}

QFont CDialogUnits::CondensedFont(const QFont& font) {
    QFont condensed = font;
    condensed.setFamilies(QStringList{QStringLiteral("Liberation Sans Narrow"),
                                      QStringLiteral("DejaVu Sans Condensed")});
    condensed.setStretch(QFont::Condensed);
    return condensed;
}
