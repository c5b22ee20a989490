// The program as a whole: start-up order and the start directory, the sockets failure, the About
// box and the system commands that open it, and the About box over a running transfer. Every
// COM name points at a pseudo-terminal; the transfer goes to the simulated receiver.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/about_dlg.h"
#include "app/loader_app.h"
#include "app/quit_signal.h"
#include "box_accepter.h"
#include "window_ports.h"
#include "com_ptys.h"
#include "host_codes.h"
#include "res/app_icon.h"
#include "res/product_info.h"
#include "run_app.h"
#include "serial/port_map.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "ui/dialog_units.h"
#include "ui/loader_dlg.h"
#include "ui/resource.h"

namespace {

// Start-up with the sockets layer refusing to start.
class CNoSocketsApp : public CLoaderApp {
protected:
    // Zero counts as failure: InitInstance then shows its message and returns false without making
    // the window.
    int StartSockets() override { return 0; }
};

// A directory whose full path is exactly nLength characters, under base.
std::string MakeDirOfLength(const std::string& base, size_t nLength) {
    // Adds components until the length is met. With a base of 20 characters and nLength 259, rest
    // is 239: "/" and 200 letters leave 38, then "/" and 37 letters leave 0. nLength must not be
    // below the length of base, as the subtraction is unsigned and would wrap.
    std::string path = base;
    size_t rest = nLength - base.size();
    char fill = 'a';
    while (rest > 0) {
        // One character of rest goes to the slash. The cap of 200 keeps each name under the 255
        // bytes that common file systems allow for one component.
        size_t n = std::min<size_t>(rest - 1, 200);
        // With rest at 202, a name of 200 would leave 1, enough for a slash but no name. Taking
        // 199 leaves 2, and the next round adds "/" and one letter.
        if (rest - 1 - n == 1) --n;  // leave room for one more "/x"
        path += "/" + std::string(n, fill++);
        rest -= n + 1;
    }
    std::filesystem::create_directories(path);
    return path;
}

// The directory as the system reports it as current (links resolved); as given when it is none.
std::string Canonical(const QString& dir) {
    // The error_code overload reports a path that does not exist through error instead of
    // throwing, so a comparison can still fail in the ordinary way.
    std::error_code error;
    const std::filesystem::path path = std::filesystem::canonical(dir.toStdString(), error);
    return error ? dir.toStdString() : path.string();
}

// Shared by the tests of the main window and of the About box; each value stands for one user
// action, not for a result.
enum class CloseBy { OkButton, Escape, CloseBox };

// Closes the next About box to open, the way given, and remembers what it saw.
class CAboutCloser : public QObject {
public:
    // The timer fires inside the modal loop of the box, while the code that opened it is still
    // blocked. It is not stopped after a box, so one closer serves several openings and Seen()
    // counts them.
    explicit CAboutCloser(CloseBy how) : m_how(how) {
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, [this] { Poll(); });
        m_timer.start();
    }
    int Seen() const { return m_nSeen; }
    QWidget* Owner() const { return m_pOwner; }
    bool WasModal() const { return m_bModal; }
    QPointer<CAboutDlg> Last() const { return m_last; }
    int Result() const { return m_nResult; }

private:
    void Poll() {
        auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
        // A box that is active but not yet showing is left for a later tick, so the click or key
        // reaches a visible window.
        if (about == nullptr || !about->isVisible()) return;
        ++m_nSeen;
        m_pOwner = about->parentWidget();
        m_bModal = about->isModal();
        m_last = about;
        // Connected before the switch, because closing the box emits finished from within the
        // calls below; a later connection would miss the result.
        connect(about, &QDialog::finished, this, [this](int nResult) { m_nResult = nResult; });
        switch (m_how) {
            case CloseBy::OkButton:
                // Index 3 is the OK button, after the icon and the two text labels;
                // aboutBoxFollowsTheTemplate checks that order.
                QTest::mouseClick(about->Controls().at(3), Qt::LeftButton);
                break;
            case CloseBy::Escape:
                QTest::keyClick(about, Qt::Key_Escape);
                break;
            case CloseBy::CloseBox:
                // What the window manager does when its close box is pressed.
                about->close();
                break;
        }
    }

    CloseBy m_how;
    QTimer m_timer;
    int m_nSeen = 0;
    // Kept for comparing addresses only; it is not cleared when the owner goes away.
    QWidget* m_pOwner = nullptr;
    bool m_bModal = false;
    // Turns null when the dialog is destroyed, which is how a test can tell that the box was
    // deleted and not just hidden.
    QPointer<CAboutDlg> m_last;
    // -1 is neither Rejected (0) nor Accepted (1), so it shows that no box has finished yet.
    int m_nResult = -1;
};

}  // namespace

// Lets CloseBy be a column type for addColumn and QFETCH. The macro has to stand outside any
// namespace, and before the first use of the type as a column.
Q_DECLARE_METATYPE(CloseBy)

class TestApp : public QObject {
    Q_OBJECT

private slots:
    // Qt Test finds these four by name: the first two run once around the whole run, init and
    // cleanup around every test function and again for every data row.
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void startDirRecordedBeforeTheWindow();
    void chooserReturnsToTheStartDir();
    void startDirThatDoesNotFit_data();
    void startDirThatDoesNotFit();
    void socketsFailureShowsOnlyTheMessage();
    void closingTheWindowEndsStartUp_data();
    void closingTheWindowEndsStartUp();
    void iconInEverySize();
    void aboutBoxFollowsTheTemplate();
    void aboutBoxCloses_data();
    void aboutBoxCloses();
    void systemCommands_data();
    void systemCommands();
    void aboutBoxDuringATransfer();
    void fileArgument_data();
    void fileArgument();
    void fileNamedOnTheCommandLine_data();
    void fileNamedOnTheCommandLine();
    void sendTakesTheFileNamedOnTheCommandLine();
    void terminationDuringATransferEndsTheProgram();

private:
    // Made once for the whole run, whereas m_boxes is renewed for each test so that its list holds
    // only the boxes of that test.
    std::unique_ptr<CComPtys> m_ports;
    std::unique_ptr<CBoxAccepter> m_boxes;
    QString m_strOriginalDir;
};

void TestApp::initTestCase() {
    FindNoAdapters();
    m_ports = std::make_unique<CComPtys>();
    // A failure here makes Qt Test skip the test functions, none of which should run without the
    // pseudo-terminals.
    QVERIFY(m_ports->Ok());
    QApplication::setWindowIcon(LoadAppIcon());
    // Recorded before a test can move the process into a temporary directory.
    m_strOriginalDir = QDir::currentPath();
}

void TestApp::cleanupTestCase() {
    m_ports.reset();
}

void TestApp::init() {
    m_boxes = std::make_unique<CBoxAccepter>();
}

void TestApp::cleanup() {
    // Runs after a failed test too. A test may already have dropped the accepter, and resetting an
    // empty pointer does nothing.
    m_boxes.reset();
    // The tests leave the process in temporary directories that are deleted when they return, so
    // the next one must not start from there.
    QDir::setCurrent(m_strOriginalDir);
    // The transfer tests point port 1 at a simulator of their own that is gone by now, so the port
    // is redirected again before the next test.
    m_ports->Redirect(1);
}

void TestApp::startDirRecordedBeforeTheWindow() {
    QTemporaryDir start;
    QTemporaryDir elsewhere;
    QVERIFY(QDir::setCurrent(start.path()));
    CLoaderApp app;
    // Still empty after construction: the directory is recorded by InitInstance, not by the
    // constructor.
    QCOMPARE(app.StartDir(), "");

    QString openedIn;
    QVERIFY(RunApp(app, [&](CLoaderDlg& dlg) {
        // A failed check in here returns from the lambda only. The failure is still recorded, and
        // RunApp then closes the window, so the test does not hang.
        QCOMPARE(std::string(app.StartDir()), Canonical(start.path()));
        // Moving away while the window is up does not move the chooser.
        QVERIFY(QDir::setCurrent(elsewhere.path()));
        dlg.SetChooser([&](QFileDialog&) {
            // What counts is the current directory at the moment the chooser is called. The empty
            // name returned stands for a cancelled chooser, for which ChooseFile gives 0.
            openedIn = QDir::currentPath();
            return QString();
        });
        QCOMPARE(dlg.ChooseFile(), 0);
    }));
    // Both sides go through Canonical, since the temporary path may contain links that the
    // system's own report has resolved.
    QCOMPARE(Canonical(openedIn), Canonical(start.path()));
    QVERIFY(m_boxes->Boxes().empty());
}

void TestApp::chooserReturnsToTheStartDir() {
    QTemporaryDir start;
    QTemporaryDir other;
    // The file is never created: choosing a name does not depend on the file being there.
    const QString chosen = other.filePath(QStringLiteral("image.auc"));
    QVERIFY(QDir::setCurrent(start.path()));
    CLoaderApp app;

    QStringList openedIn;
    QVERIFY(RunApp(app, [&](CLoaderDlg& dlg) {
        // A chooser that leaves the current directory where the chosen file is.
        dlg.SetChooser([&](QFileDialog&) {
            openedIn << QDir::currentPath();
            QDir::setCurrent(other.path());
            return chosen;
        });
        QCOMPARE(dlg.ChooseFile(), 1);
        // ChooseFile does not put the directory back afterwards. The second call is what shows the
        // return to the start directory, made ahead of the chooser.
        QCOMPARE(Canonical(QDir::currentPath()), Canonical(other.path()));
        QCOMPARE(dlg.ChooseFile(), 1);
        QCOMPARE(QString::fromStdString(dlg.FilePath()), QDir::toNativeSeparators(chosen));
    }));
    QCOMPARE(openedIn.size(), 2);
    for (const QString& dir : openedIn) QCOMPARE(Canonical(dir), Canonical(start.path()));
}

void TestApp::startDirThatDoesNotFit_data() {
    QTest::addColumn<int>("nLength");
    QTest::addColumn<bool>("bFits");
    // 259 characters and the closing zero take 260 bytes; one character more would take 261.
    QTest::newRow("259 characters fit with the zero") << 259 << true;
    QTest::newRow("260 characters do not") << 260 << false;
    QTest::newRow("far too long") << 600 << false;
}

void TestApp::startDirThatDoesNotFit() {
    QFETCH(int, nLength);
    QFETCH(bool, bFits);
    QTemporaryDir base;
    QTemporaryDir elsewhere;
    // Built on the resolved base, because the limit applies to the path as the system reports it;
    // a link in the temporary path would make that length differ from nLength.
    const std::string start = MakeDirOfLength(Canonical(base.path()), static_cast<size_t>(nLength));
    QCOMPARE(static_cast<int>(start.size()), nLength);
    QVERIFY(QDir::setCurrent(QString::fromStdString(start)));
    CLoaderApp app;

    QString openedIn;
    QVERIFY(RunApp(app, [&](CLoaderDlg& dlg) {
        // Points at a buffer of START_DIR_SIZE bytes, which is why the check below can read all of
        // it and not just up to the first zero.
        const char* dir = app.StartDir();
        if (bFits) {
            QCOMPARE(std::string(dir), start);
        } else {
            // Nothing cut short: every byte stays zero.
            QVERIFY(
                std::all_of(dir, dir + CLoaderApp::START_DIR_SIZE, [](char c) { return c == 0; }));
        }
        // Moving away separates the two cases: with a recorded directory the chooser goes back to
        // it, with none it opens wherever the process is now.
        QVERIFY(QDir::setCurrent(elsewhere.path()));
        dlg.SetChooser([&](QFileDialog&) {
            openedIn = QDir::currentPath();
            return QString();
        });
        dlg.ChooseFile();
    }));
    QCOMPARE(Canonical(openedIn), bFits ? start : Canonical(elsewhere.path()));
}

void TestApp::socketsFailureShowsOnlyTheMessage() {
    bool bWindowSeen = false;
    QTimer watch;
    watch.setInterval(1);
    // Runs during any modal loop inside InitInstance. Should the main window come up after all,
    // rejecting it lets InitInstance return, so the test fails instead of hanging.
    connect(&watch, &QTimer::timeout, &watch, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dlg = qobject_cast<CLoaderDlg*>(widget)) {
                bWindowSeen = true;
                dlg->reject();
            }
        }
    });
    watch.start();

    CNoSocketsApp app;
    // Called directly, as RunApp gives false whenever the window was not seen and so could not
    // tell this outcome from others.
    QVERIFY(!app.InitInstance());
    watch.stop();

    // Exactly one box, so the failure is neither silent nor reported twice.
    QCOMPARE(m_boxes->Boxes().size(), size_t(1));
    const ShownBox& box = m_boxes->Boxes().front();
    QCOMPARE(box.strText, QStringLiteral("Windows sockets initialization failed."));
    QCOMPARE(box.strTitle, QApplication::applicationName());
    QCOMPARE(box.nButtons, static_cast<int>(QMessageBox::Ok));
    QCOMPARE(box.nIcon, static_cast<int>(QMessageBox::Warning));
    QVERIFY(!bWindowSeen);
    // Start-up stopped before it got to the start directory.
    QCOMPARE(app.StartDir(), "");
}

void TestApp::closingTheWindowEndsStartUp_data() {
    QTest::addColumn<CloseBy>("how");
    QTest::newRow("OK button") << CloseBy::OkButton;
    QTest::newRow("Esc") << CloseBy::Escape;
    QTest::newRow("close box") << CloseBy::CloseBox;
}

void TestApp::closingTheWindowEndsStartUp() {
    QFETCH(CloseBy, how);
    // Empties the port first, so that bytes left from before are not taken for something sent on
    // closing.
    m_ports->Port(1).ReceiveAll();
    CLoaderApp app;
    bool bClosedByItself = false;
    QVERIFY(RunApp(
        app, [](CLoaderDlg&) {},
        [&](CLoaderDlg& dlg) {
            switch (how) {
                case CloseBy::OkButton:
                    QTest::mouseClick(dlg.Control(IDOK), Qt::LeftButton);
                    break;
                case CloseBy::Escape:
                    QTest::keyClick(&dlg, Qt::Key_Escape);
                    break;
                case CloseBy::CloseBox:
                    dlg.close();
                    break;
            }
            // Read before RunApp falls back to its own reject(), which would otherwise hide a way
            // of closing that does not work.
            bClosedByItself = !dlg.isVisible();
        }));
    QVERIFY(bClosedByItself);
    // Closing sends nothing to the receiver.
    QVERIFY(m_ports->Port(1).ReceiveAll().empty());
    // And the window is gone with start-up.
    const QWidgetList windows = QApplication::topLevelWidgets();
    // The list of top-level widgets includes hidden ones, so this shows that the dialog was
    // destroyed, not merely hidden.
    QVERIFY(std::none_of(windows.cbegin(), windows.cend(),
                         [](QWidget* w) { return qobject_cast<CLoaderDlg*>(w) != nullptr; }));
}

void TestApp::iconInEverySize() {
    const QIcon icon = LoadAppIcon();
    QList<QSize> sizes = icon.availableSizes();
    // availableSizes lists what the icon really holds, so a size that would be made by scaling is
    // missing from it.
    for (int side : {16, 32, 48, 64, 128, 256})
        QVERIFY2(sizes.contains(QSize(side, side)), qPrintable(QString::number(side)));

    // IDR_MAINFRAME is the drawn 16 x 16 picture, not a scaled-down larger one.
    const QImage small(QStringLiteral(QUORVEL_ICON_RESOURCE));
    QCOMPARE(small.size(), QSize(16, 16));
    QSet<QRgb> colours;
    int opaque = 0;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const QRgb pixel = small.pixel(x, y);
            colours.insert(pixel);
            // Counts fully opaque pixels. Of the 256 in the picture at least 250 must be so, which
            // leaves at most 6 transparent ones.
            opaque += qAlpha(pixel) == 255 ? 1 : 0;
        }
    }
    QVERIFY(colours.size() >= 5);
    QVERIFY(opaque >= 250);
    // Smooth scaling tends to leave half-transparent pixels at the edges; a picture drawn for this
    // size has none.
    for (const QRgb pixel : colours) QVERIFY(qAlpha(pixel) == 0 || qAlpha(pixel) == 255);
}

void TestApp::aboutBoxFollowsTheTemplate() {
    CAboutDlg about;
    about.show();
    // The window must be up before focus and child visibility, both checked further down, mean
    // anything.
    QVERIFY(QTest::qWaitForWindowExposed(&about));

    QCOMPARE(about.windowTitle(), QStringLiteral("About Quorvel :: https://www.quorvel.example"));
    const QFont font = CDialogUnits::DialogFont("MS Sans Serif", 8);
    QCOMPARE(about.font(), font);
    // The expected pixels are worked out from the dialog units of the font in use, so they follow
    // the fonts of the machine instead of fixed numbers.
    const CDialogUnits units(font);
    QCOMPARE(about.size(), QSize(units.ToPixelsX(217), units.ToPixelsY(55)));
    // Equal minimum and maximum sizes mean that the user cannot resize the box.
    QCOMPARE(about.minimumSize(), about.maximumSize());

    const Qt::WindowFlags flags = about.windowFlags();
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(flags & Qt::WindowTitleHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(!(flags & Qt::WindowContextHelpButtonHint));

    // One entry per control, in the order of Controls(); the lookups by index further down and in
    // CAboutCloser rely on that order.
    struct Expected {
        const char* szClass;
        const char* szText;
        QRect rect;
    };
    const Expected expected[] = {
        {"QLabel", "", units.ToPixels(11, 13, 21, 20)},
        {"QLabel", "Quorvel Version 0.25", units.ToPixels(40, 10, 119, 8)},
        {"QLabel", "Ostrevan", units.ToPixels(40, 25, 119, 8)},
        {"QPushButton", "OK", units.ToPixels(151, 20, 59, 14)},
    };
    const QList<QWidget*>& controls = about.Controls();
    // Checked before the loop, which indexes expected with the position in controls and must not
    // run past its end.
    QCOMPARE(controls.size(), qsizetype(std::size(expected)));
    for (qsizetype i = 0; i < controls.size(); ++i) {
        QWidget* got = controls[i];
        QCOMPARE(got->metaObject()->className(), expected[i].szClass);
        QCOMPARE(got->geometry(), expected[i].rect);
        QVERIFY(got->isVisible());
        if (auto* label = qobject_cast<QLabel*>(got)) {
            QCOMPARE(label->text(), QString::fromUtf8(expected[i].szText));
            // No '&' prefixes or markup in the texts.
            if (!label->text().isEmpty()) QCOMPARE(label->textFormat(), Qt::PlainText);
        }
    }

    auto* icon = qobject_cast<QLabel*>(controls[0]);
    const QPixmap shown = icon->pixmap();
    QVERIFY(!shown.isNull());
    QVERIFY(shown.width() <= icon->width() && shown.height() <= icon->height());
    // The picture is square, so the shorter side of the label limits it.
    const int side = std::min(icon->width(), icon->height());
    QCOMPARE(shown.toImage(), LoadAppIcon().pixmap(side, side).toImage());

    auto* ok = qobject_cast<QPushButton*>(controls[3]);
    QVERIFY(ok->isDefault());
    QCOMPARE(ok->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
    // The button has the focus from the start, without a Tab or a click.
    QCOMPARE(QApplication::focusWidget(), ok);
    // Enter presses the default button.
    QTest::keyClick(&about, Qt::Key_Return);
    QCOMPARE(about.result(), static_cast<int>(QDialog::Accepted));
    QVERIFY(!about.isVisible());
}

void TestApp::aboutBoxCloses_data() {
    QTest::addColumn<CloseBy>("how");
    QTest::addColumn<int>("nResult");
    QTest::newRow("OK button") << CloseBy::OkButton << static_cast<int>(QDialog::Accepted);
    QTest::newRow("Esc") << CloseBy::Escape << static_cast<int>(QDialog::Rejected);
    QTest::newRow("close box") << CloseBy::CloseBox << static_cast<int>(QDialog::Rejected);
}

void TestApp::aboutBoxCloses() {
    QFETCH(CloseBy, how);
    QFETCH(int, nResult);
    CLoaderApp app;
    QVERIFY(RunApp(app, [&](CLoaderDlg& dlg) {
        // Noted before the box opens, to show afterwards that opening and closing it left the
        // window's texts alone.
        const QString status = dlg.ControlText(IDC_LAST_STATUS);
        const QString path = dlg.ControlText(IDC_FILE_PATH);
        CAboutCloser closer(how);
        // Returns only when the box has been closed, which the closer does from the box's own
        // modal loop, so its findings are complete on the next line.
        dlg.OnSysCommand(IDM_ABOUTBOX);

        QCOMPARE(closer.Seen(), 1);
        QCOMPARE(closer.Owner(), &dlg);
        QVERIFY(closer.WasModal());
        QVERIFY(closer.Last().isNull());  // destroyed once closed
        QCOMPARE(closer.Result(), nResult);
        // The main window is still up, as it was.
        QVERIFY(dlg.isVisible());
        QCOMPARE(QApplication::activeModalWidget(), &dlg);
        QCOMPARE(dlg.ControlText(IDC_LAST_STATUS), status);
        QCOMPARE(dlg.ControlText(IDC_FILE_PATH), path);
        // It can be opened again.
        dlg.OnSysCommand(IDM_ABOUTBOX);
        // The same closer counts on, so a second box makes 2.
        QCOMPARE(closer.Seen(), 2);
    }));
}

void TestApp::systemCommands_data() {
    QTest::addColumn<unsigned>("nID");
    QTest::addColumn<bool>("bAbout");
    // All sixteen values with the same upper bits open the box: the low four bits of a system
    // command are not part of the comparison.
    for (unsigned nID = 0x0010; nID <= 0x001F; ++nID) QTest::addRow("0x%04x", nID) << nID << true;
    // 0x000F and 0x0020 lie just outside the range, and 0x0110 ends in the same byte as 0x0010, so
    // ignoring more than the low four bits would show.
    const unsigned others[] = {0x0000, 0x000F, 0x0020, 0x0110, 0xF010, 0xF020, 0xF060, 0xF120};
    for (unsigned nID : others) QTest::addRow("0x%04x", nID) << nID << false;
}

void TestApp::systemCommands() {
    QFETCH(unsigned, nID);
    QFETCH(bool, bAbout);
    // OnSysCommand is called on the class, so any widget will do as owner and neither an
    // application object nor a running start-up is needed.
    QWidget owner;
    owner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&owner));
    CAboutCloser closer(CloseBy::Escape);
    CLoaderApp::OnSysCommand(&owner, nID);
    QCOMPARE(closer.Seen(), bAbout ? 1 : 0);
    if (bAbout) QCOMPARE(closer.Owner(), &owner);
    QVERIFY(owner.isVisible());
}

void TestApp::aboutBoxDuringATransfer() {
    // 24 * 1021 is 24504 bytes of data, which the window is expected to count as 24 packets. Even
    // at eight bits a byte they take about 1.7 seconds at 115200 baud.
    constexpr int PACKETS = 24;
    CIrdSimulator sim;
    SimOptions options;
    options.nBaud = 115200;  // paced like the real line, so the transfer outlasts the opening
    sim.SetOptions(options);
    QVERIFY2(sim.Start(), sim.LastError().c_str());
    // Done before start-up, so that the transfer on port 1 reaches this simulator instead of the
    // idle pseudo-terminal.
    CPortMap::Redirect(1, sim.SlavePath());
    CTestImages images;
    const std::string image = images.WriteImage("about.auc", CTestImages::Pattern(PACKETS * 1021));

    CLoaderApp app;
    QStringList packetsWhileUp;
    QString statusWhileUp;
    int nAboutSeen = 0;
    QVERIFY(RunApp(app, [&](CLoaderDlg& dlg) {
        dlg.SetChooser([&](QFileDialog&) { return QString::fromStdString(image); });
        QCOMPARE(dlg.ChooseFile(), 1);
        QTest::mouseClick(dlg.Control(IDC_SEND), Qt::LeftButton);
        // The transfer is already under way when the click returns, so the About box surely opens
        // over a running one.
        QVERIFY(!dlg.Downloader().IsIdle());

        // While the About box is up the window's counters are watched; it is closed once the
        // outcome shows, or after far longer than the transfer takes.
        QElapsedTimer clock;
        clock.start();
        QTimer watch;
        watch.setInterval(5);
        // Fires from the modal loop of the About box, and can therefore read the main window's
        // texts while OnSysCommand is still blocked.
        connect(&watch, &QTimer::timeout, &watch, [&] {
            auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
            // Another modal window, such as the message about the result, may be on top at this
            // tick; the next tick looks again.
            if (about == nullptr) return;
            if (nAboutSeen == 0) nAboutSeen = 1;
            const QString packets = dlg.ControlText(IDC_PACKETS);
            // Only changes are kept, so the list length tells how many different counter readings
            // followed one another.
            if (packetsWhileUp.isEmpty() || packetsWhileUp.last() != packets)
                packetsWhileUp << packets;
            const QString status = dlg.ControlText(IDC_LAST_STATUS);
            // The 30 second limit closes the box even when the transfer hangs; statusWhileUp then
            // holds some other text and the comparison after RunApp fails.
            if (status == QStringLiteral("Download end successfully.") || clock.elapsed() > 30000) {
                statusWhileUp = status;
                about->accept();
            }
        });
        watch.start();
        dlg.OnSysCommand(IDM_ABOUTBOX);
        watch.stop();
        // The message box may be counted a little after the status text changes, hence a wait that
        // keeps events running.
        QTRY_COMPARE_WITH_TIMEOUT(m_boxes->Count(QStringLiteral("Download end successfully.")), 1,
                                  5000);
        // The worker goes idle just after its box has been closed.
        QTRY_VERIFY_WITH_TIMEOUT(dlg.Downloader().IsIdle(), 5000);
    }));

    QCOMPARE(nAboutSeen, 1);
    QCOMPARE(statusWhileUp, QStringLiteral("Download end successfully."));
    // The counters moved while the About box was up, from a value short of the end to the end.
    QVERIFY2(packetsWhileUp.size() >= 3, qPrintable(packetsWhileUp.join(',')));
    // first() needs a list that is not empty, which the size check above ensures.
    QVERIFY(packetsWhileUp.first().toInt() < PACKETS);
    QVERIFY2(packetsWhileUp.contains(QString::number(PACKETS)),
             qPrintable(packetsWhileUp.join(',')));
    QCOMPARE(sim.WaitFinished(std::chrono::seconds(5)), SimOutcome::Success);
    QVERIFY(sim.Result()->bVerified);
}

void TestApp::fileArgument_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("file");
    // The program's own name comes first and is never taken for the file.
    QTest::newRow("none") << QStringList{"quorvel"} << QString();
    QTest::newRow("one file") << QStringList{"quorvel", "upgrade.auc"} << "upgrade.auc";
    QTest::newRow("options left by Qt are passed over")
        << QStringList{"quorvel", "-x", "--y", "boot.buc"} << "boot.buc";
    QTest::newRow("the first of several") << QStringList{"quorvel", "a.auc", "b.auc"} << "a.auc";
    // After "--" a leading dash no longer marks an option, so the name is taken as it stands.
    QTest::newRow("a name like an option after --")
        << QStringList{"quorvel", "--", "-odd.auc"} << "-odd.auc";
    QTest::newRow("only options") << QStringList{"quorvel", "-x"} << QString();
}

void TestApp::fileArgument() {
    QFETCH(QStringList, args);
    QFETCH(QString, file);
    std::vector<std::string> storage;
    for (const QString& arg : args) storage.push_back(arg.toStdString());
    std::vector<char*> argv;
    // A second loop on purpose: the pointers are taken once storage is complete, because a growing
    // vector moves its strings and would leave earlier pointers dangling.
    for (std::string& arg : storage) argv.push_back(arg.data());
    // As in a real argv, a null pointer follows the last argument. It is not counted, so the count
    // passed on is the size of storage.
    argv.push_back(nullptr);
    QCOMPARE(QString::fromStdString(
                 CLoaderApp::FileArgument(static_cast<int>(storage.size()), argv.data())),
             file);
}

void TestApp::fileNamedOnTheCommandLine_data() {
    QTest::addColumn<QString>("name");   // as given; {dir} is the start directory
    QTest::addColumn<QString>("shown");  // the path field afterwards
    QTest::addColumn<bool>("bCreate");   // whether the file exists
    QTest::newRow("relative, from the start directory") << "images/up.auc"
                                                        << "{dir}/images/up.auc" << true;
    QTest::newRow("absolute") << "{dir}/images/boot.buc"
                              << "{dir}/images/boot.buc" << true;
    QTest::newRow("missing: shown, checked only when sent") << "gone.auc"
                                                            << "{dir}/gone.auc" << false;
    QTest::newRow("none") << ""
                          << "" << false;
}

void TestApp::fileNamedOnTheCommandLine() {
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QFETCH(bool, bCreate);
    QTemporaryDir start;
    // Resolved, because the path shown is built on the start directory as the system reports it.
    const QString dir = QString::fromStdString(Canonical(start.path()));
    name.replace(QStringLiteral("{dir}"), dir);
    shown.replace(QStringLiteral("{dir}"), dir);
    QVERIFY(QDir(dir).mkpath(QStringLiteral("images")));
    if (bCreate) {
        // absoluteFilePath leaves an absolute name unchanged, so one line serves both kinds of
        // row. An empty file is enough, since nothing reads it before Send.
        QFile file(QDir(dir).absoluteFilePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QVERIFY(QDir::setCurrent(dir));
    CLoaderApp app;
    // Set before RunApp, because start-up is what puts the name into the path field.
    app.SetFileToOpen(name.toStdString());

    int nChooserCalls = 0;
    QString field, status;
    std::string member;
    QVERIFY(RunApp(app, [&](CLoaderDlg& dlg) {
        dlg.SetChooser([&](QFileDialog&) {
            ++nChooserCalls;
            return QString();
        });
        // Copied out, as the dialog no longer exists once RunApp returns. The field and the stored
        // path are read separately because both must hold the full name.
        field = dlg.ControlText(IDC_FILE_PATH);
        member = dlg.FilePath();
        status = dlg.ControlText(IDC_LAST_STATUS);
        QVERIFY(dlg.Downloader().IsIdle());
    }));
    QCOMPARE(field, QDir::toNativeSeparators(shown));
    QCOMPARE(QString::fromStdString(member), QDir::toNativeSeparators(shown));
    // As after Open when idle: nothing else changes, and nothing is asked or said.
    QCOMPARE(status, QString());
    QCOMPARE(nChooserCalls, 0);
    QVERIFY(m_boxes->Boxes().empty());
}

void TestApp::sendTakesTheFileNamedOnTheCommandLine() {
    CIrdSimulator sim;
    QVERIFY2(sim.Start(), sim.LastError().c_str());
    CPortMap::Redirect(1, sim.SlavePath());
    CTestImages images;
    // 3 * 1021 + 7 is 3070 bytes, so the length is not a multiple of 1021 and the end of the data
    // is a short piece of 7.
    const std::vector<std::uint8_t> data = CTestImages::Pattern(3 * 1021 + 7);
    const std::string image = images.WriteImage("named.buc", data, MAGIC_BOOT_UPGRADE);
    // The bare name given below is found only because start-up happens in the directory of the
    // image.
    QVERIFY(QDir::setCurrent(QString::fromStdString(images.Dir())));
    CLoaderApp app;
    app.SetFileToOpen("named.buc");

    int nChooserCalls = 0;
    QVERIFY(RunApp(app, [&](CLoaderDlg& dlg) {
        dlg.SetChooser([&](QFileDialog&) {
            ++nChooserCalls;
            return QString();
        });
        QTest::mouseClick(dlg.Control(IDC_SEND), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(m_boxes->Count(QStringLiteral("Download end successfully.")), 1,
                                  20000);
        QTRY_VERIFY_WITH_TIMEOUT(dlg.Downloader().IsIdle(), 5000);
    }));
    // The engine took the path from the field: the chooser was never needed.
    QCOMPARE(nChooserCalls, 0);
    QCOMPARE(sim.WaitFinished(std::chrono::seconds(5)), SimOutcome::Success);
    const auto result = sim.Result();
    // Checked before it is dereferenced below.
    QVERIFY(result);
    QVERIFY(result->bVerified);
    // The receiver holds the header as well as the data, so the comparison covers both, byte for
    // byte.
    std::vector<std::uint8_t> expected = CTestImages::Header(MAGIC_BOOT_UPGRADE, data.size());
    expected.insert(expected.end(), data.begin(), data.end());
    QVERIFY(result->image == expected);
}

// SIGTERM while the window would ask before it stops a transfer: the program still ends, and
// the receiver is told nothing.
void TestApp::terminationDuringATransferEndsTheProgram() {
    m_boxes.reset();  // the question is left to the termination
    CIrdSimulator sim;
    SimOptions options;
    // Without an answer the transfer stays at its connection requests and does not finish by
    // itself before the signal comes.
    options.bNeverAnswer = true;
    sim.SetOptions(options);
    QVERIFY2(sim.Start(), sim.LastError().c_str());
    CPortMap::Redirect(1, sim.SlavePath());
    CTestImages images;
    const std::string image = images.WriteImage("term.auc", CTestImages::Pattern(5000));
    // Reads the log afresh at each call, so the waiting check below sees new entries.
    const auto hostCodes = [&](std::uint8_t code) { return HostCodeCount(sim.Log(), code); };

    // Must be in place before the signal is raised: by default SIGTERM would end the test process
    // itself.
    const CQuitSignal quitSignal;
    CLoaderApp app;
    bool bClosed = false;
    QString question;
    QVERIFY(RunApp(app, [&](CLoaderDlg& dlg) {
        dlg.SetChooser([&](QFileDialog&) { return QString::fromStdString(image); });
        QTest::mouseClick(dlg.Control(IDC_SEND), Qt::LeftButton);
        // A second request shows that the transfer is running and repeating itself, not just
        // starting.
        QTRY_VERIFY(hostCodes(CMD_CONNECT_REQ) >= 2);
        QTimer seen;
        seen.setInterval(1);
        // The question is closed by the termination and not by this test, so its text is picked up
        // while it is showing.
        connect(&seen, &QTimer::timeout, &seen, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                question = box->text();
        });
        seen.start();
        std::raise(SIGTERM);
        // The wait keeps the event loop turning, which the question needs in order to appear and
        // the window in order to close.
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.isVisible(), 10000);
        // Reached only when the wait succeeded. RunApp would close the window anyway and still
        // return true, so its result alone could not show this.
        bClosed = true;
        QVERIFY(dlg.Downloader().IsIdle());
    }));
    QVERIFY(bClosed);
    QCOMPARE(question, QStringLiteral("A transfer is running. Stop it and close?"));
    // Zero such codes in the log: the receiver was not told that the transfer ended.
    QCOMPARE(hostCodes(CMD_TERMINATE_ACK), 0);
}

// Supplies main() with a QApplication. The include after it is needed because a class with
// Q_OBJECT is declared in this source and not in a header.
QTEST_MAIN(TestApp)
#include "tst_app.moc"
