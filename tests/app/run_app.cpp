/*
 * Drives InitInstance from within: a timer started beforehand fires in the window's modal loop,
 * hands the showing window to the callbacks, then closes it so InitInstance returns.
 */
#include "run_app.h"

#include <QApplication>
#include <QTimer>

#include "app/loader_app.h"
#include "ui/loader_dlg.h"

bool RunApp(CLoaderApp& app, const std::function<void(CLoaderDlg&)>& whileUp,
            const std::function<void(CLoaderDlg&)>& closeWith) {
    bool bSeen = false;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        auto* dlg = qobject_cast<CLoaderDlg*>(QApplication::activeModalWidget());
        if (dlg == nullptr || !dlg->isVisible()) return;
        // Stopped first: a callback that runs an event loop would otherwise be entered again.
        poll.stop();
        bSeen = true;
        whileUp(*dlg);
        if (closeWith) closeWith(*dlg);
        // Whatever closeWith did, the window goes, or start-up would never return.
        if (dlg->isVisible()) dlg->reject();
    });
    poll.start();
    const bool bResult = app.InitInstance();
    return bSeen && !bResult;
}
