/*
 * Builds the About box from its template table and ends it through accept when OK is clicked. The
 * frame is applied first because creating the controls needs the dialog units it returns.
 */
#include "about_dlg.h"

#include <QPushButton>

#include "ui/dialog_template.h"
#include "ui/resource.h"
#include "ui/template_widgets.h"

CAboutDlg::CAboutDlg(QWidget* pOwner) : QDialog(pOwner) {
    const DialogTemplate& dlg = AboutDialogTemplate();
    setObjectName(QStringLiteral("IDD_ABOUTBOX"));
    setProperty(CONTROL_ID_PROPERTY, dlg.nId);
    // A modal frame with a caption and a close box: no resizing, minimising or help button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    const CDialogUnits units = ApplyTemplateFrame(this, dlg);
    for (QWidget* widget : CreateTemplateControls(this, dlg, units)) {
        m_controls.append(widget);
        if (widget->property(CONTROL_ID_PROPERTY).toInt() == IDOK) {
            // The IDOK control has to be a QPushButton: for another class the cast gives null and
            // no connection is made.
            connect(qobject_cast<QPushButton*>(widget), &QPushButton::clicked, this,
                    &QDialog::accept);
            widget->setFocus();
        }
    }
}

CAboutDlg::~CAboutDlg() = default;
