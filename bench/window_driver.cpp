// quorvel-window-bench --port PATH --file IMAGE [--seconds S] [--chooser]: one transfer through
// the real window (offscreen works), as a user makes it: the image named as the window's
// argument (with --chooser: picked in the file chooser), Send clicked, the closing message box
// accepted. Prints one JSON line with what the transfer cost this process, measured from the
// click to the engine's return to idle, so the window's own start is not counted. The chooser,
// when it is used, is counted: building it costs about 25 ms, which a 200 KB image turns into a
// tenth of a second per MB that is not the transfer's. With --seconds the transfer is stopped
// after S seconds (a silent receiver).
//
// Nothing here polls: the end is awaited on a thread of its own and handed back to the window's
// thread, and message boxes are accepted when they are shown.

#include <sys/resource.h>

#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "serial/port_map.h"
#include "transfer/control_ids.h"
#include "transfer/transfer_outcome.h"
#include "ui/loader_dlg.h"
#include "ui/resource.h"

namespace {

double CpuSeconds(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Accepts each message box as soon as it is shown.
class CBoxCloser : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            if (auto* box = qobject_cast<QMessageBox*>(watched))
                QTimer::singleShot(0, box, [box] { box->accept(); });
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string port, file;
    double seconds = 0;
    bool chooser = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--chooser") {
            chooser = true;
            continue;
        }
        if (i + 1 >= argc) break;
        if (a == "--port")
            port = argv[i + 1];
        else if (a == "--file")
            file = argv[i + 1];
        else if (a == "--seconds")
            seconds = std::atof(argv[i + 1]);
        ++i;
    }
    if (port.empty() || file.empty()) {
        std::fprintf(stderr,
                     "usage: quorvel-window-bench --port PATH --file IMAGE [--seconds S] "
                     "[--chooser]\n");
        return 64;
    }
    // The window opens COM1 as it starts: it is the line under test, the others lead nowhere.
    CPortMap::Redirect(1, port);
    for (int n = 2; n <= CPortMap::COM_PORT_COUNT; ++n) CPortMap::Redirect(n, "/dev/null");

    QApplication app(argc, argv);
    CBoxCloser closer;
    app.installEventFilter(&closer);

    CLoaderDlg dlg;
    const QString image = QString::fromStdString(file);
    dlg.SetChooser([image](QFileDialog&) { return image; });
    if (!chooser) dlg.SetChosenFile(image);
    dlg.show();

    rusage r0{}, r1{};
    std::chrono::steady_clock::time_point t0, tLoaded, t1;
    std::thread waiter;
    int trips0 = 0, paintings0 = 0;
    QTimer::singleShot(0, &dlg, [&] {
        trips0 = dlg.UpdateTrips();
        paintings0 = dlg.Paintings();
        getrusage(RUSAGE_SELF, &r0);
        t0 = std::chrono::steady_clock::now();
        qobject_cast<QPushButton*>(dlg.Control(IDC_SEND))->click();
        tLoaded = std::chrono::steady_clock::now();
        waiter = std::thread([&] {
            const auto limit = seconds > 0
                                   ? std::chrono::milliseconds(static_cast<long>(seconds * 1000))
                                   : std::chrono::milliseconds(3'600'000);
            const bool idle = dlg.Downloader().WaitIdle(limit);
            QMetaObject::invokeMethod(&dlg, [&, idle] {
                if (!idle) dlg.Downloader().Stop();
                t1 = std::chrono::steady_clock::now();
                getrusage(RUSAGE_SELF, &r1);
                app.quit();
            });
        });
    });
    app.exec();
    if (waiter.joinable()) waiter.join();

    const TransferResult result = dlg.Downloader().LastResult();
    const double wall = std::chrono::duration<double>(t1 - t0).count();
    std::printf(
        "{\"outcome\":\"%s\",\"wall_s\":%.6f,\"load_s\":%.6f,\"cpu_s\":%.6f,\"switches\":%ld,"
        "\"maxrss_kb\":%ld,\"update_trips\":%d,\"paintings\":%d}\n",
        OutcomeWord(result.outcome), wall, std::chrono::duration<double>(tLoaded - t0).count(),
        CpuSeconds(r1) - CpuSeconds(r0),
        (r1.ru_nvcsw + r1.ru_nivcsw) - (r0.ru_nvcsw + r0.ru_nivcsw), r1.ru_maxrss,
        dlg.UpdateTrips() - trips0, dlg.Paintings() - paintings0);
    std::fflush(stdout);
    dlg.Downloader().Shutdown();
    return result.outcome == TransferOutcome::Success || seconds > 0 ? 0 : 1;
}
