#pragma once
// A dialog template (dialog_template.h) as Qt widgets: the frame's font, caption and fixed size,
// and one widget per control in template order, placed in dialog units. The main window and the
// About box are both made this way, so each is described once for both toolkits.
//
// Thread contract: user-interface thread only.

#include <QDialog>
#include <vector>

#include "dialog_template.h"
#include "dialog_units.h"

// The dynamic properties under which every widget carries its template id and its class as the
// template names it; controls are found by id through the first.
inline constexpr const char* CONTROL_ID_PROPERTY = "controlId";
inline constexpr const char* TEMPLATE_CLASS_PROPERTY = "templateClass";

// Sets pDialog's font, caption and fixed size from dlg; returns the dialog units of that font.
CDialogUnits ApplyTemplateFrame(QDialog* pDialog, const DialogTemplate& dlg);

// Creates dlg's controls on pDialog, in template order (which is the tab order). The first
// DIS_DEFPUSHBUTTON is the dialog's default button; a DIS_ICON static shows the application's
// window icon; a combo box is the port field.
std::vector<QWidget*> CreateTemplateControls(QDialog* pDialog, const DialogTemplate& dlg,
                                             const CDialogUnits& units);
