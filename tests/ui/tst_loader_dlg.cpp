// The window on its own: template, port field, menu, chooser setup, clock. Every COM name points
// at a pseudo-terminal, so the link the window's engine opens at start is a real terminal.

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QFrame>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "box_accepter.h"
#include "window_ports.h"
#include "com_ptys.h"
#include "transfer/downloader_owner.h"
#include "transfer/protocol.h"
#include "transfer/upgrade_image.h"
#include "pty_pair.h"
#include "test_image.h"
#include "ui/dialog_units.h"
#include "ui/elided_label.h"
#include "ui/elided_line_edit.h"
#include "ui/loader_dlg.h"
#include "ui/loader_texts.h"
#include "ui/port_combo.h"
#include "ui/resource.h"
#include "ui/text_area.h"

namespace {

struct ExpectedControl {
    int nId;
    const char* szQtClass;
    const char* szTemplateClass;
    const char* szText;
    bool bEnabled;
    bool bTabStop;
    bool bSunken;
    bool bCentred;
    int x, y, cx, cy;  // dialog units
};

// The window's controls as the user meets them, in tab order, where the layout puts them.
// clang-format off
const ExpectedControl EXPECTED[] = {
    {IDOK, "QPushButton", "BUTTON", "OK", true, true, false, false, 7, 132, 50, 14},
    {IDC_SENT_BYTES, "QLabel", "STATIC", "0", true, false, true, true, 39, 112, 28, 14},
    {IDC_PORT, "CPortCombo", "COMBOBOX", "COM1", true, true, false, false, 54, 28, 50, 72},
    {IDC_RECEIVE, "QPushButton", "BUTTON", "Receive program from IRD", false, true, false, false, 227, 28, 113, 14},
    {IDC_SEND, "QPushButton", "BUTTON", "Send program to IRD", true, true, false, false, 109, 28, 113, 14},
    {IDC_FILE_LABEL, "QLabel", "STATIC", "File to send", true, false, false, false, 7, 10, 39, 8},
    {IDC_OPEN, "QPushButton", "BUTTON", "Open", true, true, false, false, 290, 7, 50, 14},
    {IDC_STATIC, "QLabel", "STATIC", "Port", true, false, false, false, 7, 31, 14, 8},
    {IDC_ELAPSED, "QLabel", "STATIC", "00:00", true, false, true, true, 54, 47, 23, 14},
    {IDC_PROGRESS, "QProgressBar", "msctls_progress32", "", true, false, false, false, 7, 91, 333, 14},
    {IDC_LAST_STATUS, "CElidedLabel", "STATIC", "", true, false, true, false, 54, 68, 286, 14},
    {IDC_PACKETS, "QLabel", "STATIC", "0", true, false, true, true, 309, 112, 28, 14},
    {IDC_RETRY, "QLabel", "STATIC", "0", true, false, true, true, 270, 47, 23, 14},
    {IDC_ACK, "QLabel", "STATIC", "", true, false, true, true, 317, 47, 23, 14},
    {IDC_TOTAL_BYTES, "QLabel", "STATIC", "0", true, false, true, true, 164, 112, 28, 14},
    {IDC_STATIC, "QLabel", "STATIC", "Elapsed time", true, false, false, false, 7, 50, 42, 8},
    {IDC_STATIC, "QLabel", "STATIC", "Total", true, false, false, false, 142, 115, 17, 8},
    {IDC_EXPECTED_LABEL, "QLabel", "STATIC", "Expected time", true, false, false, false, 93, 50, 50, 8},
    {IDC_EXPECTED, "QLabel", "STATIC", "00:00", true, false, true, true, 147, 47, 23, 14},
    {IDC_FILE_PATH, "CElidedLabel", "STATIC", "", true, false, true, false, 55, 7, 229, 14},
    {IDC_STATIC, "QLabel", "STATIC", "Last status", true, false, false, false, 7, 71, 38, 8},
    {IDC_STATIC, "QLabel", "STATIC", "Retry", true, false, false, false, 247, 50, 18, 8},
    {IDC_STATIC, "QLabel", "STATIC", "Packets", true, false, false, false, 279, 115, 27, 8},
    {IDC_STATIC, "QLabel", "STATIC", "Sending", true, false, false, false, 7, 115, 27, 8},
    {IDC_STATIC, "QLabel", "STATIC", "Byte", true, false, false, false, 70, 115, 15, 8},
    {IDC_STATIC, "QLabel", "STATIC", "Byte", true, false, false, false, 195, 115, 15, 8},
    {IDC_STATIC, "QLabel", "STATIC", "Ack", true, false, false, false, 300, 50, 13, 8},
    {IDC_CANCEL_TRANSFER, "QPushButton", "BUTTON", "Cancel", true, true, false, false, 290, 132, 50, 14},
};
// clang-format on

OwnerUpdate Text(int nId, const char* text) {
    OwnerUpdate update;
    update.nId = nId;
    update.text = text;
    return update;
}

OwnerUpdate Pos(int nPos) {
    OwnerUpdate update;
    update.kind = OwnerUpdate::ProgressPos;
    update.nValue = nPos;
    return update;
}

using Updates = std::vector<OwnerUpdate>;

// The text a label has each time it is painted.
class CPaintRecorder : public QObject {
public:
    explicit CPaintRecorder(QLabel* label) : m_label(label) { label->installEventFilter(this); }
    const std::vector<QString>& Texts() const { return m_texts; }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_label && event->type() == QEvent::Paint)
            m_texts.push_back(m_label->text());
        return QObject::eventFilter(watched, event);
    }

private:
    QLabel* m_label;
    std::vector<QString> m_texts;
};

}  // namespace

Q_DECLARE_METATYPE(Updates)

class TestLoaderDlg : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void controlsFollowTheTemplate();
    void controlRectanglesInPixels();
    void textsFitTheirControls_data();
    void textsFitTheirControls();
    void textAreaFromTheControlsOwnMetrics();
    void longPortNameInTheTooltip();
    void enterInThePortFieldClosesNothing_data();
    void enterInThePortFieldClosesNothing();
    void ownerCallsTouchWidgetsOnTheirThread();
    void updatesThatChangeNothingStayOnTheWorker_data();
    void updatesThatChangeNothingStayOnTheWorker();
    void paintingsAreSpacedAndTheLastTextIsPainted();
    void aTripAppliesTheTextsAndNeverPaints();
    void theClockAndTheOutcomeArePaintedAtOnce_data();
    void theClockAndTheOutcomeArePaintedAtOnce();
    void dialogUnits_data();
    void dialogUnits();
    void windowFrame();
    void tabOrderAndFocus();
    void portListAfterInit();
    void selectedPort_data();
    void selectedPort();
    void discoveredPortsRefreshWhenTheListOpens();
    void portFieldSavedOnlyByOk();
    void aboutItem();
    void chooserSetup();
    void chooserCancelledChangesNothing();
    void clockTicks_data();
    void clockTicks();
    void foreignTimerChangesNothing();
    void receiveStartsTheClockOnly();
    void clockPeriod();
    void realTimerDrivesTheClock();
    void longTextsKeepTheirEnds_data();
    void longTextsKeepTheirEnds();
    void fontFollowsTheDesktop_data();
    void fontFollowsTheDesktop();
    void largeWindowStaysOnTheScreen();
    void startupErrorComesOverTheShownWindow();
    void firstAdapterIsTheDefaultPort();
    void systemConsoleIsNotOpenedAtStart();
    void lowerCaseComName();
    void accessibleNamesAndLabels();
    void fieldValuesFollowTheTextsWhileAssistiveTechnologyListens();
    void keyboardShortcuts_data();
    void keyboardShortcuts();

private:
    std::unique_ptr<CComPtys> m_ports;
    std::unique_ptr<CBoxAccepter> m_boxes;
    std::unique_ptr<CLoaderDlg> m_dlg;
};

void TestLoaderDlg::initTestCase() {
    FindNoAdapters();
    m_ports = std::make_unique<CComPtys>();
    QVERIFY(m_ports->Ok());
}

void TestLoaderDlg::cleanupTestCase() {
    m_ports.reset();
}

void TestLoaderDlg::init() {
    m_boxes = std::make_unique<CBoxAccepter>();
    m_dlg = std::make_unique<CLoaderDlg>();
}

void TestLoaderDlg::cleanup() {
    if (m_dlg &&
        QTest::currentTestFunction() != QLatin1String("ownerCallsTouchWidgetsOnTheirThread"))
        QCOMPARE(m_dlg->OffThreadWidgetCalls(), 0);
    m_dlg.reset();
    m_boxes.reset();
}

void TestLoaderDlg::controlsFollowTheTemplate() {
    const std::vector<QWidget*>& controls = m_dlg->Controls();
    QCOMPARE(controls.size(), std::size(EXPECTED));
    for (size_t i = 0; i < controls.size(); ++i) {
        const ExpectedControl& want = EXPECTED[i];
        QWidget* got = controls[i];
        const QString where = QStringLiteral("control %1").arg(i + 1);
        QVERIFY2(got->property("controlId").toInt() == want.nId, qPrintable(where));
        QCOMPARE(QString::fromLatin1(got->metaObject()->className()),
                 QString::fromLatin1(want.szQtClass));
        QCOMPARE(got->property("templateClass").toString(),
                 QString::fromLatin1(want.szTemplateClass));
        QVERIFY2(got->isEnabled() == want.bEnabled, qPrintable(where));
        QVERIFY2((got->focusPolicy() & Qt::TabFocus) == (want.bTabStop ? Qt::TabFocus : 0),
                 qPrintable(where));
        // Created in template order, which Qt takes as the tab order.
        if (i > 0)
            QVERIFY2(m_dlg->children().indexOf(controls[i - 1]) < m_dlg->children().indexOf(got),
                     qPrintable(where));
        if (auto* label = qobject_cast<QLabel*>(got)) {
            QCOMPARE(label->text(), QString::fromLatin1(want.szText));
            QVERIFY2((label->frameShadow() == QFrame::Sunken &&
                      label->frameShape() != QFrame::NoFrame) == want.bSunken,
                     qPrintable(where));
            QVERIFY2(((label->alignment() & Qt::AlignHCenter) != 0) == want.bCentred,
                     qPrintable(where));
        } else if (auto* button = qobject_cast<QPushButton*>(got)) {
            QCOMPARE(button->text(), QString::fromLatin1(want.szText));
        } else if (auto* combo = qobject_cast<QComboBox*>(got)) {
            QVERIFY(combo->isEditable());
            QCOMPARE(combo->currentText(), QString::fromLatin1(want.szText));
        } else if (auto* progress = qobject_cast<QProgressBar*>(got)) {
            QVERIFY(!progress->isTextVisible());
            QCOMPARE(progress->value(), 0);
        }
        // Every control lies within the window.
        QVERIFY2(QRect(QPoint(0, 0), m_dlg->size()).contains(got->geometry()), qPrintable(where));
    }
    QCOMPARE(m_dlg->Control(IDC_PROGRESS), static_cast<QWidget*>(controls[9]));
    QCOMPARE(m_dlg->Control(IDC_CANCEL_TRANSFER), static_cast<QWidget*>(controls[27]));
    QVERIFY(qobject_cast<QPushButton*>(m_dlg->Control(IDOK))->isDefault());
}

void TestLoaderDlg::controlRectanglesInPixels() {
    // The dialog manager's base units, taken from the window's font here and not from the
    // window's own conversion.
    const QFontMetrics metrics(m_dlg->font());
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    const int baseX = (letters / 26 + 1) / 2;
    const int baseY = metrics.height();
    const CDialogUnits units(m_dlg->font());
    QCOMPARE(units.BaseX(), baseX);
    QCOMPARE(units.BaseY(), baseY);
    // du * base / 4 (x) or / 8 (y), rounded half up.
    const auto x = [&](int du) { return (du * baseX + 2) / 4; };
    const auto y = [&](int du) { return (du * baseY + 4) / 8; };
    QCOMPARE(m_dlg->size(), QSize(x(347), y(153)));

    const std::vector<QWidget*>& controls = m_dlg->Controls();
    QCOMPARE(controls.size(), std::size(EXPECTED));
    for (size_t i = 0; i < controls.size(); ++i) {
        const ExpectedControl& want = EXPECTED[i];
        QRect expected(x(want.x), y(want.y), x(want.cx), y(want.cy));
        // A combo box's height in the layout is that of its list opened; the field is as high
        // as the style makes it.
        if (qobject_cast<QComboBox*>(controls[i]) != nullptr)
            expected.setHeight(controls[i]->sizeHint().height());
        QVERIFY2(controls[i]->geometry() == expected,
                 qPrintable(QStringLiteral("control %1 (%2) at %3,%4 %5x%6, not %7,%8 %9x%10")
                                .arg(i + 1)
                                .arg(QString::fromLatin1(want.szText))
                                .arg(controls[i]->x())
                                .arg(controls[i]->y())
                                .arg(controls[i]->width())
                                .arg(controls[i]->height())
                                .arg(expected.x())
                                .arg(expected.y())
                                .arg(expected.width())
                                .arg(expected.height())));
    }
}

void TestLoaderDlg::textsFitTheirControls_data() {
    QTest::addColumn<int>("index");  // in template order
    QTest::addColumn<QString>("text");
    for (size_t i = 0; i < std::size(EXPECTED); ++i) {
        const QString text = QString::fromLatin1(EXPECTED[i].szText);
        if (!text.isEmpty() && QLatin1String(EXPECTED[i].szQtClass) != "CPortCombo")
            QTest::addRow("%s (control %d)", EXPECTED[i].szText, int(i + 1)) << int(i) << text;
    }
    // The largest image: its figures, and its expected time (a transfer as long as that shows it
    // as its elapsed time too). Checked against the engine's own figures below.
    const auto index = [](int nId) {
        for (size_t i = 0; i < std::size(EXPECTED); ++i)
            if (EXPECTED[i].nId == nId) return int(i);
        return -1;
    };
    QTest::newRow("total bytes") << index(IDC_TOTAL_BYTES) << "66912255";
    QTest::newRow("bytes sent") << index(IDC_SENT_BYTES) << "66911235";
    QTest::newRow("packets sent") << index(IDC_PACKETS) << "65536";
    QTest::newRow("expected time") << index(IDC_EXPECTED) << "134:14";
    QTest::newRow("elapsed time") << index(IDC_ELAPSED) << "134:14";
    QTest::newRow("retry limit") << index(IDC_RETRY) << "1501";
    QTest::newRow("ack") << index(IDC_ACK) << "0x00";
    QTest::newRow("longest step") << index(IDC_LAST_STATUS) << "Sending connect request re ack";
    QTest::newRow("no response") << index(IDC_LAST_STATUS) << "IRD No response: Retry download.";
}

void TestLoaderDlg::textsFitTheirControls() {
    QFETCH(int, index);
    QFETCH(QString, text);
    QCOMPARE(QString::number(MAX_IMAGE_DATA_SIZE), QStringLiteral("66912255"));
    QCOMPARE(QString::number(LastPacketIndex(MAX_IMAGE_DATA_SIZE) + 1), QStringLiteral("65536"));
    QCOMPARE(QString::fromStdString(FormatMinutesSeconds(ExpectedSeconds(MAX_IMAGE_DATA_SIZE))),
             QStringLiteral("134:14"));
    QVERIFY(index >= 0);
    QWidget* control = m_dlg->Controls().at(size_t(index));
    m_dlg->SetDlgItemText(EXPECTED[index].nId, text.toUtf8().constData());
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
    const QRect area = TextArea(control);
    const QFontMetrics metrics = control->fontMetrics();
    const int width = metrics.horizontalAdvance(text);
    QVERIFY2(width <= area.width() && metrics.height() <= area.height(),
             qPrintable(QStringLiteral("\"%1\" takes %2x%3 in %4 at %5 px, room for %6x%7")
                            .arg(text)
                            .arg(width)
                            .arg(metrics.height())
                            .arg(QFontInfo(control->font()).family())
                            .arg(QFontInfo(control->font()).pixelSize())
                            .arg(area.width())
                            .arg(area.height())));
}

// The window's own TextArea, held against what each control's geometry gives: its size, frame,
// margin, indent and contents margins, set here and so known without asking the function.
void TestLoaderDlg::textAreaFromTheControlsOwnMetrics() {
    QLabel plain(QStringLiteral("0x00"));
    plain.resize(120, 30);
    plain.setMargin(3);
    QCOMPARE(TextArea(&plain), QRect(3, 3, 114, 24));

    // A framed label with the default indent: half an x beyond its margin on the aligned side.
    QLabel framed(QStringLiteral("0x00"));
    framed.resize(120, 30);
    framed.setFrameStyle(QFrame::Box | QFrame::Plain);
    framed.setLineWidth(2);
    framed.setMargin(1);
    framed.setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    const int halfX = framed.fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2;
    const int left = 2 + halfX;
    QCOMPARE(TextArea(&framed), QRect(left, 3, 120 - 3 - left, 24));

    QLabel right(QStringLiteral("66912255"));
    right.resize(120, 30);
    right.setIndent(5);
    right.setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QCOMPARE(TextArea(&right), QRect(0, 0, 115, 30));

    // Any other control: its contents, not nothing (a null area would make every text "fit").
    QWidget other;
    other.resize(50, 40);
    other.setContentsMargins(4, 5, 6, 7);
    QCOMPARE(TextArea(&other), QRect(4, 5, 40, 28));

    // A button at its own size hint has room for its text, inside its bevel.
    QPushButton button(QStringLiteral("Cancel"));
    button.resize(button.sizeHint());
    const QRect area = TextArea(&button);
    QVERIFY(button.rect().contains(area));
    QVERIFY(area.width() < button.width());
    QVERIFY(area.width() >= button.fontMetrics().horizontalAdvance(button.text()));
    QVERIFY(area.height() >= button.fontMetrics().height());
}

void TestLoaderDlg::longPortNameInTheTooltip() {
    const QString path =
        QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0");
    CPortCombo* combo = m_dlg->PortCombo();
    combo->lineEdit()->selectAll();
    QTest::keyClicks(combo->lineEdit(), path);
    QCOMPARE(combo->toolTip(), path);
    combo->setCurrentIndex(2);
    QCOMPARE(combo->toolTip(), QStringLiteral("COM3"));
    // A list entry's description is not cut off either.
    combo->SetDiscovery([] {
        return std::vector<SerialPortInfo>{
            {"/dev/ttyUSB0", "", "CP2102 USB to UART Bridge Controller", "10c4", "ea60", ""}};
    });
    m_dlg->show();
    combo->showPopup();
    QAbstractItemView* list = combo->view();
    const QString entry = combo->itemText(4);
    QCOMPARE(entry, QStringLiteral("/dev/ttyUSB0 - CP2102 USB to UART Bridge Controller"));
    QVERIFY2(list->fontMetrics().horizontalAdvance(entry) <= list->viewport()->width(),
             qPrintable(QString::number(list->viewport()->width())));
    combo->hidePopup();
    // So is the full path of the image.
    const std::string image(200, 'a');
    m_dlg->SetDlgItemText(IDC_FILE_PATH, ("/" + image).c_str());
    QCOMPARE(m_dlg->Control(IDC_FILE_PATH)->toolTip(), QString::fromStdString("/" + image));
}

void TestLoaderDlg::enterInThePortFieldClosesNothing_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("Enter") << int(Qt::Key_Enter);
}

void TestLoaderDlg::enterInThePortFieldClosesNothing() {
    QFETCH(int, key);
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowActive(m_dlg.get()));
    QLineEdit* field = m_dlg->PortCombo()->lineEdit();
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, "/dev/ttyUSB7");
    QTest::keyClick(field, Qt::Key(key));
    QVERIFY(m_dlg->isVisible());
    QCOMPARE(m_dlg->result(), 0);
    QCOMPARE(m_dlg->PortCombo()->currentText(), QStringLiteral("/dev/ttyUSB7"));
    QCOMPARE(m_dlg->GetSelectedPort(), std::string("/dev/ttyUSB7"));
    // Not saved as OK would: only OK saves the field.
    QCOMPARE(m_dlg->PortValue(), std::string("COM1"));
    QVERIFY(m_boxes->Boxes().empty());
    // Enter elsewhere still presses the default button.
    m_dlg->Control(IDC_OPEN)->setFocus();
    m_dlg->Control(IDOK)->setFocus();
    QTest::keyClick(m_dlg->Control(IDOK), Qt::Key(key));
    QVERIFY(!m_dlg->isVisible());
    QCOMPARE(m_dlg->result(), int(QDialog::Accepted));
}

void TestLoaderDlg::ownerCallsTouchWidgetsOnTheirThread() {
    m_dlg->show();
    std::atomic<bool> done{false};
    std::thread worker([&] {
        m_dlg->SetDlgItemText(IDC_LAST_STATUS, "Sendig data packet");
        m_dlg->SetDlgItemText(IDC_RETRY, "7");
        m_dlg->SetProgressRange(40);
        m_dlg->SetProgressPos(12);
        m_dlg->StartElapsedClock();
        m_dlg->KillElapsedTimer();
        m_dlg->MessageBox("Download end successfully.", "");
        done = true;
    });
    QTRY_VERIFY(done.load());
    worker.join();
    QCOMPARE(m_dlg->ControlText(IDC_LAST_STATUS), QStringLiteral("Sendig data packet"));
    QCOMPARE(m_dlg->ControlText(IDC_RETRY), QStringLiteral("7"));
    auto* progress = qobject_cast<QProgressBar*>(m_dlg->Control(IDC_PROGRESS));
    QCOMPARE(progress->maximum(), 40);
    QCOMPARE(progress->value(), 12);
    QVERIFY(!m_dlg->ElapsedClockRunning());
    QCOMPARE(m_boxes->Texts(), std::vector<QString>{QStringLiteral("Download end successfully.")});
    QCOMPARE(m_dlg->OffThreadWidgetCalls(), 0);

    // The check itself: a control reached straight from another thread is counted.
    std::thread([&] { m_dlg->Control(IDC_RETRY); }).join();
    QCOMPARE(m_dlg->OffThreadWidgetCalls(), 1);
}

void TestLoaderDlg::updatesThatChangeNothingStayOnTheWorker_data() {
    QTest::addColumn<Updates>("before");  // applied first, on the window's thread
    QTest::addColumn<Updates>("batch");   // then from a worker
    QTest::addColumn<bool>("trip");       // whether the batch needs the window's thread
    QTest::addColumn<Updates>("shown");   // what the controls show afterwards

    const Updates none;
    QTest::newRow("what the controls show already")
        << none << Updates{Text(IDC_LAST_STATUS, ""), Text(IDC_RETRY, "0"), Pos(0)} << false
        << Updates{Text(IDC_LAST_STATUS, ""), Text(IDC_RETRY, "0"), Pos(0)};
    QTest::newRow("changed and changed back in one batch")
        << none << Updates{Text(IDC_RETRY, "1"), Text(IDC_RETRY, "0")} << false
        << Updates{Text(IDC_RETRY, "0")};
    QTest::newRow("calling the receiver once more")
        << Updates{Text(IDC_LAST_STATUS, "Waiting connect request ack")}
        << Updates{Text(IDC_RETRY, "1"), Text(IDC_LAST_STATUS, "Sending connect request"),
                   Text(IDC_RETRY, "0"), Text(IDC_LAST_STATUS, "Waiting connect request ack")}
        << false
        << Updates{Text(IDC_LAST_STATUS, "Waiting connect request ack"), Text(IDC_RETRY, "0")};
    QTest::newRow("the outcome the window wrote itself")
        << Updates{Text(IDC_LAST_STATUS, "Download Fail.")}
        << Updates{Text(IDC_LAST_STATUS, "Download Fail.")} << false
        << Updates{Text(IDC_LAST_STATUS, "Download Fail.")};
    QTest::newRow("the bar forward and back")
        << Updates{Pos(5)} << Updates{Pos(6), Pos(5)} << false << Updates{Pos(5)};
    QTest::newRow("a retry count that grew")
        << Updates{Text(IDC_LAST_STATUS, "Waiting data ACK"), Text(IDC_RETRY, "3")}
        << Updates{Text(IDC_RETRY, "4"), Text(IDC_LAST_STATUS, "Waiting data ACK")} << true
        << Updates{Text(IDC_LAST_STATUS, "Waiting data ACK"), Text(IDC_RETRY, "4")};
    QTest::newRow("the last of two texts")
        << none
        << Updates{Text(IDC_LAST_STATUS, "Sendig data packet"),
                   Text(IDC_LAST_STATUS, "Waiting data ACK")}
        << true << Updates{Text(IDC_LAST_STATUS, "Waiting data ACK")};
    QTest::newRow("one of several controls changed")
        << Updates{Text(IDC_ACK, "0xe7")}
        << Updates{Text(IDC_ACK, "0xe7"), Pos(3), Text(IDC_SENT_BYTES, "3063"),
                   Text(IDC_PACKETS, "3")}
        << true
        << Updates{Text(IDC_ACK, "0xe7"), Pos(3), Text(IDC_SENT_BYTES, "3063"),
                   Text(IDC_PACKETS, "3")};
}

void TestLoaderDlg::updatesThatChangeNothingStayOnTheWorker() {
    QFETCH(Updates, before);
    QFETCH(Updates, batch);
    QFETCH(bool, trip);
    QFETCH(Updates, shown);
    m_dlg->show();
    m_dlg->ApplyUpdates(before);
    const int trips = m_dlg->UpdateTrips();

    std::promise<void> applied;
    std::future<void> returned = applied.get_future();
    std::thread worker([&] {
        m_dlg->ApplyUpdates(batch);
        applied.set_value();
    });
    if (!trip) {
        // This thread serves nothing meanwhile: a batch that needed it could not return. The
        // bound only keeps a fault from hanging the suite.
        const bool alone = returned.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        QTRY_VERIFY(returned.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
        worker.join();
        QVERIFY2(alone, "the batch waited for the window's thread");
    } else {
        QTRY_VERIFY(returned.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
        worker.join();
    }
    QCOMPARE(m_dlg->UpdateTrips() - trips, trip ? 1 : 0);

    auto* progress = qobject_cast<QProgressBar*>(m_dlg->Control(IDC_PROGRESS));
    for (const OwnerUpdate& update : shown) {
        if (update.kind == OwnerUpdate::ProgressPos)
            QCOMPARE(progress->value(), update.nValue);
        else
            QCOMPARE(m_dlg->ControlText(update.nId), QString::fromStdString(update.text));
    }
}

void TestLoaderDlg::paintingsAreSpacedAndTheLastTextIsPainted() {
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
    // A transfer's figures: the clock runs.
    m_dlg->StartElapsedClock();
    auto* status = qobject_cast<QLabel*>(m_dlg->Control(IDC_LAST_STATUS));
    CPaintRecorder painted(status);
    const int before = m_dlg->Paintings();
    QElapsedTimer clock;
    clock.start();
    QString last;
    for (int i = 0; i < 300; ++i) {
        last = QStringLiteral("step %1").arg(i);
        m_dlg->SetDlgItemText(IDC_LAST_STATUS, last.toUtf8().constData());
        // Applied at once, whatever reaches the screen.
        QCOMPARE(m_dlg->ControlText(IDC_LAST_STATUS), last);
        QCoreApplication::processEvents();
    }
    // One painting at once, then at most one for each interval that has passed since, and one
    // for each tick of the clock, which is painted when it changes.
    const qint64 spent = clock.elapsed();
    const size_t paintings = painted.Texts().size();
    const size_t bound = size_t(spent / PAINT_INTERVAL_MS + 1) + size_t(spent / ELAPSED_PERIOD_MS + 1);
    QVERIFY2(paintings <= bound, qPrintable(QStringLiteral("%1 paintings in %2 ms, bound %3")
                                                .arg(paintings)
                                                .arg(spent)
                                                .arg(bound)));
    QVERIFY(m_dlg->Paintings() - before >= int(paintings));
    // Nothing else changes, and the last text still reaches the screen.
    QTRY_VERIFY(!m_dlg->PaintingDue() && !painted.Texts().empty() &&
                painted.Texts().back() == last);
    m_dlg->KillElapsedTimer();
}

void TestLoaderDlg::aTripAppliesTheTextsAndNeverPaints() {
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
    m_dlg->StartElapsedClock();
    m_dlg->SetProgressRange(100);
    // Once a painting's turn has come, a bar that moves far asks to be painted at once
    // (QProgressBar::setValue repaints): the trip must still only set the value.
    QTRY_VERIFY(!m_dlg->PaintingDue());
    QTest::qWait(PAINT_INTERVAL_MS + 20);
    auto* progress = qobject_cast<QProgressBar*>(m_dlg->Control(IDC_PROGRESS));
    for (int pos : {50, 100}) {
        const int before = m_dlg->Paintings();
        m_dlg->SetProgressPos(pos);
        QCOMPARE(progress->value(), pos);
        QCOMPARE(m_dlg->Paintings(), before);
        // And the painting follows the trip.
        QTRY_VERIFY(m_dlg->Paintings() > before && !m_dlg->PaintingDue());
        QTest::qWait(PAINT_INTERVAL_MS + 20);
    }
    m_dlg->KillElapsedTimer();
}

void TestLoaderDlg::theClockAndTheOutcomeArePaintedAtOnce_data() {
    QTest::addColumn<bool>("outcome");
    QTest::newRow("the clock's tick") << false;
    QTest::newRow("the clock stopped: the outcome") << true;
}

void TestLoaderDlg::theClockAndTheOutcomeArePaintedAtOnce() {
    QFETCH(bool, outcome);
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
    m_dlg->StartElapsedClock();
    // A status that changes fast gets a painting held back for its turn.
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; !m_dlg->PaintingDue() && !clock.hasExpired(10000); ++i) {
        m_dlg->SetDlgItemText(IDC_LAST_STATUS, QStringLiteral("step %1").arg(i).toUtf8().constData());
        QCoreApplication::processEvents();
    }
    QVERIFY(m_dlg->PaintingDue());
    const int held = m_dlg->Paintings();
    QLabel* label = qobject_cast<QLabel*>(m_dlg->Control(outcome ? IDC_LAST_STATUS : IDC_ELAPSED));
    CPaintRecorder painted(label);
    const QString text = outcome ? QStringLiteral("the outcome") : QStringLiteral("00:07");
    if (outcome) m_dlg->KillElapsedTimer();
    m_dlg->SetDlgItemText(outcome ? IDC_LAST_STATUS : IDC_ELAPSED, text.toUtf8().constData());
    // Not at the held turn: as soon as the trip is over.
    QCOMPARE(m_dlg->Paintings(), held);
    QCOMPARE(m_dlg->PaintingDueIn(), 0);
    QTRY_VERIFY(!painted.Texts().empty() && painted.Texts().back() == text);
    if (!outcome) m_dlg->KillElapsedTimer();
}

void TestLoaderDlg::dialogUnits_data() {
    QTest::addColumn<int>("baseX");
    QTest::addColumn<int>("baseY");
    QTest::addColumn<QRect>("du");
    QTest::addColumn<QRect>("pixels");
    // The classic 8-point face at 96 dpi: 6 x 13; halves round up.
    QTest::newRow("dialog, 6x13") << 6 << 13 << QRect(0, 0, 347, 153) << QRect(0, 0, 521, 249);
    QTest::newRow("OK button, 6x13") << 6 << 13 << QRect(7, 132, 50, 14) << QRect(11, 215, 75, 23);
    QTest::newRow("Receive, 7x16") << 7 << 16 << QRect(227, 28, 113, 14) << QRect(397, 56, 198, 28);
    QTest::newRow("label height, 8x13") << 8 << 13 << QRect(7, 31, 14, 8) << QRect(14, 50, 28, 13);
}

void TestLoaderDlg::dialogUnits() {
    QFETCH(int, baseX);
    QFETCH(int, baseY);
    QFETCH(QRect, du);
    QFETCH(QRect, pixels);
    const CDialogUnits units(baseX, baseY);
    QCOMPARE(units.ToPixels(du.x(), du.y(), du.width(), du.height()), pixels);
}

void TestLoaderDlg::windowFrame() {
    QCOMPARE(m_dlg->windowTitle(), QStringLiteral("Quorvel 0.25 :: https://www.quorvel.example"));
    const Qt::WindowFlags flags = m_dlg->windowFlags();
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(flags & Qt::WindowTitleHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    // A top-level window of its own, not a transient dialog: it gets its own taskbar entry.
    QCOMPARE(m_dlg->windowType(), Qt::Window);

    // 347 x 153 dialog units of the dialog font, and not resizable.
    const CDialogUnits units(m_dlg->font());
    QCOMPARE(m_dlg->minimumSize(), QSize(units.ToPixelsX(347), units.ToPixelsY(153)));
    QCOMPARE(m_dlg->maximumSize(), m_dlg->minimumSize());
    // Qt's own desktop font (9 points) gives the template's 8.
    QCOMPARE(QApplication::font().pointSizeF(), 9.0);
    QCOMPARE(m_dlg->font().pointSizeF(), 8.0);

    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
    const QPoint screenCentre = m_dlg->screen()->availableGeometry().center();
    const QPoint windowCentre = m_dlg->frameGeometry().center();
    QVERIFY2(
        (screenCentre - windowCentre).manhattanLength() <= 2,
        qPrintable(
            QStringLiteral("window centre %1,%2").arg(windowCentre.x()).arg(windowCentre.y())));
}

void TestLoaderDlg::tabOrderAndFocus() {
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowActive(m_dlg.get()));
    QCOMPARE(QApplication::focusWidget(), m_dlg->Control(IDOK));
    // The disabled Receive button is passed over.
    const int order[] = {IDC_PORT, IDC_SEND, IDC_OPEN, IDC_CANCEL_TRANSFER, IDOK};
    for (int id : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* focus = QApplication::focusWidget();
        // The combo's field has the focus on the combo's behalf.
        while (focus != nullptr && focus->property("controlId").isNull())
            focus = focus->parentWidget();
        QVERIFY(focus != nullptr);
        QCOMPARE(focus->property("controlId").toInt(), id);
    }
}

void TestLoaderDlg::portListAfterInit() {
    CPortCombo* combo = m_dlg->PortCombo();
    QVERIFY(combo->count() >= 4);
    for (int n = 0; n < 4; ++n) QCOMPARE(combo->itemText(n), QStringLiteral("COM%1").arg(n + 1));
    QCOMPARE(combo->currentIndex(), 0);
    QCOMPARE(m_dlg->PortValue(), std::string("COM1"));
    QCOMPARE(m_dlg->GetSelectedPort(), std::string("COM1"));
    // The engine opened COM1 at start: here the first pseudo-terminal.
    QCOMPARE(m_dlg->Downloader().Port().State(), CComPort::HandleState::Open);
    QVERIFY(m_boxes->Boxes().empty());
}

void TestLoaderDlg::selectedPort_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("port");
    QTest::newRow("first entry") << 0 << QString() << "COM1";
    QTest::newRow("third entry") << 2 << QString() << "COM3";
    QTest::newRow("discovered entry") << 5 << QString() << "/dev/ttyACM0";
    QTest::newRow("typed device") << 0 << "/dev/ttyUSB7"
                                  << "/dev/ttyUSB7";
    QTest::newRow("typed name of an entry") << 0 << "COM4"
                                            << "COM4";
    QTest::newRow("typed name beyond the list") << 3 << "COM9"
                                                << "COM9";
    QTest::newRow("typed over a discovered entry") << 4 << "/dev/rfcomm0"
                                                   << "/dev/rfcomm0";
    QTest::newRow("field emptied") << 1 << " "
                                   << "COM2";
}

void TestLoaderDlg::selectedPort() {
    QFETCH(int, index);
    QFETCH(QString, typed);
    QFETCH(QString, port);
    CPortCombo* combo = m_dlg->PortCombo();
    combo->SetDiscovery([] {
        return std::vector<SerialPortInfo>{
            {"/dev/ttyUSB0", "", "FT232R USB UART", "0403", "6001", "A1"},
            {"/dev/ttyACM0", "", "", "2341", "0043", ""},
        };
    });
    combo->RefreshPorts();
    combo->setCurrentIndex(index);
    if (!typed.isNull()) {
        combo->lineEdit()->selectAll();
        QTest::keyClicks(combo->lineEdit(), typed);
    }
    QCOMPARE(QString::fromStdString(m_dlg->GetSelectedPort()), port);
    // Choosing is not a command: the engine still holds COM1 and no box appeared.
    QCOMPARE(m_dlg->Downloader().Port().State(), CComPort::HandleState::Open);
    QVERIFY(m_boxes->Boxes().empty());
}

void TestLoaderDlg::discoveredPortsRefreshWhenTheListOpens() {
    std::vector<SerialPortInfo> devices = {
        {"/dev/ttyUSB0", "", "FT232R USB UART", "0403", "6001", "A1"},
        {"/dev/ttyUSB1", "", "CP2102 USB to UART Bridge Controller", "10c4", "ea60", ""},
    };
    // A device that COM2 already stands for is not listed twice.
    devices.push_back({m_ports->Port(2).SlavePath(), "", "pty", "", "", ""});
    CPortCombo* combo = m_dlg->PortCombo();
    combo->SetDiscovery([&devices] { return devices; });
    combo->showPopup();
    combo->hidePopup();
    QCOMPARE(combo->count(), 6);
    QCOMPARE(combo->itemText(4), QStringLiteral("/dev/ttyUSB0 - FT232R USB UART"));
    QCOMPARE(combo->itemData(5).toString(), QStringLiteral("/dev/ttyUSB1"));
    QCOMPARE(combo->currentIndex(), 0);

    // The chosen adapter stays chosen while the others come and go.
    combo->setCurrentIndex(5);
    devices.erase(devices.begin());
    devices.push_back({"/dev/ttyUSB2", "", "", "", "", ""});
    combo->showPopup();
    combo->hidePopup();
    QCOMPARE(combo->count(), 6);
    QCOMPARE(combo->itemText(5), QStringLiteral("/dev/ttyUSB2"));
    QCOMPARE(combo->currentIndex(), 4);
    QCOMPARE(m_dlg->GetSelectedPort(), std::string("/dev/ttyUSB1"));

    // One that went away stays named in the field.
    devices.clear();
    combo->showPopup();
    combo->hidePopup();
    QCOMPARE(combo->count(), 4);
    QCOMPARE(m_dlg->GetSelectedPort(), std::string("/dev/ttyUSB1"));

    // A typed name survives a refresh.
    combo->setCurrentIndex(2);
    combo->lineEdit()->selectAll();
    QTest::keyClicks(combo->lineEdit(), "/dev/ttyS9");
    combo->showPopup();
    combo->hidePopup();
    QCOMPARE(m_dlg->GetSelectedPort(), std::string("/dev/ttyS9"));
}

void TestLoaderDlg::portFieldSavedOnlyByOk() {
    CPortCombo* combo = m_dlg->PortCombo();
    combo->lineEdit()->selectAll();
    QTest::keyClicks(combo->lineEdit(), "COM3");
    QCOMPARE(m_dlg->PortValue(), std::string("COM1"));
    m_dlg->show();
    QTest::mouseClick(m_dlg->Control(IDOK), Qt::LeftButton);
    QCOMPARE(m_dlg->result(), int(QDialog::Accepted));
    QVERIFY(!m_dlg->isVisible());
    QCOMPARE(m_dlg->PortValue(), std::string("COM3"));

    // Esc ends the window without saving.
    auto other = std::make_unique<CLoaderDlg>();
    other->PortCombo()->lineEdit()->selectAll();
    QTest::keyClicks(other->PortCombo()->lineEdit(), "COM2");
    other->show();
    QTest::keyClick(other.get(), Qt::Key_Escape);
    QCOMPARE(other->result(), int(QDialog::Rejected));
    QVERIFY(!other->isVisible());
    QCOMPARE(other->PortValue(), std::string("COM1"));
}

void TestLoaderDlg::aboutItem() {
    QMenu* menu = m_dlg->SystemMenu();
    QVERIFY(menu != nullptr);
    const QList<QAction*> actions = menu->actions();
    QCOMPARE(actions.size(), 2);
    QVERIFY(actions[0]->isSeparator());
    QCOMPARE(actions[1]->text(), QStringLiteral("&About Quorvel..."));

    // Without an About box connected, a plain box stands in.
    actions[1]->trigger();
    QTRY_COMPARE(m_boxes->Boxes().size(), size_t(1));

    QSignalSpy spy(m_dlg.get(), &CLoaderDlg::aboutRequested);
    actions[1]->trigger();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toUInt(), unsigned(IDM_ABOUTBOX));
    // The low four bits of a command are the system's own.
    m_dlg->OnSysCommand(IDM_ABOUTBOX | 0x3);
    QCOMPARE(spy.count(), 2);
    m_dlg->OnSysCommand(0xF060);
    QCOMPARE(spy.count(), 2);
    QTest::qWait(20);
    QCOMPARE(m_boxes->Boxes().size(), size_t(1));
}

void TestLoaderDlg::chooserSetup() {
    QTemporaryDir startDir;
    QTemporaryDir elsewhere;
    QVERIFY(startDir.isValid() && elsewhere.isValid());
    const QString before = QDir::currentPath();
    m_dlg->SetStartDir(startDir.path().toStdString());
    QDir::setCurrent(elsewhere.path());

    int calls = 0;
    m_dlg->SetChooser([&](QFileDialog& dialog) {
        ++calls;
        [&] {
            QCOMPARE(dialog.acceptMode(), QFileDialog::AcceptOpen);
            QCOMPARE(dialog.nameFilters(),
                     QStringList({"IRD upgrade code file(*.auc)", "Boot upgrade code file(*.buc)",
                                  "All files(*.*)"}));
            QCOMPARE(dialog.selectedNameFilter(), QStringLiteral("IRD upgrade code file(*.auc)"));
            QCOMPARE(dialog.defaultSuffix(), QStringLiteral("auc"));
            QCOMPARE(QFileInfo(dialog.selectedFiles().value(0)).fileName(),
                     QStringLiteral("norva18.auc"));
            QCOMPARE(QDir(dialog.directory()).canonicalPath(),
                     QDir(startDir.path()).canonicalPath());
            // The start directory is made current before the chooser opens.
            QCOMPARE(QDir::current().canonicalPath(), QDir(startDir.path()).canonicalPath());
        }();
        return QStringLiteral("image.buc");
    });
    QCOMPARE(m_dlg->ChooseFile(), 1);
    QDir::setCurrent(before);
    QCOMPARE(calls, 1);
    QVERIFY(!QTest::currentTestFailed());
    // A relative choice is made absolute in the directory the chooser was in.
    const QString expected =
        QDir::toNativeSeparators(QDir(startDir.path()).absoluteFilePath("image.buc"));
    QCOMPARE(QString::fromStdString(m_dlg->FilePath()), expected);
    QCOMPARE(m_dlg->ControlText(IDC_FILE_PATH), expected);
    QCOMPARE(m_dlg->GetFilePath(), expected.toStdString());
}

void TestLoaderDlg::chooserCancelledChangesNothing() {
    m_dlg->SetChooser([](QFileDialog&) { return QStringLiteral("/tmp/first.auc"); });
    QCOMPARE(m_dlg->ChooseFile(), 1);
    m_dlg->SetDlgItemText(IDC_LAST_STATUS, "Download end successfully.");
    m_dlg->SetChooser([](QFileDialog&) { return QString(); });
    QCOMPARE(m_dlg->ChooseFile(), 0);
    QCOMPARE(m_dlg->FilePath(), std::string("/tmp/first.auc"));
    QCOMPARE(m_dlg->ControlText(IDC_FILE_PATH), QStringLiteral("/tmp/first.auc"));
    // Open while idle, chooser cancelled or not, leaves the status alone.
    m_dlg->show();
    QTest::mouseClick(m_dlg->Control(IDC_OPEN), Qt::LeftButton);
    QCOMPARE(m_dlg->ControlText(IDC_LAST_STATUS), QStringLiteral("Download end successfully."));
    m_dlg->SetChooser([](QFileDialog&) { return QStringLiteral("/tmp/second.auc"); });
    QTest::mouseClick(m_dlg->Control(IDC_OPEN), Qt::LeftButton);
    QCOMPARE(m_dlg->ControlText(IDC_FILE_PATH), QStringLiteral("/tmp/second.auc"));
    QCOMPARE(m_dlg->ControlText(IDC_LAST_STATUS), QStringLiteral("Download end successfully."));
    QVERIFY(m_boxes->Boxes().empty());
}

void TestLoaderDlg::clockTicks_data() {
    QTest::addColumn<int>("ticks");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("minutes");
    QTest::addColumn<int>("seconds");
    QTest::newRow("1") << 1 << "00:01" << 0 << 1;
    QTest::newRow("59") << 59 << "00:59" << 0 << 59;
    QTest::newRow("60") << 60 << "01:00" << 1 << 0;
    QTest::newRow("61") << 61 << "01:01" << 1 << 1;
    QTest::newRow("3599") << 3599 << "59:59" << 59 << 59;
    QTest::newRow("3600") << 3600 << "60:00" << 60 << 0;
    QTest::newRow("6000") << 6000 << "100:00" << 100 << 0;
}

void TestLoaderDlg::clockTicks() {
    QFETCH(int, ticks);
    QFETCH(QString, shown);
    QFETCH(int, minutes);
    QFETCH(int, seconds);
    // Left over from an earlier run: a start zeroes it.
    for (int i = 0; i < 75; ++i) m_dlg->OnTimer(IDT_ELAPSED);
    QCOMPARE(m_dlg->StartElapsedClock(), 1);
    QVERIFY(m_dlg->ElapsedClockRunning());
    QCOMPARE(m_dlg->ControlText(IDC_ELAPSED), QStringLiteral("01:15"));
    for (int i = 0; i < ticks; ++i) m_dlg->OnTimer(IDT_ELAPSED);
    QCOMPARE(m_dlg->ControlText(IDC_ELAPSED), shown);
    QCOMPARE(m_dlg->ElapsedMin(), minutes);
    QCOMPARE(m_dlg->ElapsedSec(), seconds);
    QCOMPARE(m_dlg->ElapsedHour(), 0);
    m_dlg->KillElapsedTimer();
    QVERIFY(!m_dlg->ElapsedClockRunning());
    QCOMPARE(m_dlg->ControlText(IDC_ELAPSED), shown);
}

void TestLoaderDlg::foreignTimerChangesNothing() {
    m_dlg->StartElapsedClock();
    for (int i = 0; i < 3; ++i) m_dlg->OnTimer(IDT_ELAPSED);
    const int foreign[] = {0, 1, IDT_ELAPSED - 1, IDT_ELAPSED + 1, -IDT_ELAPSED};
    for (int id : foreign) m_dlg->OnTimer(id);
    QCOMPARE(m_dlg->ControlText(IDC_ELAPSED), QStringLiteral("00:03"));
    QCOMPARE(m_dlg->ElapsedSec(), 3);
    QCOMPARE(m_dlg->ElapsedMin(), 0);
}

void TestLoaderDlg::receiveStartsTheClockOnly() {
    QWidget* receive = m_dlg->Control(IDC_RECEIVE);
    m_dlg->show();
    QTest::mouseClick(receive, Qt::LeftButton);
    QVERIFY(!m_dlg->ElapsedClockRunning());
    // Enabled by hand, it starts the clock and does nothing else.
    for (int i = 0; i < 7; ++i) m_dlg->OnTimer(IDT_ELAPSED);
    receive->setEnabled(true);
    QTest::mouseClick(receive, Qt::LeftButton);
    QVERIFY(m_dlg->ElapsedClockRunning());
    QCOMPARE(m_dlg->ElapsedSec(), 0);
    QCOMPARE(m_dlg->ControlText(IDC_ELAPSED), QStringLiteral("00:07"));
    QVERIFY(m_dlg->Downloader().IsIdle());
    QCOMPARE(m_dlg->ControlText(IDC_LAST_STATUS), QString());
    QVERIFY(m_boxes->Boxes().empty());
}

void TestLoaderDlg::clockPeriod() {
    QVERIFY(!m_dlg->ElapsedClockRunning());
    m_dlg->StartElapsedClock();
    QCOMPARE(m_dlg->ElapsedClockPeriod(), 1000);
    // A restart while it runs begins the period afresh: more of it is left than before.
    QTest::qWait(50);
    const int left = m_dlg->ElapsedClockRemaining();
    QVERIFY(left >= 0 && left < 1000);
    m_dlg->StartElapsedClock();
    QVERIFY2(m_dlg->ElapsedClockRemaining() > left, qPrintable(QString::number(left)));
    QCOMPARE(m_dlg->ElapsedClockPeriod(), 1000);
}

void TestLoaderDlg::realTimerDrivesTheClock() {
    for (int i = 0; i < 5; ++i) m_dlg->OnTimer(IDT_ELAPSED);
    m_dlg->StartElapsedClock();
    QCOMPARE(m_dlg->ControlText(IDC_ELAPSED), QStringLiteral("00:05"));
    QTRY_COMPARE_WITH_TIMEOUT(m_dlg->ControlText(IDC_ELAPSED), QStringLiteral("00:01"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(m_dlg->ControlText(IDC_ELAPSED), QStringLiteral("00:02"), 10000);
}

void TestLoaderDlg::longTextsKeepTheirEnds_data() {
    QTest::addColumn<int>("nId");
    QTest::addColumn<QString>("text");
    // The paths lose their middle; a port name, in its narrow field, keeps its end whole (the
    // device's own name, /dev/ttyUSB9's "ttyUSB9").
    QTest::newRow("file path") << int(IDC_FILE_PATH)
                               << "/home/technician/firmware/releases/2026/receiver-model-x/"
                                  "norva18-final.auc";
    QTest::newRow("status naming a port")
        << int(IDC_LAST_STATUS)
        << "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0 and more Open Error!";
    QTest::newRow("port field") << int(IDC_PORT) << "/dev/ttyUSB9";
}

// A text longer than its field loses its middle, not its end (the file's or device's own
// name), and the whole text is in the tooltip and in what the window reads back.
void TestLoaderDlg::longTextsKeepTheirEnds() {
    QFETCH(int, nId);
    QFETCH(QString, text);
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
    QWidget* control = m_dlg->Control(nId);
    QString shown;
    int room = 0;
    if (nId == IDC_PORT) {
        CPortCombo* combo = m_dlg->PortCombo();
        combo->setEditText(text);
        auto* edit = qobject_cast<CElidedLineEdit*>(combo->lineEdit());
        QVERIFY(edit != nullptr);
        QVERIFY(!edit->hasFocus());
        edit->grab();
        shown = edit->ShownText();
        room = edit->width();
        QCOMPARE(combo->toolTip(), text);
        QCOMPARE(m_dlg->GetSelectedPort(), text.toStdString());
    } else {
        m_dlg->SetDlgItemText(nId, text.toUtf8().constData());
        auto* label = qobject_cast<CElidedLabel*>(control);
        QVERIFY(label != nullptr);
        label->grab();
        shown = label->ShownText();
        room = label->TextArea().width();
        QCOMPARE(label->toolTip(), text);
        QCOMPARE(m_dlg->ControlText(nId), text);
    }
    if (nId == IDC_PORT) {
        // The plain field showed "v/ttyUSB9"; now the whole name, in the narrow face, or its end.
        QVERIFY2(shown == text || shown.startsWith(QChar(0x2026)), qPrintable(shown));
        QVERIFY2(shown.endsWith(text.mid(text.lastIndexOf(QLatin1Char('/')) + 1)),
                 qPrintable(shown));
    } else {
        QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
        QVERIFY2(shown.startsWith(text.left(3)), qPrintable(shown));
        // The last characters stay: the name's end, what tells one file from another.
        QVERIFY2(shown.endsWith(text.right(4)), qPrintable(shown));
    }
    if (nId != IDC_PORT) QVERIFY(control->fontMetrics().horizontalAdvance(shown) <= room);

    // A text that fits is shown whole.
    if (nId != IDC_PORT) {
        m_dlg->SetDlgItemText(nId, "short.auc");
        control->grab();
        QCOMPARE(qobject_cast<CElidedLabel*>(control)->ShownText(), QStringLiteral("short.auc"));
    }
}

void TestLoaderDlg::fontFollowsTheDesktop_data() {
    QTest::addColumn<double>("desktop");
    QTest::addColumn<double>("dialog");
    QTest::newRow("Qt's own 9 points") << 9.0 << 8.0;
    QTest::newRow("12 points") << 12.0 << 32.0 / 3;
    QTest::newRow("18 points") << 18.0 << 16.0;
}

// The desktop's font size sets the template's, in the template's proportion: the dialog
// units, and the window, grow with it.
void TestLoaderDlg::fontFollowsTheDesktop() {
    QFETCH(double, desktop);
    QFETCH(double, dialog);
    const QSize normal = m_dlg->size();
    const QFont before = QApplication::font();
    QFont font = before;
    font.setPointSizeF(desktop);
    QApplication::setFont(font);
    CLoaderDlg dlg;
    QApplication::setFont(before);
    QVERIFY(qAbs(dlg.font().pointSizeF() - dialog) < 0.01);
    const CDialogUnits units(dlg.font());
    QCOMPARE(dlg.size(), QSize(units.ToPixelsX(347), units.ToPixelsY(153)));
    // In proportion, within the rounding of whole pixels per unit.
    const double ratio = dialog / 8.0;
    QVERIFY2(qAbs(dlg.width() - normal.width() * ratio) <= normal.width() * ratio * 0.1,
             qPrintable(QStringLiteral("%1 px wide at %2 pt").arg(dlg.width()).arg(desktop)));
    // One face throughout: every label and button in the dialog's (or its narrow) face.
    for (QWidget* control : dlg.Controls())
        QVERIFY(qAbs(control->font().pointSizeF() - dialog) < 0.01);
}

// A window larger than the screen (a large font or scale on a small screen) keeps its top left
// on the screen, where its title bar can be taken; one that fits stays centred.
void TestLoaderDlg::largeWindowStaysOnTheScreen() {
    const QFont before = QApplication::font();
    QFont font = before;
    font.setPointSizeF(36);
    QApplication::setFont(font);
    CLoaderDlg dlg;
    QApplication::setFont(before);
    const QRect available = dlg.screen()->availableGeometry();
    QVERIFY2(dlg.width() > available.width(),
             qPrintable(QStringLiteral("%1 px in %2").arg(dlg.width()).arg(available.width())));
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    const QRect frame = dlg.frameGeometry();
    QCOMPARE(frame.left(), available.left());
    QVERIFY2(frame.top() >= available.top(), qPrintable(QString::number(frame.top())));
    if (frame.height() <= available.height())
        QVERIFY(qAbs(frame.center().y() - available.center().y()) <= 1);
}

// COM1 does not open at start: its box waits for the window and stands over it, and the focus
// then goes to the port field, so that an Enter too many does not end the program through OK.
void TestLoaderDlg::startupErrorComesOverTheShownWindow() {
    m_dlg.reset();
    const QString missing = QDir::tempPath() + QStringLiteral("/quorvel-no-such-port");
    CPortMap::Redirect(1, missing.toStdString());
    auto dlg = std::make_unique<CLoaderDlg>();
    m_ports->Redirect(1);
    QTest::qWait(50);
    QVERIFY(m_boxes->Boxes().empty());
    QPoint windowCentre;
    m_boxes->SetOnShown([&](const ShownBox&) { windowCentre = dlg->frameGeometry().center(); });
    dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
    QTRY_COMPARE(m_boxes->Boxes().size(), size_t(1));
    const ShownBox& box = m_boxes->Boxes().front();
    QCOMPARE(box.strText, QStringLiteral("COM1 Open Error!"));
    QCOMPARE(box.pParent, static_cast<QWidget*>(dlg.get()));
    QVERIFY2((box.rect.center() - windowCentre).manhattanLength() <= 4,
             qPrintable(QStringLiteral("box at %1,%2, window centre %3,%4")
                            .arg(box.rect.center().x())
                            .arg(box.rect.center().y())
                            .arg(windowCentre.x())
                            .arg(windowCentre.y())));
    QTRY_VERIFY(dlg->focusWidget() != nullptr);
    QWidget* focus = dlg->focusWidget();
    while (focus != nullptr && focus->property("controlId").isNull()) focus = focus->parentWidget();
    QVERIFY(focus != nullptr);
    QCOMPARE(focus->property("controlId").toInt(), int(IDC_PORT));
    QTest::keyClick(dlg->focusWidget(), Qt::Key_Return);
    QTest::keyClick(dlg->focusWidget(), Qt::Key_Return);
    QVERIFY(dlg->isVisible());
    QCOMPARE(dlg->result(), 0);
    m_dlg = std::move(dlg);
}

// The device a fixture gives, as the engine's link has it open.
static QString OpenedDevice(CLoaderDlg& dlg) {
    const std::intptr_t fd = dlg.Downloader().Port().NativeHandle();
    if (fd < 0) return QString();
    return QFileInfo(QStringLiteral("/proc/self/fd/%1").arg(fd)).symLinkTarget();
}

// On Linux the window starts on the serial adapter that is plugged in: the first by its
// /dev/serial/by-id name. An on-board port without one, or a system console, is not chosen.
void TestLoaderDlg::firstAdapterIsTheDefaultPort() {
    m_dlg.reset();
    CPtyPair second, first, onBoard;
    QVERIFY(second.Ok() && first.Ok() && onBoard.Ok());
    const std::vector<SerialPortInfo> found = {
        {onBoard.SlavePath(), "", "", "", "", ""},
        {second.SlavePath(), "/dev/serial/by-id/usb-Prolific_PL2303-if00-port0", "PL2303", "067b",
         "2303", ""},
        {first.SlavePath(), "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0", "FT232R",
         "0403", "6001", "A1"},
    };
    CPortCombo::SetDefaultDiscovery([&] { return found; });
    std::set<std::string> consoles;
    CPortCombo::SetConsoles([&] { return consoles; });
    auto dlg = std::make_unique<CLoaderDlg>();
    QCOMPARE(dlg->PortValue(), first.SlavePath());
    QCOMPARE(dlg->GetSelectedPort(), first.SlavePath());
    QCOMPARE(dlg->PortCombo()->currentText(),
             QString::fromStdString(first.SlavePath()) + " - FT232R");
    QCOMPARE(OpenedDevice(*dlg), QString::fromStdString(first.SlavePath()));
    dlg.reset();

    // The first adapter is the console: the next one.
    consoles = {first.SlavePath()};
    dlg = std::make_unique<CLoaderDlg>();
    QCOMPARE(dlg->GetSelectedPort(), second.SlavePath());
    QCOMPARE(OpenedDevice(*dlg), QString::fromStdString(second.SlavePath()));
    dlg.reset();

    // No adapter: COM1, as ever.
    CPortCombo::SetDefaultDiscovery([&] { return std::vector<SerialPortInfo>{found[0]}; });
    dlg = std::make_unique<CLoaderDlg>();
    QCOMPARE(dlg->GetSelectedPort(), std::string("COM1"));
    QCOMPARE(OpenedDevice(*dlg),
             QFileInfo(QString::fromStdString(m_ports->Port(1).SlavePath())).absoluteFilePath());
    dlg.reset();
    FindNoAdapters();
    CPortCombo::SetConsoles({});
    QVERIFY(m_boxes->Boxes().empty());
}

// Without an adapter the window starts on COM1, but where COM1 is the system console it
// leaves it closed: the kernel writes there, and nothing was asked of it yet.
void TestLoaderDlg::systemConsoleIsNotOpenedAtStart() {
    m_dlg.reset();
    const std::string com1 = m_ports->Port(1).SlavePath();
    CPortCombo::SetConsoles([&] { return std::set<std::string>{com1}; });
    auto dlg = std::make_unique<CLoaderDlg>();
    CPortCombo::SetConsoles({});
    QCOMPARE(dlg->GetSelectedPort(), std::string("COM1"));
    QCOMPARE(dlg->PortCombo()->currentText(), QStringLiteral("COM1"));
    QVERIFY(dlg->Downloader().Port().State() != CComPort::HandleState::Open);
    dlg->show();
    QTest::qWait(50);
    QVERIFY(m_boxes->Boxes().empty());
    // Nothing holds the pseudo-terminal: the far end sees no one on it.
    QCOMPARE(OpenedDevice(*dlg), QString());
    m_dlg = std::move(dlg);
}

// "com2" typed as a user types it stands for COM2, the list's second entry.
void TestLoaderDlg::lowerCaseComName() {
    CPortCombo* combo = m_dlg->PortCombo();
    combo->lineEdit()->selectAll();
    QTest::keyClicks(combo->lineEdit(), "com2");
    QCOMPARE(m_dlg->GetSelectedPort(), std::string("COM2"));
}

// What assistive technology finds: every field named for what it shows, each label tied to
// its field, the buttons by their texts.
void TestLoaderDlg::accessibleNamesAndLabels() {
    struct Named {
        int nId;
        const char* szName;
        const char* szLabel;  // the label beside it in the window, if any
    };
    const Named named[] = {
        {IDC_FILE_PATH, "File to send", "File to send"},
        {IDC_PORT, "Port", "Port"},
        {IDC_SENT_BYTES, "Bytes sent", "Sending"},
        {IDC_TOTAL_BYTES, "Total bytes", "Total"},
        {IDC_PACKETS, "Packets", "Packets"},
        {IDC_RETRY, "Retry", "Retry"},
        {IDC_ACK, "Last received byte", "Ack"},
        {IDC_ELAPSED, "Elapsed time", "Elapsed time"},
        {IDC_EXPECTED, "Expected time", "Expected time"},
        {IDC_LAST_STATUS, "Last status", "Last status"},
        {IDC_PROGRESS, "Progress", nullptr},
        {IDC_OPEN, "Open", nullptr},
        {IDC_SEND, "Send program to IRD", nullptr},
        {IDOK, "OK", nullptr},
        {IDC_CANCEL_TRANSFER, "Cancel", nullptr},
        {IDC_RECEIVE, "Receive program from IRD", nullptr},
    };
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
    m_dlg->SetDlgItemText(IDC_RETRY, "7");
    for (const Named& want : named) {
        QWidget* field = m_dlg->Control(want.nId);
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(field);
        QVERIFY(iface != nullptr);
        // On Linux Qt gives a combo box its text as its name, and its label by relation; its
        // text box carries the name.
        if (want.nId == IDC_PORT) {
            QCOMPARE(field->accessibleName(), QString::fromLatin1(want.szName));
            QCOMPARE(QAccessible::queryAccessibleInterface(m_dlg->PortCombo()->lineEdit())
                         ->text(QAccessible::Name),
                     QString::fromLatin1(want.szName));
        } else {
            QCOMPARE(iface->text(QAccessible::Name), QString::fromLatin1(want.szName));
        }
        if (want.szLabel == nullptr) continue;
        const auto labels = iface->relations(QAccessible::Label);
        QVERIFY2(labels.size() == 1, want.szName);
        QCOMPARE(labels.front().first->text(QAccessible::Name), QString::fromLatin1(want.szLabel));
    }
}

namespace {

QString Description(QWidget* widget) {
    return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Description);
}

// Runs fn on a thread of its own, as the engine's worker does, while this thread serves the
// window's calls.
void FromWorker(const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        fn();
        done = true;
    });
    // The bound keeps a fault from hanging the suite unseen; the join then hangs it seen.
    if (!QTest::qWaitFor([&] { return done.load(); }, 30000))
        qCritical("a worker's call to the window has not returned in 30 s");
    worker.join();
}

}  // namespace

// A figure's value is read beside its name, as its text: kept current while assistive
// technology listens, brought up to date when it comes; a text set again unchanged touches
// neither the value nor the tooltip.
void TestLoaderDlg::fieldValuesFollowTheTextsWhileAssistiveTechnologyListens() {
    // Offscreen nothing listens; QAccessible::setActive is what Qt's bridge calls when a
    // screen reader comes and goes.
    QVERIFY2(!QAccessible::isActive(), "the test's own start is with nothing listening");
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
    QWidget* retry = m_dlg->Control(IDC_RETRY);
    QWidget* status = m_dlg->Control(IDC_LAST_STATUS);
    m_dlg->SetDlgItemText(IDC_RETRY, "7");
    FromWorker([&] { m_dlg->ApplyUpdates({Text(IDC_LAST_STATUS, "Waiting data ACK")}); });
    QCOMPARE(Description(retry), QString());

    // Assistive technology comes: every named field's value is its text.
    QAccessible::setActive(true);
    QCOMPARE(Description(retry), QStringLiteral("7"));
    QCOMPARE(Description(status), QStringLiteral("Waiting data ACK"));
    QCOMPARE(Description(m_dlg->Control(IDC_PACKETS)), m_dlg->ControlText(IDC_PACKETS));
    QCOMPARE(Description(m_dlg->Control(IDC_ELAPSED)), m_dlg->ControlText(IDC_ELAPSED));

    // The same texts again, from this thread and from a worker, leave both alone.
    retry->setAccessibleDescription(QStringLiteral("untouched"));
    status->setToolTip(QStringLiteral("untouched"));
    m_dlg->SetDlgItemText(IDC_RETRY, "7");
    m_dlg->SetDlgItemText(IDC_LAST_STATUS, "Waiting data ACK");
    FromWorker([&] {
        m_dlg->SetDlgItemText(IDC_RETRY, "7");
        m_dlg->ApplyUpdates({Text(IDC_RETRY, "7"), Text(IDC_LAST_STATUS, "Waiting data ACK")});
    });
    QCOMPARE(Description(retry), QStringLiteral("untouched"));
    QCOMPARE(status->toolTip(), QStringLiteral("untouched"));
    // New texts: the values follow at once.
    FromWorker([&] {
        m_dlg->ApplyUpdates({Text(IDC_RETRY, "8"), Text(IDC_LAST_STATUS, "Waiting data request")});
    });
    QCOMPARE(Description(retry), QStringLiteral("8"));
    QCOMPARE(Description(status), QStringLiteral("Waiting data request"));
    QCOMPARE(status->toolTip(), QStringLiteral("Waiting data request"));

    // It goes: what changes from then on is brought up to date when one comes again.
    QAccessible::setActive(false);
    m_dlg->SetDlgItemText(IDC_RETRY, "9");
    QCOMPARE(Description(retry), QStringLiteral("8"));
    QAccessible::setActive(true);
    QCOMPARE(Description(retry), QStringLiteral("9"));
    QAccessible::setActive(false);
}

void TestLoaderDlg::keyboardShortcuts_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("nId");  // the command the key gives
    QTest::newRow("Ctrl+O opens") << int(Qt::Key_O) << int(Qt::ControlModifier) << int(IDC_OPEN);
    QTest::newRow("Ctrl+Return sends") << int(Qt::Key_Return) << int(Qt::ControlModifier)
                                       << int(IDC_SEND);
    QTest::newRow("Ctrl+Enter on the keypad sends")
        << int(Qt::Key_Enter) << int(Qt::ControlModifier | Qt::KeypadModifier) << int(IDC_SEND);
}

// The keys do what the buttons do, from the port field too, and the texts stay the template's.
void TestLoaderDlg::keyboardShortcuts() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, nId);
    CTestImages images;
    const QString image =
        QString::fromStdString(images.WriteImage("keys.auc", CTestImages::Pattern(3000)));
    int chooserCalls = 0;
    m_dlg->SetChooser([&](QFileDialog&) {
        ++chooserCalls;
        return image;
    });
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowActive(m_dlg.get()));
    m_dlg->PortCombo()->lineEdit()->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    // The button is pressed as by a click the user sees, and released a moment later.
    QTRY_COMPARE(chooserCalls, 1);
    // Send with no file yet: the engine asked the chooser, then started on COM1.
    QCOMPARE(m_dlg->Downloader().IsIdle() != 0, nId == IDC_OPEN);
    QCOMPARE(m_dlg->ControlText(IDC_FILE_PATH), image);
    QCOMPARE(m_dlg->ControlText(IDC_OPEN), QStringLiteral("Open"));
    QCOMPARE(m_dlg->ControlText(IDC_SEND), QStringLiteral("Send program to IRD"));
    QVERIFY(m_dlg->isVisible());
    QVERIFY(m_boxes->Boxes().empty());
}

QTEST_MAIN(TestLoaderDlg)
#include "tst_loader_dlg.moc"
