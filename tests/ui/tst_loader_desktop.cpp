// The window on a real X server under a stock window manager, driven and measured from outside
// the program as a user's desktop sees it: where the window manager put the frame, keys typed
// through the X server, the window manager's close. Run by under_window_manager.sh.

#include <QFileDialog>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <array>
#include <memory>

#include "ui/loader_dlg.h"
#include "ui/port_combo.h"
#include "ui/resource.h"
#include "window_bench.h"

namespace {

// Runs a tool to its end: true when it succeeded, with its standard output in *out.
bool Run(const QString& program, const QStringList& args, QString* out = nullptr) {
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        qWarning("%s %s: %s", qPrintable(program), qPrintable(args.join(QLatin1Char(' '))),
                 process.readAllStandardError().constData());
        return false;
    }
    if (out != nullptr) *out = QString::fromLocal8Bit(process.readAllStandardOutput());
    return true;
}

// A tool's standard output, empty when it failed.
QString Tool(const QString& program, const QStringList& args) {
    QString out;
    return Run(program, args, &out) ? out : QString();
}

// The numbers of an X property as xprop prints them: "NAME(CARDINAL) = 1, 2, 3".
QList<int> PropertyNumbers(const QStringList& where, const QString& name) {
    QStringList args = where;
    args << name;
    const QString text = Tool(QStringLiteral("xprop"), args);
    const int equals = text.indexOf(QLatin1Char('='));
    QList<int> numbers;
    if (equals < 0) return numbers;
    for (const QString& part : text.mid(equals + 1).split(QLatin1Char(','))) {
        bool ok = false;
        const int value = part.trimmed().toInt(&ok);
        if (!ok) return {};
        numbers << value;
    }
    return numbers;
}

// The window's frame as the X server has it: the client area from xwininfo, widened by the
// frame the window manager drew around it (_NET_FRAME_EXTENTS: left, right, top, bottom). An
// empty rectangle while the window manager has not framed it yet.
QRect FrameOnScreen(WId window) {
    const QString id = QStringLiteral("0x%1").arg(window, 0, 16);
    const QList<int> extents = PropertyNumbers({"-id", id}, "_NET_FRAME_EXTENTS");
    if (extents.size() != 4) return QRect();
    const QString info = Tool(QStringLiteral("xwininfo"), {"-id", id});
    int values[4] = {-1, -1, -1, -1};
    const char* keys[4] = {"Absolute upper-left X:", "Absolute upper-left Y:", "Width:", "Height:"};
    for (const QString& line : info.split(QLatin1Char('\n'))) {
        for (int i = 0; i < 4; ++i) {
            const int at = line.indexOf(QLatin1String(keys[i]));
            if (at >= 0) values[i] = line.mid(at + int(qstrlen(keys[i]))).trimmed().toInt();
        }
    }
    if (values[2] <= 0 || values[3] <= 0) return QRect();
    return QRect(values[0] - extents[0], values[1] - extents[2],
                 values[2] + extents[0] + extents[1], values[3] + extents[2] + extents[3]);
}

// The screen's area for windows, as the window manager publishes it.
QRect WorkArea() {
    const QList<int> area = PropertyNumbers({"-root"}, "_NET_WORKAREA");
    if (area.size() < 4) return QRect();
    return QRect(area[0], area[1], area[2], area[3]);
}

// Twice the centre, so that odd sizes compare exactly.
QPoint DoubleCentre(const QRect& rect) {
    return QPoint(2 * rect.x() + rect.width(), 2 * rect.y() + rect.height());
}

QString Describe(const QRect& rect) {
    return QStringLiteral("%1,%2 %3x%4")
        .arg(rect.x())
        .arg(rect.y())
        .arg(rect.width())
        .arg(rect.height());
}

bool Xdotool(const QStringList& args) {
    return Run(QStringLiteral("xdotool"), args);
}

// What the window manager does when the window's close box is pressed.
bool WindowManagerClose(const QWidget& widget) {
    return Run(QStringLiteral("wmctrl"), {"-i", "-c", QString::number(widget.winId())});
}

QString WindowId(const QWidget& widget) {
    return QString::number(widget.winId());
}

}  // namespace

class TestLoaderDesktop : public QObject, public CWindowBench {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void frameCentredOnTheScreen();
    void enterInThePortFieldClosesNothing();
    void closeBoxDuringTransferAsksFirst();
};

void TestLoaderDesktop::initTestCase() {
    QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"),
             "run under under_window_manager.sh");
    QVERIFY2(WorkArea().isValid(), "no window manager publishes a work area");
    QVERIFY(OpenSpares());
}

void TestLoaderDesktop::cleanupTestCase() {
    CloseSpares();
}

void TestLoaderDesktop::init() {
    const std::string error = OpenWindow();
    QVERIFY2(error.empty(), error.c_str());
    QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
}

void TestLoaderDesktop::cleanup() {
    CloseWindow();
}

void TestLoaderDesktop::frameCentredOnTheScreen() {
    const QRect area = WorkArea();
    QRect frame;
    // The window manager frames the window a moment after it maps.
    QTRY_VERIFY_WITH_TIMEOUT(!(frame = FrameOnScreen(m_dlg->winId())).isEmpty(), 5000);
    // A frame the window manager drew: a title bar at least.
    QVERIFY2(frame.height() > m_dlg->height(), qPrintable(Describe(frame)));
    const auto offCentre = [&] {
        frame = FrameOnScreen(m_dlg->winId());
        const QPoint off = DoubleCentre(frame) - DoubleCentre(area);
        // Within a pixel each way.
        return qAbs(off.x()) <= 2 && qAbs(off.y()) <= 2;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(
        offCentre(),
        qPrintable(QStringLiteral("frame %1 on %2").arg(Describe(frame), Describe(area))), 5000);
    // And it stays there.
    QTest::qWait(200);
    QVERIFY2(offCentre(), qPrintable(Describe(frame)));
}

void TestLoaderDesktop::enterInThePortFieldClosesNothing() {
    QVERIFY(Xdotool({"windowactivate", "--sync", WindowId(*m_dlg)}));
    QTRY_VERIFY(m_dlg->isActiveWindow());
    QLineEdit* field = m_dlg->PortCombo()->lineEdit();
    const QPoint at = field->mapToGlobal(field->rect().center());
    QVERIFY(Xdotool(
        {"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()), "click", "1"}));
    QTRY_VERIFY(field->hasFocus());
    QVERIFY(Xdotool({"key", "--clearmodifiers", "ctrl+a"}));
    QVERIFY(Xdotool({"type", "--delay", "5", "/dev/ttyUSB7"}));
    QVERIFY(Xdotool({"key", "--clearmodifiers", "Return"}));
    QTRY_COMPARE(m_dlg->PortCombo()->currentText(), QStringLiteral("/dev/ttyUSB7"));
    QTest::qWait(200);
    QVERIFY(m_dlg->isVisible());
    QCOMPARE(m_dlg->result(), 0);
    QCOMPARE(m_dlg->GetSelectedPort(), std::string("/dev/ttyUSB7"));
    // The field keeps the focus for the next key; Enter again changes nothing either.
    QVERIFY(field->hasFocus());
    QVERIFY(Xdotool({"key", "--clearmodifiers", "KP_Enter"}));
    QTest::qWait(200);
    QVERIFY(m_dlg->isVisible());
    QVERIFY(m_boxes->Boxes().empty());
}

void TestLoaderDesktop::closeBoxDuringTransferAsksFirst() {
    SimOptions options;
    options.bNeverAnswer = true;
    QVERIFY(!StartWithImage(options).isEmpty());
    QTest::mouseClick(m_dlg->Control(IDC_SEND), Qt::LeftButton);
    QTRY_VERIFY(HostCodeCount(CMD_CONNECT_REQ) >= 2);

    // The close box: No keeps the transfer going.
    m_boxes->SetAnswer(QMessageBox::No);
    QVERIFY(WindowManagerClose(*m_dlg));
    QTRY_COMPARE(m_boxes->Boxes().size(), size_t(1));
    QCOMPARE(m_boxes->Boxes().front().strText,
             QStringLiteral("A transfer is running. Stop it and close?"));
    QCOMPARE(m_boxes->Boxes().front().nButtons, int(QMessageBox::Yes | QMessageBox::No));
    QTest::qWait(100);
    QVERIFY(m_dlg->isVisible());
    QVERIFY(!m_dlg->Downloader().IsIdle());
    const int calls = HostCodeCount(CMD_CONNECT_REQ);
    QTRY_VERIFY(HostCodeCount(CMD_CONNECT_REQ) > calls);

    // Yes: the window closes and the receiver is told nothing.
    m_boxes->SetAnswer(QMessageBox::Yes);
    QVERIFY(WindowManagerClose(*m_dlg));
    QTRY_VERIFY(!m_dlg->isVisible());
    QCOMPARE(m_boxes->Boxes().size(), size_t(2));
    QVERIFY(m_dlg->Downloader().IsIdle());
    QCOMPARE(HostCodeCount(CMD_TERMINATE_ACK), 0);
}

QTEST_MAIN(TestLoaderDesktop)
#include "tst_loader_desktop.moc"
