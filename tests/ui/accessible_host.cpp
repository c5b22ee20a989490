// The window as assistive technology meets it, for accessible_tree.py to read from outside the
// program: COM1 is the receiver simulator, COM2..COM4 idle pseudo-terminals, and Send (or its
// chooser) takes a small image. The program ends when the window closes.

#include <QApplication>
#include <QFileDialog>
#include <cstdio>

#include "com_ptys.h"
#include "serial/port_map.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "ui/loader_dlg.h"
#include "window_ports.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    FindNoAdapters();
    const CComPtys spare(2);
    CIrdSimulator sim;
    if (!spare.Ok() || !sim.Open() || !sim.Start()) {
        std::fprintf(stderr, "accessible_host: no pseudo-terminals: %s\n", sim.LastError().c_str());
        return 1;
    }
    CPortMap::Redirect(1, sim.SlavePath());
    CTestImages images;
    const QString image =
        QString::fromStdString(images.WriteImage("norva18.auc", CTestImages::Pattern(3000)));

    int nResult = 0;
    {
        CLoaderDlg dlg;
        dlg.SetChooser([&](QFileDialog&) { return image; });
        dlg.show();
        nResult = dlg.exec() == QDialog::Accepted ? 0 : 2;
    }
    return nResult;
}
