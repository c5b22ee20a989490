/*
 * Works out the rectangle inside a widget where its text goes: labels by margin and indent, push
 * buttons by asking the style, other widgets by their contents rectangle.
 */
#include "text_area.h"

#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>

QRect TextArea(const QWidget* widget) {
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        const int margin = label->margin();
        QRect area = label->contentsRect().adjusted(margin, margin, -margin, -margin);
        int indent = label->indent();
        // A negative indent means unset, and a framed label then indents by half an x: with an x 8
        // pixels wide and margin 1, 4 - 1 = 3.
        if (indent < 0 && label->frameWidth() > 0)
            indent = label->fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 - margin;
        if (indent > 0) {
            const Qt::Alignment align = label->alignment();
            if (align & Qt::AlignLeft) area.setLeft(area.left() + indent);
            if (align & Qt::AlignRight) area.setRight(area.right() - indent);
        }
        return area;
    }
    if (const auto* button = qobject_cast<const QPushButton*>(widget)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        return button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    }
    return widget->contentsRect();
}
