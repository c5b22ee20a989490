#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <csignal>

#include "quit_signal.h"
#include "serial/poll_wait.h"

namespace {

// The handler may only write to a pipe; the user-interface thread reads it through the notifier.
int g_quitPipe[2] = {-1, -1};

extern "C" void OnQuitSignal(int) {
    const char byte = 'q';
    [[maybe_unused]] const ssize_t n = write(g_quitPipe[1], &byte, 1);
}

constexpr int CLOSE_PERIOD_MS = 50;

}  // namespace

CQuitSignal::CQuitSignal() {
    if (!OpenWakePipe(g_quitPipe)) {
        return;
    }
    auto* notifier = new QSocketNotifier(g_quitPipe[0], QSocketNotifier::Read, this);
    auto* closer = new QTimer(this);
    closer->setInterval(CLOSE_PERIOD_MS);
    connect(closer, &QTimer::timeout, this, [this] { CloseWindows(); });
    connect(notifier, &QSocketNotifier::activated, this, [closer] {
        char bytes[16];
        while (read(g_quitPipe[0], bytes, sizeof bytes) > 0) {
        }
        // Keeps closing until the program has ended: a message box that start-up shows before
        // the main window would otherwise take the one close and the window open after it.
        closer->start();
    });

    struct sigaction action = {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(signo, &action, nullptr);
    }
}

CQuitSignal::~CQuitSignal() {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(signo, &action, nullptr);
    }
    for (int& fd : g_quitPipe) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

void CQuitSignal::CloseWindows() {
    // Each close is carried out from the event loop, not inside this timer's handler: a close
    // that opens a modal run of its own (the question below) would hold the handler, and the
    // timer does not fire again until its handler has returned.
    const auto later = [](QWidget* widget, auto fn) {
        QMetaObject::invokeMethod(widget, fn, Qt::QueuedConnection);
    };
    // The innermost modal window first, so that each modal run returns to the one below it.
    if (QWidget* modal = QApplication::activeModalWidget()) {
        // A question (stop the running transfer and close?) gets the answer the session gave;
        // closed, it would say No and the window would ask again for ever.
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            if (QAbstractButton* yes = box->button(QMessageBox::Yes)) {
                later(yes, [yes] { yes->click(); });
                return;
            }
        }
        later(modal, [modal] { modal->close(); });
        return;
    }
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible()) later(widget, [widget] { widget->close(); });
    }
}
