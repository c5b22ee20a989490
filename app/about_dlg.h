#pragma once
// CAboutDlg: the About box, made from the template table IDD_ABOUTBOX (dialog_template.h) that
// the Win32 box is built from too: the icon, the program's name and version and its maker. It has
// no state; OK, Esc and the close box end it. Shown modally over the main window, whose updates
// from a running transfer go on while it is up: they are queued to the user-interface thread, and
// the About box's modal loop goes on dispatching them.
//
// Thread contract: user-interface thread only.

#include <QDialog>

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    // pOwner: the window the box is modal over and centred on (the main window).
    explicit CAboutDlg(QWidget* pOwner = nullptr);
    ~CAboutDlg() override;

    // Its controls in template order: the icon, the two texts, the OK button.
    const QList<QWidget*>& Controls() const { return m_controls; }

private:
    QList<QWidget*> m_controls;
};
