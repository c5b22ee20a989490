// The window's commands against real transfers: the engine on a pseudo-terminal, the receiver
// simulator at the far end. COM1 is the simulator; COM2..COM4 point at idle pseudo-terminals so
// that nothing here can reach the machine's own serial ports.

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <unistd.h>

#include "host_codes.h"
#include "serial/port_map.h"
#include "test_seed.h"
#include "transfer/messages.h"
#include "transfer/protocol.h"
#include "transfer/upgrade_image.h"
#include "ui/loader_dlg.h"
#include "ui/port_combo.h"
#include "ui/resource.h"
#include "window_bench.h"

class TestLoaderTransfer : public QObject, public CWindowBench {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void wholeTransfer_data();
    void wholeTransfer();
    void latin1FileName_data();
    void latin1FileName();
    void countersDuringTransfer();
    void sendWhileBusyChangesNothing();
    void callingASilentReceiverLeavesTheWindowAlone();
    void portThatDoesNotOpenLeavesTheWindowIdle();
    void sendRefusesTheSystemConsole();
    void enterInThePortFieldDuringTransfer();
    void openDuringTransferStopsSilently();
    void openCancelledAndPortChangedDuringTransfer();
    void cancelDuringTransfer();
    void cancelWhileIdleClosesAtOnce();
    void closingDuringTransfer_data();
    void closingDuringTransfer();
    void secondTransferKeepsTheLastTime();
    void saveAndOutcomeShowTheWholeImage();
    void refusedStartsShowTheirReason_data();
    void refusedStartsShowTheirReason();
    void retryLimitShowsItsMessage();
    void largestImageGetsItsPacketCountAsRange();
    void cleanPacedLineShowsNoRetry();
    void pulledCableShowsItsReason();
    void stressCancelAndCloseUnderUpdates();

private:
    size_t HostEntryCount() const;
    // The count once the receiver has read what was already on the line: it stays the same for
    // a while (a worker still calling would change it within that time).
    size_t SettledHostEntryCount() const;
    void Send();
    void WaitForPackets(std::uint32_t count);
    // Runs a real event loop, which serves each worker call as it is posted (QTest's waits
    // serve them only between sleeps of 10 ms).
    static void Spin(int ms);
    static bool SpinUntil(const std::function<bool()>& done, int timeoutMs);

    int m_nChooserCalls = 0;
};

void TestLoaderTransfer::initTestCase() {
    QVERIFY(OpenSpares());
}

void TestLoaderTransfer::cleanupTestCase() {
    CloseSpares();
}

void TestLoaderTransfer::init() {
    const std::string error = OpenWindow();
    QVERIFY2(error.empty(), error.c_str());
    m_nChooserCalls = 0;
}

void TestLoaderTransfer::cleanup() {
    CPortCombo::SetConsoles({});
    // Every update the worker made reached the widgets on the window's thread.
    if (m_dlg) QCOMPARE(m_dlg->OffThreadWidgetCalls(), 0);
    CloseWindow();
}

size_t TestLoaderTransfer::HostEntryCount() const {
    size_t count = 0;
    for (const SimLogEntry& entry : m_sim->Log())
        count += entry.dir == SimDir::HostToIrd && entry.kind != SimLogEntry::Note;
    return count;
}

size_t TestLoaderTransfer::SettledHostEntryCount() const {
    constexpr int QUIET_MS = 30;
    size_t count = HostEntryCount();
    for (int i = 0; i < 100; ++i) {
        Spin(QUIET_MS);
        const size_t now = HostEntryCount();
        if (now == count) break;
        count = now;
    }
    return count;
}

// Send with the path field empty: the engine asks the chooser, which here picks path.
void TestLoaderTransfer::Send() {
    QTest::mouseClick(m_dlg->Control(IDC_SEND), Qt::LeftButton);
}

void TestLoaderTransfer::WaitForPackets(std::uint32_t count) {
    QTRY_VERIFY_WITH_TIMEOUT(m_sim->Current().counters.nPacketsAccepted >= count, 10000);
}

void TestLoaderTransfer::Spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

bool TestLoaderTransfer::SpinUntil(const std::function<bool()>& done, int timeoutMs) {
    QEventLoop loop;
    QTimer poll;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || clock.elapsed() > timeoutMs) loop.quit();
    });
    poll.start(1);
    loop.exec();
    return done();
}

void TestLoaderTransfer::wholeTransfer_data() {
    QTest::addColumn<quint32>("size");
    QTest::addColumn<quint32>("magic");
    QTest::newRow("empty image") << 0u << MAGIC_IRD_UPGRADE;
    QTest::newRow("1500 bytes") << 1500u << MAGIC_IRD_UPGRADE;
    QTest::newRow("exactly two payloads") << 2042u << MAGIC_BOOT_UPGRADE;
    QTest::newRow("64 KiB boot image") << 65536u << MAGIC_BOOT_UPGRADE;
}

void TestLoaderTransfer::wholeTransfer() {
    QFETCH(quint32, size);
    QFETCH(quint32, magic);
    QVERIFY(m_sim->Start());
    const QString path = Image(size, magic);
    m_dlg->SetChooser([&](QFileDialog&) {
        ++m_nChooserCalls;
        return path;
    });
    QCOMPARE(m_dlg->ControlText(IDC_FILE_PATH), QString());
    Send();
    // No file was chosen yet: Send asked for one.
    QCOMPARE(m_nChooserCalls, 1);
    QCOMPARE(m_dlg->ControlText(IDC_FILE_PATH), path);
    QCOMPARE(m_dlg->FilePath(), path.toStdString());
    QCOMPARE(m_dlg->ControlText(IDC_TOTAL_BYTES), QString::number(size));
    QCOMPARE(m_dlg->ControlText(IDC_EXPECTED),
             QString::fromStdString(FormatMinutesSeconds(ExpectedSeconds(size))));
    auto* progress = qobject_cast<QProgressBar*>(m_dlg->Control(IDC_PROGRESS));
    const int packets = static_cast<int>(LastPacketIndex(size)) + 1;
    QCOMPARE(progress->maximum(), packets);

    QTRY_COMPARE_WITH_TIMEOUT(m_dlg->ControlText(IDC_LAST_STATUS),
                              QStringLiteral("Download end successfully."), 15000);
    QTRY_VERIFY(m_dlg->Downloader().IsIdle());
    QCOMPARE(m_boxes->Count(QStringLiteral("Download end successfully.")), 1);
    QCOMPARE(m_boxes->Boxes().size(), size_t(1));
    const ShownBox& box = m_boxes->Boxes().front();
    QCOMPARE(box.strTitle, QCoreApplication::applicationName());
    QCOMPARE(box.nIcon, int(QMessageBox::Warning));
    QCOMPARE(box.nButtons, int(QMessageBox::Ok));

    // The whole image went out: the counters stand at the totals and the bar is full, though
    // the engine's packet index has wrapped to 0 behind the final packet.
    QCOMPARE(m_dlg->Downloader().PacketIndex(), 0);
    QCOMPARE(m_dlg->ControlText(IDC_PACKETS), QString::number(packets));
    QCOMPARE(m_dlg->ControlText(IDC_SENT_BYTES), QString::number(size));
    QCOMPARE(progress->value(), progress->maximum());
    QCOMPARE(m_dlg->ControlText(IDC_RETRY), QStringLiteral("0"));
    QCOMPARE(m_dlg->ControlText(IDC_ACK), QStringLiteral("0xeb"));
    QVERIFY(!m_dlg->ElapsedClockRunning());

    QCOMPARE(m_sim->WaitFinished(std::chrono::seconds(5)), SimOutcome::Success);
    const std::optional<SimSessionResult> result = m_sim->Result(1);
    QVERIFY(result.has_value());
    QVERIFY2(result->bVerified, result->strVerify.c_str());
    QCOMPARE(result->counters.nPacketsAccepted, std::uint32_t(packets));
    QFile image(path);
    QVERIFY(image.open(QIODevice::ReadOnly));
    const QByteArray bytes = image.readAll();
    QCOMPARE(result->image.size(), size_t(bytes.size()));
    QVERIFY(std::equal(result->image.begin(), result->image.end(), bytes.begin(),
                       [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

// A file named in Latin-1 on a UTF-8 desktop: Qt's decoding of the name cannot give its bytes
// back, yet the window sends it, named on the command line (`quorvel FILE` hands the bytes to
// SetChosenFileBytes), typed into the chooser, or picked there from its listing.
void TestLoaderTransfer::latin1FileName_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("quorvel FILE") << QStringLiteral("command line");
    QTest::newRow("typed in the chooser") << QStringLiteral("typed");
    QTest::newRow("picked in the chooser") << QStringLiteral("picked");
}

void TestLoaderTransfer::latin1FileName() {
    QFETCH(QString, how);
    QVERIFY(m_sim->Start());
    const std::vector<std::uint8_t> data = CTestImages::Pattern(3000, 5);
    const std::string path = m_images->WriteImage("caf\xe9.auc", data);
    QVERIFY(QFile::encodeName(QFile::decodeName(QByteArray::fromStdString(path))).toStdString() !=
            path);  // the round trip loses the name: what this row is about
    const QString dir = QString::fromStdString(m_images->Dir());
    const QString typed = QStringLiteral("caf") + QChar(0xE9) + QStringLiteral(".auc");
    if (how == QLatin1String("command line")) {
        m_dlg->SetChosenFileBytes(path);
        m_dlg->SetChooser([&](QFileDialog&) {
            ++m_nChooserCalls;
            return QString();
        });
        QVERIFY(m_dlg->ControlText(IDC_FILE_PATH).endsWith(typed));
    } else if (how == QLatin1String("typed")) {
        m_dlg->SetChooser([&](QFileDialog& dialog) {
            ++m_nChooserCalls;
            dialog.setDirectory(dir);
            auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            if (edit == nullptr) return QString();
            edit->clear();
            QTest::keyClicks(edit, QStringLiteral("caf"));
            // A key beyond ASCII, as the keyboard gives it: its text is the character.
            QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_Eacute, QString(QChar(0xE9)),
                                Qt::NoModifier);
            QTest::keyClicks(edit, QStringLiteral(".auc"));
            return dialog.selectedFiles().value(0);
        });
    } else {
        // The chooser lists the directory as Qt decodes it; its choice is that text.
        const QString listed = QFile::decodeName(QByteArray::fromStdString(path));
        m_dlg->SetChooser([&, listed](QFileDialog&) {
            ++m_nChooserCalls;
            return listed;
        });
    }
    Send();
    QCOMPARE(m_nChooserCalls, how == QLatin1String("command line") ? 0 : 1);
    QCOMPARE(m_dlg->FilePath(), path);
    QTRY_COMPARE_WITH_TIMEOUT(m_dlg->ControlText(IDC_LAST_STATUS),
                              QStringLiteral("Download end successfully."), 15000);
    QTRY_VERIFY(m_dlg->Downloader().IsIdle());
    // The receiver ends its session once it has read the last acknowledgement, which may come
    // after the window has shown the outcome.
    QCOMPARE(m_sim->WaitFinished(std::chrono::seconds(5)), SimOutcome::Success);
    const std::optional<SimSessionResult> result = m_sim->Result();
    QVERIFY(result.has_value());
    const std::vector<std::uint8_t>& received = result->image;
    QCOMPARE(received.size(), data.size() + IMAGE_HEADER_SIZE);
    QVERIFY(std::equal(data.begin(), data.end(), received.begin() + IMAGE_HEADER_SIZE));
}

void TestLoaderTransfer::countersDuringTransfer() {
    SimOptions options;
    options.nSilentAfter = 3;
    const QString path = StartWithImage(options, 10 * 1021 + 5);
    QVERIFY(!path.isEmpty());
    Send();
    WaitForPackets(3);
    auto* progress = qobject_cast<QProgressBar*>(m_dlg->Control(IDC_PROGRESS));
    QTRY_COMPARE(m_dlg->ControlText(IDC_PACKETS), QStringLiteral("3"));
    QCOMPARE(m_dlg->ControlText(IDC_SENT_BYTES), QStringLiteral("3063"));
    QCOMPARE(progress->maximum(), 11);
    QCOMPARE(progress->value(), 3);
    QCOMPARE(m_dlg->ControlText(IDC_TOTAL_BYTES), QStringLiteral("10215"));
    // The receiver fell silent: the window shows the retries growing.
    QTRY_VERIFY(m_dlg->ControlText(IDC_RETRY).toInt() >= 3);
    QVERIFY(!m_dlg->Downloader().IsIdle());
    QVERIFY(m_dlg->ElapsedClockRunning());
}

void TestLoaderTransfer::sendWhileBusyChangesNothing() {
    SimOptions options;
    options.bNeverAnswer = true;
    m_sim->SetOptions(options);
    QVERIFY(m_sim->Start());
    const QString path = Image(3000);
    m_dlg->SetChooser([&](QFileDialog&) {
        ++m_nChooserCalls;
        return path;
    });
    Send();
    QVERIFY(!m_dlg->Downloader().IsIdle());
    QTRY_VERIFY(HostCodeCount(CMD_CONNECT_REQ) >= 2);
    Send();
    QCOMPARE(m_boxes->Texts(), std::vector<QString>{QStringLiteral("Now Transfering.")});
    QCOMPARE(m_boxes->Boxes().front().nIcon, int(QMessageBox::Warning));
    QCOMPARE(m_nChooserCalls, 1);
    QCOMPARE(m_dlg->ControlText(IDC_FILE_PATH), path);
    // Still calling the receiver, in the first session: nothing was started anew.
    const QStringList connectPhase = {"Sending connect request", "Waiting connect request ack"};
    QVERIFY2(connectPhase.contains(m_dlg->ControlText(IDC_LAST_STATUS)),
             qPrintable(m_dlg->ControlText(IDC_LAST_STATUS)));
    QCOMPARE(m_sim->Current().nSession, 1);
    QVERIFY(m_dlg->Downloader().State() <= STATUS_WAIT_CONNECT_ACK);
    // The transfer goes on calling the receiver.
    const int before = HostCodeCount(CMD_CONNECT_REQ);
    QTRY_VERIFY(HostCodeCount(CMD_CONNECT_REQ) > before);
    QCOMPARE(HostCodeCount(CMD_TERMINATE_ACK), 0);
}

void TestLoaderTransfer::callingASilentReceiverLeavesTheWindowAlone() {
    SimOptions options;
    options.bNeverAnswer = true;
    const QString path = StartWithImage(options);
    QVERIFY(!path.isEmpty());
    Send();
    QTRY_VERIFY(HostCodeCount(CMD_CONNECT_REQ) >= 3);
    // Every call shows what the one before showed: the worker goes on without this thread.
    const int trips = m_dlg->UpdateTrips();
    const int calls = HostCodeCount(CMD_CONNECT_REQ);
    QTRY_VERIFY_WITH_TIMEOUT(HostCodeCount(CMD_CONNECT_REQ) >= calls + 5, 15000);
    QCOMPARE(m_dlg->UpdateTrips(), trips);
    QCOMPARE(m_dlg->ControlText(IDC_LAST_STATUS), QStringLiteral("Waiting connect request ack"));
    QCOMPARE(m_dlg->ControlText(IDC_RETRY), QStringLiteral("0"));
    QVERIFY(!m_dlg->Downloader().IsIdle());
}

void TestLoaderTransfer::portThatDoesNotOpenLeavesTheWindowIdle() {
    QVERIFY(m_sim->Start());
    const QString path = Image(3000);
    m_dlg->SetChooser([&](QFileDialog&) { return path; });
    const QString missing = QString::fromStdString(m_images->Dir()) + "/no-such-port";
    CPortCombo* combo = m_dlg->PortCombo();
    combo->lineEdit()->selectAll();
    QTest::keyClicks(combo->lineEdit(), missing);
    Send();
    QCOMPARE(m_boxes->Texts(), std::vector<QString>{missing + " Open Error!"});
    QVERIFY(m_dlg->Downloader().IsIdle());
    QTest::qWait(100);
    // Nothing claims a transfer that is not happening: the status says why none started.
    QCOMPARE(m_dlg->ControlText(IDC_LAST_STATUS), missing + " Open Error!");
    QVERIFY(!m_dlg->ElapsedClockRunning());
    QCOMPARE(HostEntryCount(), size_t(0));

    // The user picks another port and sends again: no "Now Transfering.", a whole transfer.
    combo->setCurrentIndex(0);
    Send();
    QTRY_COMPARE_WITH_TIMEOUT(m_dlg->ControlText(IDC_LAST_STATUS),
                              QStringLiteral("Download end successfully."), 15000);
    // The outcome's box follows its status text as the worker's next call to this thread.
    QTRY_COMPARE_WITH_TIMEOUT(m_boxes->Texts(),
                              (std::vector<QString>{missing + " Open Error!",
                                                    QStringLiteral("Download end successfully.")}),
                              15000);
    QCOMPARE(m_sim->WaitFinished(std::chrono::seconds(30)), SimOutcome::Success);
    QVERIFY(m_sim->Result(1)->bVerified);
}

// The simulated receiver's pty stands for the system console: COM1 names it, and so does its
// own path. Send refuses either before a file is chosen or the port opened, in the status field
// and a box, with the command line's words; the receiver hears nothing. Once the pty is no
// console, the same Send goes through.
void TestLoaderTransfer::sendRefusesTheSystemConsole() {
    QVERIFY(m_sim->Start());
    const std::string console = m_sim->SlavePath();
    m_dlg.reset();
    CPortCombo::SetConsoles([&] { return std::set<std::string>{console}; });
    m_dlg = std::make_unique<CLoaderDlg>();
    m_dlg->show();
    const QString path = Image(1500);
    m_dlg->SetChooser([&](QFileDialog&) {
        ++m_nChooserCalls;
        return path;
    });
    CPortCombo* combo = m_dlg->PortCombo();
    const std::string named[] = {"COM1", console};
    for (const std::string& port : named) {
        if (port != "COM1") {
            combo->lineEdit()->selectAll();
            QTest::keyClicks(combo->lineEdit(), QString::fromStdString(port));
        }
        QCOMPARE(m_dlg->GetSelectedPort(), port);
        m_boxes->Clear();
        Send();
        const QString refusal =
            QString::fromStdString(port + " is the system console (" + console + ")");
        QCOMPARE(m_boxes->Texts(), std::vector<QString>{refusal});
        QVERIFY(!m_boxes->Boxes().front().strDetail.isEmpty());
        QCOMPARE(m_dlg->ControlText(IDC_LAST_STATUS), refusal);
        QVERIFY(m_dlg->Downloader().IsIdle());
        QVERIFY(m_dlg->Downloader().Port().State() != CComPort::HandleState::Open);
        QCOMPARE(m_nChooserCalls, 0);
        QCOMPARE(m_dlg->ControlText(IDC_TOTAL_BYTES), QStringLiteral("0"));
    }
    QTest::qWait(100);
    QCOMPARE(HostEntryCount(), size_t(0));

    CPortCombo::SetConsoles([] { return std::set<std::string>{}; });
    m_boxes->Clear();
    Send();
    QVERIFY(SpinUntil([&] { return m_dlg->Downloader().IsIdle(); }, 15000));
    QCOMPARE(m_boxes->Texts(), std::vector<QString>{QStringLiteral("Download end successfully.")});
    QCOMPARE(m_sim->WaitFinished(std::chrono::seconds(5)), SimOutcome::Success);
}

void TestLoaderTransfer::enterInThePortFieldDuringTransfer() {
    SimOptions options;
    options.bNeverAnswer = true;
    const QString path = StartWithImage(options);
    QVERIFY(!path.isEmpty());
    Send();
    QTRY_VERIFY(HostCodeCount(CMD_CONNECT_REQ) >= 2);

    QLineEdit* field = m_dlg->PortCombo()->lineEdit();
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, "/dev/ttyUSB3");
    QTest::keyClick(field, Qt::Key_Return);
    // No question, no close: the transfer goes on, and the name counts from the next Send.
    QVERIFY(m_boxes->Boxes().empty());
    QVERIFY(m_dlg->isVisible());
    QVERIFY(!m_dlg->Downloader().IsIdle());
    QCOMPARE(m_dlg->GetSelectedPort(), std::string("/dev/ttyUSB3"));
    const int calls = HostCodeCount(CMD_CONNECT_REQ);
    QTRY_VERIFY(HostCodeCount(CMD_CONNECT_REQ) > calls);
    QCOMPARE(HostCodeCount(CMD_TERMINATE_ACK), 0);
}

void TestLoaderTransfer::openDuringTransferStopsSilently() {
    SimOptions options;
    options.nSilentAfter = 2;
    m_sim->SetOptions(options);
    QVERIFY(m_sim->Start());
    const QString first = Image(8000);
    const QString second = Image(4000);
    QString chosen = first;
    m_dlg->SetChooser([&](QFileDialog&) { return chosen; });
    Send();
    WaitForPackets(2);
    QTRY_VERIFY(!m_dlg->ControlText(IDC_LAST_STATUS).isEmpty());

    chosen = second;
    // What the receiver logs of the bytes already on the line may come late on a loaded
    // machine; the count that matters is the one once it has caught up.
    const size_t before = SettledHostEntryCount();
    QTest::mouseClick(m_dlg->Control(IDC_OPEN), Qt::LeftButton);
    QVERIFY(m_dlg->Downloader().IsIdle());
    QCOMPARE(m_dlg->ControlText(IDC_LAST_STATUS), QString());
    QCOMPARE(m_dlg->ControlText(IDC_FILE_PATH), second);
    QVERIFY(!m_dlg->ElapsedClockRunning());
    QVERIFY(m_boxes->Boxes().empty());
    QCOMPARE(SettledHostEntryCount(), before);
    QCOMPARE(HostCodeCount(CMD_TERMINATE_ACK), 0);
    QVERIFY(m_dlg->isVisible());
}

void TestLoaderTransfer::openCancelledAndPortChangedDuringTransfer() {
    SimOptions options;
    options.nBaud = 115200;  // about a second and a half on the line
    m_sim->SetOptions(options);
    QVERIFY(m_sim->Start());
    const QString path = Image(16000);
    bool cancel = false;
    m_dlg->SetChooser([&](QFileDialog&) { return cancel ? QString() : path; });
    Send();
    WaitForPackets(2);

    cancel = true;
    QTest::mouseClick(m_dlg->Control(IDC_OPEN), Qt::LeftButton);
    QVERIFY(!m_dlg->Downloader().IsIdle());
    QCOMPARE(m_dlg->ControlText(IDC_FILE_PATH), path);
    // Another port counts from the next Send on.
    m_dlg->PortCombo()->setCurrentIndex(1);
    QCOMPARE(m_dlg->GetSelectedPort(), std::string("COM2"));

    QTRY_COMPARE_WITH_TIMEOUT(m_dlg->ControlText(IDC_LAST_STATUS),
                              QStringLiteral("Download end successfully."), 15000);
    QCOMPARE(m_sim->WaitFinished(std::chrono::seconds(5)), SimOutcome::Success);
    QVERIFY(m_sim->Result(1)->bVerified);
    QCOMPARE(HostCodeCount(CMD_TERMINATE_ACK), 1);
    QCOMPARE(m_spare->Port(2).ReceiveAll().size(), size_t(0));
}

void TestLoaderTransfer::cancelDuringTransfer() {
    SimOptions options;
    options.nSilentAfter = 2;
    const QString path = StartWithImage(options, 9000);
    QVERIFY(!path.isEmpty());
    Send();
    WaitForPackets(2);
    QCOMPARE(HostCodeCount(CMD_TERMINATE_ACK), 0);

    QTest::mouseClick(m_dlg->Control(IDC_CANCEL_TRANSFER), Qt::LeftButton);
    QCOMPARE(m_dlg->result(), int(QDialog::Rejected));
    QVERIFY(!m_dlg->isVisible());
    QVERIFY(m_dlg->Downloader().IsIdle());
    QCOMPARE(m_dlg->ControlText(IDC_LAST_STATUS), QStringLiteral("Download cancelled."));
    QCOMPARE(m_boxes->Texts(), std::vector<QString>{QStringLiteral("Download cancelled.")});
    QCOMPARE(m_sim->WaitFinished(std::chrono::seconds(5)), SimOutcome::CancelledByHost);
    QCOMPARE(HostCodeCount(CMD_TERMINATE_ACK), 1);
}

void TestLoaderTransfer::cancelWhileIdleClosesAtOnce() {
    QVERIFY(m_sim->Start());
    QTest::mouseClick(m_dlg->Control(IDC_CANCEL_TRANSFER), Qt::LeftButton);
    QCOMPARE(m_dlg->result(), int(QDialog::Rejected));
    QVERIFY(!m_dlg->isVisible());
    QTest::qWait(100);
    QCOMPARE(HostEntryCount(), size_t(0));
    QVERIFY(m_boxes->Boxes().empty());
    QCOMPARE(m_dlg->ControlText(IDC_LAST_STATUS), QString());
}

void TestLoaderTransfer::closingDuringTransfer_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("yes");
    QTest::newRow("close box, Yes") << "close" << true;
    QTest::newRow("close box, No") << "close" << false;
    QTest::newRow("Esc, Yes") << "esc" << true;
    QTest::newRow("Esc, No") << "esc" << false;
    QTest::newRow("OK, Yes") << "ok" << true;
    QTest::newRow("OK, No") << "ok" << false;
    QTest::newRow("window destroyed") << "destroy" << true;
}

void TestLoaderTransfer::closingDuringTransfer() {
    QFETCH(QString, how);
    QFETCH(bool, yes);
    SimOptions options;
    options.bNeverAnswer = true;
    const QString path = StartWithImage(options, 5000);
    QVERIFY(!path.isEmpty());
    Send();
    QTRY_VERIFY(HostCodeCount(CMD_CONNECT_REQ) >= 2);

    m_boxes->SetAnswer(yes ? QMessageBox::Yes : QMessageBox::No);
    if (how == "close")
        m_dlg->close();
    else if (how == "esc")
        QTest::keyClick(m_dlg.get(), Qt::Key_Escape);
    else if (how == "ok")
        QTest::mouseClick(m_dlg->Control(IDOK), Qt::LeftButton);
    if (how != "destroy") {
        // The user is asked first, once.
        QCOMPARE(m_boxes->Texts(),
                 std::vector<QString>{QStringLiteral("A transfer is running. Stop it and close?")});
        const ShownBox& box = m_boxes->Boxes().front();
        QCOMPARE(box.nButtons, int(QMessageBox::Yes | QMessageBox::No));
        QCOMPARE(box.strTitle, QCoreApplication::applicationName());
        QCOMPARE(m_dlg->isVisible(), !yes);
        QCOMPARE(m_dlg->Downloader().IsIdle() != 0, yes);
    }
    if (!yes) {
        // The transfer goes on calling the receiver, in the same window.
        const int calls = HostCodeCount(CMD_CONNECT_REQ);
        QTRY_VERIFY(HostCodeCount(CMD_CONNECT_REQ) > calls);
        QCOMPARE(m_dlg->result(), 0);
        QCOMPARE(m_sim->Current().nSession, 1);
    }

    m_dlg.reset();
    // The worker ran no step after the window went: the host calls no more.
    const size_t after = SettledHostEntryCount();
    QTest::qWait(200);
    QCOMPARE(HostEntryCount(), after);
    QCOMPARE(HostCodeCount(CMD_TERMINATE_ACK), 0);
}

void TestLoaderTransfer::secondTransferKeepsTheLastTime() {
    SimOptions options;
    options.nSaveDelayMs = 2200;  // two ticks of the clock before the receiver ends
    const QString path = StartWithImage(options, 2000);
    QVERIFY(!path.isEmpty());
    Send();
    QTRY_COMPARE_WITH_TIMEOUT(m_dlg->ControlText(IDC_LAST_STATUS),
                              QStringLiteral("Download end successfully."), 10000);
    QTRY_VERIFY(m_dlg->Downloader().IsIdle());
    QCOMPARE(m_dlg->ControlText(IDC_ELAPSED), QStringLiteral("00:02"));
    QVERIFY(!m_dlg->ElapsedClockRunning());

    // The second receiver answers only its 12th call (about half a second).
    options.nSaveDelayMs = 1300;
    options.nConnectAfter = 12;
    m_sim->SetOptions(options);
    Send();
    QVERIFY(!m_dlg->Downloader().IsIdle());
    QTRY_VERIFY(HostCodeCount(CMD_CONNECT_REQ) >= 6 + 1);
    QCOMPARE(m_dlg->ControlText(IDC_ELAPSED), QStringLiteral("00:02"));
    QTRY_VERIFY_WITH_TIMEOUT(HostCodeCount(CMD_CONNECT_RE_ACK) == 2, 5000);
    QCOMPARE(m_dlg->ControlText(IDC_ELAPSED), QStringLiteral("00:02"));
    QTRY_COMPARE_WITH_TIMEOUT(m_dlg->ControlText(IDC_ELAPSED), QStringLiteral("00:01"), 1500);
    QTRY_COMPARE_WITH_TIMEOUT(m_dlg->ControlText(IDC_LAST_STATUS),
                              QStringLiteral("Download end successfully."), 10000);
    QCOMPARE(m_sim->WaitFinished(std::chrono::seconds(5), 2), SimOutcome::Success);
}

// From the final packet on the window shows the whole image: while the receiver saves it, and
// on the outcome, with the clock stopped at the transfer's own time while the box waits.
void TestLoaderTransfer::saveAndOutcomeShowTheWholeImage() {
    SimOptions options;
    options.nSaveDelayMs = 1500;
    m_sim->SetOptions(options);
    QVERIFY(m_sim->Start());
    constexpr std::uint32_t SIZE = 5 * 1021 + 100;  // six packets, the last one short
    const QString path = Image(SIZE);
    m_dlg->SetChooser([&](QFileDialog&) { return path; });
    auto* progress = qobject_cast<QProgressBar*>(m_dlg->Control(IDC_PROGRESS));
    struct Seen {
        QString packets, bytes, status, elapsed;
        int pos = -1;
        bool clock = true;
    };
    const auto sample = [&] {
        return Seen{m_dlg->ControlText(IDC_PACKETS), m_dlg->ControlText(IDC_SENT_BYTES),
                    m_dlg->ControlText(IDC_LAST_STATUS), m_dlg->ControlText(IDC_ELAPSED),
                    progress->value(), m_dlg->ElapsedClockRunning()};
    };
    Seen atBox;
    m_boxes->SetHold(2600);  // more than two ticks of a clock that went on
    m_boxes->SetOnShown([&](const ShownBox&) { atBox = sample(); });
    Send();

    // The receiver has every packet and saves for 1.5 s before it asks to terminate.
    QVERIFY(SpinUntil([&] { return m_sim->Current().counters.nPacketsAccepted >= 6; }, 10000));
    Spin(500);
    const Seen saving = sample();
    QCOMPARE(saving.status, QStringLiteral("Waiting terminate request"));
    QCOMPARE(saving.packets, QStringLiteral("6"));
    QCOMPARE(saving.bytes, QString::number(SIZE));
    QCOMPARE(saving.pos, 6);
    QCOMPARE(progress->maximum(), 6);

    QVERIFY(SpinUntil([&] { return m_dlg->Downloader().IsIdle(); }, 15000));
    QCOMPARE(m_boxes->Texts(), std::vector<QString>{QStringLiteral("Download end successfully.")});
    QCOMPARE(atBox.status, QStringLiteral("Download end successfully."));
    QCOMPARE(atBox.packets, QStringLiteral("6"));
    QCOMPARE(atBox.bytes, QString::number(SIZE));
    QCOMPARE(atBox.pos, 6);
    // The clock stopped before the box came, and the box's 2.6 s added nothing to it.
    QVERIFY(!atBox.clock);
    QCOMPARE(m_dlg->ControlText(IDC_ELAPSED), atBox.elapsed);
    QVERIFY2(atBox.elapsed == QLatin1String("00:01") || atBox.elapsed == QLatin1String("00:02"),
             qPrintable(atBox.elapsed));
    // And so it stays until the next Send.
    const Seen after = sample();
    QCOMPARE(after.packets, QStringLiteral("6"));
    QCOMPARE(after.pos, 6);
    QCOMPARE(m_sim->WaitFinished(std::chrono::seconds(5)), SimOutcome::Success);
}

void TestLoaderTransfer::refusedStartsShowTheirReason_data() {
    QTest::addColumn<QString>("reason");
    QTest::newRow("image refused") << QStringLiteral("Invalid file: magic number miss match");
    QTest::newRow("port not opened") << QStringLiteral(" Open Error!");
}

// A refused start after a successful transfer: the status field gives the refusal's reason,
// not the last outcome beside the new choice.
void TestLoaderTransfer::refusedStartsShowTheirReason() {
    QFETCH(QString, reason);
    QVERIFY(m_sim->Start());
    QString path = Image(1500);
    m_dlg->SetChooser([&](QFileDialog&) { return path; });
    Send();
    QVERIFY(SpinUntil([&] { return m_dlg->Downloader().IsIdle(); }, 15000));
    QCOMPARE(m_dlg->ControlText(IDC_LAST_STATUS), QStringLiteral("Download end successfully."));
    m_boxes->Clear();

    QString expected = reason;
    if (reason.startsWith(QLatin1Char(' '))) {
        const QString missing = QString::fromStdString(m_images->Dir()) + "/no-such-port";
        CPortCombo* combo = m_dlg->PortCombo();
        combo->lineEdit()->selectAll();
        QTest::keyClicks(combo->lineEdit(), missing);
        expected = missing + reason;
        path = Image(1500);
    } else {
        path = Image(1500, 0x00252104);
    }
    m_dlg->SetChosenFile(path);
    Send();
    QVERIFY(m_dlg->Downloader().IsIdle());
    QCOMPARE(m_boxes->Texts(), std::vector<QString>{expected});
    QCOMPARE(m_dlg->ControlText(IDC_LAST_STATUS), expected);

    // A chooser cancelled afterwards refuses nothing new and leaves the reason standing.
    m_dlg->SetChosenFile(QString::fromStdString(m_images->Dir()) + "/gone.auc");
    m_dlg->SetChooser([&](QFileDialog&) { return QString(); });
    Send();
    QCOMPARE(m_boxes->Texts().size(), size_t(1));
    QCOMPARE(m_dlg->ControlText(IDC_LAST_STATUS), expected);
}

// The retry limit: its message stands in the status field while its box is up and after, not
// the step the transfer was in.
void TestLoaderTransfer::retryLimitShowsItsMessage() {
    SimOptions options;
    // Every packet answered with more unrecognised bytes than the retry limit allows.
    options.hook = [](const SimHostEvent& e) -> std::optional<std::vector<std::uint8_t>> {
        if (e.kind != SimLogEntry::Packet) return std::nullopt;
        return std::vector<std::uint8_t>(1600, 0x41);
    };
    const QString path = StartWithImage(options, 1500);
    QVERIFY(!path.isEmpty());
    QString statusAtBox;
    bool clockAtBox = true;
    m_boxes->SetOnShown([&](const ShownBox&) {
        statusAtBox = m_dlg->ControlText(IDC_LAST_STATUS);
        clockAtBox = m_dlg->ElapsedClockRunning();
    });
    Send();
    QVERIFY(SpinUntil([&] { return m_dlg->Downloader().IsIdle(); }, 30000));
    const QString message = QStringLiteral("IRD No response: Retry download.");
    QCOMPARE(m_boxes->Texts(), std::vector<QString>{message});
    QCOMPARE(statusAtBox, message);
    QVERIFY(!clockAtBox);
    QCOMPARE(m_dlg->ControlText(IDC_LAST_STATUS), message);
    QCOMPARE(m_dlg->ControlText(IDC_RETRY), QStringLiteral("1501"));
}

// The largest image has 65,536 packets: its bar's range is that count, not 65,536 taken
// modulo 65,536 (0, a bar that never moves).
void TestLoaderTransfer::largestImageGetsItsPacketCountAsRange() {
    SimOptions options;
    options.bNeverAnswer = true;
    const QString path = StartWithImage(options, MAX_IMAGE_DATA_SIZE);
    QVERIFY(!path.isEmpty());
    Send();
    QVERIFY(!m_dlg->Downloader().IsIdle());
    auto* progress = qobject_cast<QProgressBar*>(m_dlg->Control(IDC_PROGRESS));
    QCOMPARE(progress->minimum(), 0);
    QCOMPARE(progress->maximum(), 65536);
    QCOMPARE(m_dlg->ControlText(IDC_TOTAL_BYTES), QStringLiteral("66912255"));
}

// On a clean line paced like the real one, every step succeeds the first time: the retry
// count, sampled all through the transfer, never leaves 0.
void TestLoaderTransfer::cleanPacedLineShowsNoRetry() {
    if (qEnvironmentVariableIsSet("QUORVEL_TIMING_ALONE"))
        QSKIP("runs alone, as ui_transfer_timing");
    SimOptions options;
    options.nBaud = 115200;
    const QString path = StartWithImage(options, 12 * 1021);
    QVERIFY(!path.isEmpty());
    QStringList retries;
    int samples = 0;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, [&] {
        ++samples;
        const QString retry = m_dlg->ControlText(IDC_RETRY);
        if (retry != QLatin1String("0") && !retries.contains(retry)) retries << retry;
    });
    sampler.start(5);
    Send();
    QVERIFY(SpinUntil([&] { return m_dlg->Downloader().IsIdle(); }, 20000));
    sampler.stop();
    QCOMPARE(m_boxes->Texts(), std::vector<QString>{QStringLiteral("Download end successfully.")});
    QVERIFY2(retries.isEmpty(), qPrintable(QStringLiteral("Retry showed %1 in %2 samples")
                                               .arg(retries.join(QStringLiteral(", ")))
                                               .arg(samples)));
    QVERIFY(samples > 50);
}

// The adapter is pulled mid-transfer and does not come back: the window says so as soon as the
// engine gives up on the port (5 s), in the status field and a box, with the clock stopped,
// not after the retry limit's 75 s.
void TestLoaderTransfer::pulledCableShowsItsReason() {
    auto adapter = std::make_unique<CIrdSimulator>();
    QVERIFY2(adapter->Open(), adapter->LastError().c_str());
    SimOptions options;
    options.bOnce = true;
    options.nGoAwayAfter = 3;
    adapter->SetOptions(options);
    QVERIFY(adapter->Start());
    // The port's name stays; the device behind it goes with the adapter.
    const std::string port = m_images->Dir() + "/adapter";
    QCOMPARE(symlink(adapter->SlavePath().c_str(), port.c_str()), 0);
    CPortCombo* combo = m_dlg->PortCombo();
    combo->lineEdit()->selectAll();
    QTest::keyClicks(combo->lineEdit(), QString::fromStdString(port));
    const QString path = Image(20 * 1021);
    m_dlg->SetChooser([&](QFileDialog&) { return path; });
    bool clockAtBox = true;
    QString statusAtBox;
    m_boxes->SetOnShown([&](const ShownBox&) {
        clockAtBox = m_dlg->ElapsedClockRunning();
        statusAtBox = m_dlg->ControlText(IDC_LAST_STATUS);
    });
    Send();
    QVERIFY(SpinUntil([&] { return m_dlg->Downloader().LinkHungUp(); }, 10000));
    adapter.reset();
    unlink(port.c_str());
    QElapsedTimer gone;
    gone.start();
    QVERIFY(SpinUntil([&] { return m_dlg->Downloader().IsIdle(); }, 30000));
    QVERIFY2(gone.elapsed() < 10000, qPrintable(QString::number(gone.elapsed())));
    const QString reason = QString::fromLatin1(MSG_PORT_GONE);
    QCOMPARE(m_boxes->Texts(), std::vector<QString>{reason});
    QCOMPARE(statusAtBox, reason);
    QVERIFY(!clockAtBox);
    QCOMPARE(m_dlg->ControlText(IDC_LAST_STATUS), reason);
}

// Windows come and go at random moments of their transfers while the worker, with an unpaced
// receiver, sends the window an update every few microseconds: every end must come without a
// deadlock, and no worker may outlive its window.
void TestLoaderTransfer::stressCancelAndCloseUnderUpdates() {
    QVERIFY(m_sim->Start());
    m_boxes->SetAnswer(QMessageBox::Yes);
    m_dlg.reset();
    const QString image = Image(20 * 1021);
    const QString other = Image(1021);
    const quint32 seed = TestSeed();
    QRandomGenerator random(seed);
    // About as long as a whole transfer takes here, so that some rounds meet the worker's own end.
    constexpr int WHOLE_MS = 100;
    enum Action { Cancel, CloseBox, Esc, Destroy, Open, SendAgain, ActionCount };
    int done[ActionCount] = {};
    int finishedFirst = 0;

    for (int round = 0; round < 60; ++round) {
        auto dlg = std::make_unique<CLoaderDlg>();
        dlg->show();
        dlg->SetChooser([&](QFileDialog&) { return dlg->FilePath().empty() ? image : other; });
        QTest::mouseClick(dlg->Control(IDC_SEND), Qt::LeftButton);
        QVERIFY(!dlg->Downloader().IsIdle());
        Spin(static_cast<int>(random.bounded(WHOLE_MS)));
        finishedFirst += dlg->Downloader().IsIdle() ? 1 : 0;

        const auto action = static_cast<Action>(random.bounded(int(ActionCount)));
        ++done[action];
        switch (action) {
            case Cancel:
                QTest::mouseClick(dlg->Control(IDC_CANCEL_TRANSFER), Qt::LeftButton);
                QVERIFY(!dlg->isVisible());
                break;
            case CloseBox:
                dlg->close();
                break;
            case Esc:
                QTest::keyClick(dlg.get(), Qt::Key_Escape);
                break;
            case Destroy:
                break;
            case Open:
                QTest::mouseClick(dlg->Control(IDC_OPEN), Qt::LeftButton);
                QVERIFY(dlg->Downloader().IsIdle());
                QCOMPARE(dlg->ControlText(IDC_FILE_PATH), other);
                break;
            case SendAgain:
                QTest::mouseClick(dlg->Control(IDC_SEND), Qt::LeftButton);
                QTest::mouseClick(dlg->Control(IDC_CANCEL_TRANSFER), Qt::LeftButton);
                break;
            case ActionCount:
                break;
        }
        if (action != Destroy && action != Open) QVERIFY(!dlg->isVisible());
        QCOMPARE(dlg->OffThreadWidgetCalls(), 0);
        dlg.reset();
        // The receiver may still be taking in what was written before the window went, later on
        // a loaded machine: wait for its log to stand still. A worker that outlived its window
        // calls every 50 ms, so the log never would.
        bool settled = false;
        for (int look = 0; look < 30 && !settled; ++look) {
            const size_t before = HostEntryCount();
            Spin(100);
            settled = HostEntryCount() == before;
        }
        QVERIFY2(
            settled,
            qPrintable(QStringLiteral("round %1: the host wrote after its window went (replay with "
                                      "QUORVEL_TEST_SEED=%2)")
                           .arg(round)
                           .arg(seed)));
    }
    qInfo(
        "cancel %d, close box %d, Esc %d, destroyed %d, Open %d, Send again %d; %d transfers ended "
        "first",
        done[Cancel], done[CloseBox], done[Esc], done[Destroy], done[Open], done[SendAgain],
        finishedFirst);

    // The line and the receiver are still in order: a last window sends a whole image.
    m_dlg = std::make_unique<CLoaderDlg>();
    m_dlg->show();
    m_dlg->SetChooser([&](QFileDialog&) { return image; });
    const int sessions = m_sim->SessionsFinished();
    QElapsedTimer whole;
    whole.start();
    Send();
    QVERIFY(SpinUntil([&] { return m_dlg->Downloader().IsIdle(); }, 15000));
    QCOMPARE(m_dlg->ControlText(IDC_LAST_STATUS), QStringLiteral("Download end successfully."));
    qInfo("a whole transfer of 20 packets: %lld ms", static_cast<long long>(whole.elapsed()));
    QTRY_VERIFY_WITH_TIMEOUT(m_sim->SessionsFinished() > sessions, 5000);
    const std::optional<SimSessionResult> last = m_sim->Result(0);
    QVERIFY(last.has_value());
    QCOMPARE(last->outcome, SimOutcome::Success);
    QVERIFY(last->bVerified);
}

QTEST_MAIN(TestLoaderTransfer)
#include "tst_loader_transfer.moc"
