#pragma once
// Dialog units to pixels, computed as the dialog manager does: a horizontal unit is a quarter of
// the dialog font's average character width, a vertical unit an eighth of its character height.

#include <QFont>
#include <QRect>

class CDialogUnits {
public:
    explicit CDialogUnits(const QFont& font);
    // Known base units, as a font of those measures would give.
    CDialogUnits(int baseX, int baseY) : m_nBaseX(baseX), m_nBaseY(baseY) {}

    int BaseX() const { return m_nBaseX; }
    int BaseY() const { return m_nBaseY; }
    int ToPixelsX(int du) const;
    int ToPixelsY(int du) const;
    QRect ToPixels(int x, int y, int cx, int cy) const;

    // The template's font; where the system lacks it, Liberation Sans (the metrics of the
    // Windows sans faces), else the closest sans-serif face there is.
    static QFont DialogFont(const char* faceName, double pointSize);
    // The template's size in points as it stands to the desktop's font: the template was drawn
    // for a desktop of DESKTOP_REFERENCE_POINTS, and a larger desktop font makes it as much
    // larger, the window with it.
    static double DesktopPointSize(int templatePoints, const QFont& desktop);
    // Qt's own size for a desktop that sets none, and the Windows interface font's.
    static constexpr double DESKTOP_REFERENCE_POINTS = 9.0;
    // The same size in a narrow face, for a control whose text the dialog font cannot hold:
    // Liberation Sans Narrow, else a condensed face of the same design.
    static QFont CondensedFont(const QFont& font);

private:
    int m_nBaseX;
    int m_nBaseY;
};
