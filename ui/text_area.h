#pragma once
// Where a control draws its text, as the style and the label lay it out: a label's contents less
// its margin and the indent Qt gives a framed label on its aligned side, a button's contents as
// its style lays them out, any other widget's contents. The window fits its fonts to it.

#include <QRect>

class QWidget;

QRect TextArea(const QWidget* widget);
