/*
 * Paints a label whose text is too wide with the middle cut out, and leaves the painting to QLabel
 * when the whole text fits.
 */
#include "elided_label.h"

#include <QPainter>
#include <QStyle>

CElidedLabel::CElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

QRect CElidedLabel::TextArea() const {
    const int m = margin();
    QRect area = contentsRect().adjusted(m, m, -m, -m);
    int nIndent = indent();
    // A negative indent means none was set; a framed label then gets half the width of an "x",
    // less the margin.
    if (nIndent < 0 && frameWidth() > 0)
        nIndent = fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 - m;
    if (nIndent > 0) {
        if (alignment() & Qt::AlignLeft) area.setLeft(area.left() + nIndent);
        if (alignment() & Qt::AlignRight) area.setRight(area.right() - nIndent);
    }
    return area;
}

void CElidedLabel::paintEvent(QPaintEvent* event) {
    const QRect area = TextArea();
    const QString full = text();
    m_strShown = fontMetrics().elidedText(full, Qt::ElideMiddle, area.width());
    if (m_strShown == full) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    // QLabel's own painting is skipped on this path, so the frame has to be drawn here.
    drawFrame(&painter);
    style()->drawItemText(&painter, area, static_cast<int>(alignment()), palette(), isEnabled(),
                          m_strShown, foregroundRole());
}
