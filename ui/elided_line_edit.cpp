/*
 * Paints the box itself only while it has no focus and its text is too wide; otherwise QLineEdit
 * does the painting.
 */
#include "elided_line_edit.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

namespace {

// The room QLineEdit keeps on each side of its text, inside its contents.
constexpr int TEXT_MARGIN_X = 2;
constexpr int TEXT_MARGIN_Y = 1;

}  // namespace

CElidedLineEdit::CElidedLineEdit(QWidget* parent) : QLineEdit(parent) {}

void CElidedLineEdit::paintEvent(QPaintEvent* event) {
    QStyleOptionFrame option;
    initStyleOption(&option);
    // The width left for text: with no text margins set, style contents 60 pixels wide leave 56.
    const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &option, this)
                               .marginsRemoved(textMargins())
                               .adjusted(TEXT_MARGIN_X, TEXT_MARGIN_Y, -TEXT_MARGIN_X,
                                         -TEXT_MARGIN_Y);
    const QString full = text();
    if (hasFocus() || fontMetrics().horizontalAdvance(full) <= contents.width()) {
        m_strShown = full;
        QLineEdit::paintEvent(event);
        return;
    }
    // The cut is measured in the face that is then painted. If the narrow face holds the whole
    // name, elidedText returns it uncut.
    const QFont face = m_bNarrow ? m_narrow : font();
    const QString elided = QFontMetrics(face).elidedText(full, Qt::ElideLeft, contents.width());
    m_strShown = elided;
    QPainter painter(this);
    painter.setFont(face);
    // The panel goes first, since its background would cover the text.
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                                   QPalette::Text));
    painter.drawText(contents, Qt::AlignLeft | Qt::AlignVCenter, elided);
}
