#include "template_widgets.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>

#include "elided_label.h"
#include "port_combo.h"

CDialogUnits ApplyTemplateFrame(QDialog* pDialog, const DialogTemplate& dlg) {
    const QFont font = CDialogUnits::DialogFont(
        dlg.szFontName, CDialogUnits::DesktopPointSize(dlg.nPointSize, QApplication::font()));
    pDialog->setFont(font);
    const CDialogUnits units(font);
    pDialog->setWindowTitle(QString::fromUtf8(dlg.szCaption));
    pDialog->setFixedSize(units.ToPixelsX(dlg.cx), units.ToPixelsY(dlg.cy));
    return units;
}

std::vector<QWidget*> CreateTemplateControls(QDialog* pDialog, const DialogTemplate& dlg,
                                             const CDialogUnits& units) {
    std::vector<QWidget*> controls;
    bool bDefaultSet = false;
    for (const DialogItemTemplate& item : dlg.items) {
        const QString text = QString::fromUtf8(item.szText);
        QRect rect = units.ToPixels(item.x, item.y, item.cx, item.cy);
        QWidget* widget = nullptr;
        switch (item.cls) {
            case DialogItemClass::Button: {
                auto* button = new QPushButton(text, pDialog);
                // One default button per dialog; the others become default while they have the
                // focus.
                if ((item.nStyle & DIS_DEFPUSHBUTTON) && !bDefaultSet) {
                    button->setDefault(true);
                    bDefaultSet = true;
                }
                widget = button;
                break;
            }
            case DialogItemClass::Static: {
                // A sunken field of running text (a path, a message) may hold more than it
                // can show: its middle gives way, its end stays readable.
                const bool bField = (item.nStyle & DIS_SUNKEN) && !(item.nStyle & DIS_CENTER);
                auto* label = bField ? new CElidedLabel(text, pDialog) : new QLabel(text, pDialog);
                // No '&' mnemonics, no rich text.
                label->setTextFormat(Qt::PlainText);
                if (item.nStyle & DIS_SUNKEN) label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
                label->setAlignment((item.nStyle & DIS_CENTER) ? Qt::AlignCenter
                                                               : Qt::AlignLeft | Qt::AlignVCenter);
                if (item.nStyle & DIS_ICON) {
                    // The window icon is the application's IDR_MAINFRAME, at the control's size.
                    label->setGeometry(rect);
                    const int side = std::min(label->width(), label->height());
                    label->setPixmap(QApplication::windowIcon().pixmap(side, side));
                    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
                }
                widget = label;
                break;
            }
            case DialogItemClass::ComboBox: {
                auto* combo = new CPortCombo(pDialog);
                // The template's height is the list's; the field itself is as high as the style
                // makes it.
                rect.setHeight(combo->sizeHint().height());
                widget = combo;
                break;
            }
            case DialogItemClass::Progress: {
                auto* progress = new QProgressBar(pDialog);
                progress->setTextVisible(false);
                progress->setRange(0, 100);
                progress->setValue(0);
                widget = progress;
                break;
            }
        }
        widget->setGeometry(rect);
        widget->setFocusPolicy((item.nStyle & DIS_TABSTOP) ? Qt::StrongFocus : Qt::NoFocus);
        widget->setEnabled(!(item.nStyle & DIS_DISABLED));
        widget->setProperty(CONTROL_ID_PROPERTY, item.nId);
        widget->setProperty(TEMPLATE_CLASS_PROPERTY, QString::fromLatin1(item.szClassName));
        controls.push_back(widget);
    }
    return controls;
}
