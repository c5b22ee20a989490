#include "loader_dlg.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMetaMethod>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QShowEvent>
#include <QThread>
#include <QWindow>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "dialog_template.h"
#include "dialog_units.h"
#include "elided_label.h"
#include "elided_line_edit.h"
#include "file_names.h"
#include "loader_commands.h"
#include "loader_texts.h"
#include "port_combo.h"
#include "port_list.h"
#include "res/product_info.h"
#include "serial/port_map.h"
#include "resource.h"
#include "template_widgets.h"
#include "text_area.h"
#include "transfer/protocol.h"
#include "transfer/upgrade_image.h"

namespace {

// How long after it first shows the window looks for the frame the window manager draws: a
// loaded desktop may take a few seconds. Soon at first, when the frame usually comes, then less
// and less often: the looking costs a wake-up each time, and the user may be busy by then.
constexpr int FRAME_CHECK_FIRST_MS = 25;
constexpr int FRAME_CHECK_LONGEST_MS = 800;
constexpr int FRAME_CHECK_SPAN_MS = 5000;

// The widest text a control of figures will show, beyond its initial one: the largest image's
// size, packets and expected time (a long transfer's elapsed time as well), the retry limit.
QStringList WidestTexts(int nId) {
    const QString bytes = QString::number(MAX_IMAGE_DATA_SIZE);
    const QString time =
        QString::fromStdString(FormatMinutesSeconds(ExpectedSeconds(MAX_IMAGE_DATA_SIZE)));
    switch (nId) {
        case IDC_TOTAL_BYTES:
        case IDC_SENT_BYTES:
            return {bytes};
        case IDC_PACKETS:
            return {QString::number(MAX_PACKET_COUNT)};
        case IDC_EXPECTED:
        case IDC_ELAPSED:
            return {time};
        case IDC_RETRY:
            return {QString::number(MAX_RETRY + 1)};
        case IDC_ACK:
            return {QStringLiteral("0x00"), QStringLiteral("0xff")};
        default:
            return {};
    }
}


// The string table.
QString LoadString(int nId) {
    if (nId == IDS_ABOUTBOX) return QString::fromUtf8(QUORVEL_STR_ABOUTBOX);
    return QString();
}

// A plain window of its own (so it gets a taskbar entry) with a title, a close box and no
// minimise or maximise box.
constexpr Qt::WindowFlags WINDOW_FLAGS =
    Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
    Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint;

}  // namespace

CLoaderDlg::CLoaderDlg(QWidget* parent)
    : QDialog(parent, WINDOW_FLAGS),
      m_calls([this] {
          QMetaObject::invokeMethod(
              this, [this] { m_calls.ServeAll(); }, Qt::QueuedConnection);
      }),
      m_progress(nullptr),
      m_comboPort(nullptr),
      m_btnSend(nullptr),
      m_hIcon(QApplication::windowIcon()),
      m_pSysMenu(nullptr),
      m_strStartDir(QDir::currentPath().toStdString()) {
    m_frameTimer.setSingleShot(true);
    connect(&m_frameTimer, &QTimer::timeout, this, [this] { CheckFrame(); });
    m_elapsedTimer.setTimerType(Qt::PreciseTimer);
    m_elapsedTimer.setInterval(ELAPSED_PERIOD_MS);
    connect(&m_elapsedTimer, &QTimer::timeout, this, [this] { OnTimer(IDT_ELAPSED); });
    m_paintTimer.setSingleShot(true);
    m_paintTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_paintTimer, &QTimer::timeout, this, [this] {
        // Only ever from the event loop: a trip's box is up when this comes within a trip.
        m_bHeldTurn = true;
        QEvent request(QEvent::UpdateRequest);
        event(&request);
        m_bHeldTurn = false;
    });
    CreateControls();
    OnInitDialog();
    // A field's value is its text, for assistive technology; with none listening it is brought
    // up to date when one comes, not at every change.
    m_bDescribing = QAccessible::isActive();
    QAccessible::installActivationObserver(this);
    DescribeFields();
}

CLoaderDlg::~CLoaderDlg() {
    QAccessible::removeActivationObserver(this);
    // The worker may be inside one of this window's calls: it must be at rest for good before
    // any member it reaches goes away.
    m_downloader.Shutdown();
    m_calls.Close();
}

void CLoaderDlg::SetStartDir(const std::string& dir) {
    m_strStartDir = dir;
}

void CLoaderDlg::CreateControls() {
    const DialogTemplate& dlg = LoaderDialogTemplate();
    const CDialogUnits units = ApplyTemplateFrame(this, dlg);
    const QFont condensed = CDialogUnits::CondensedFont(font());
    m_controls = CreateTemplateControls(this, dlg, units);
    for (std::size_t i = 0; i < m_controls.size(); ++i) {
        QStringList texts = WidestTexts(dlg.items[i].nId);
        texts << QString::fromUtf8(dlg.items[i].szText);
        FitFont(m_controls[i], texts, condensed);
        const DialogItemTemplate& item = dlg.items[i];
        m_controlById.emplace(item.nId, m_controls[i]);
        if (auto* label = qobject_cast<QLabel*>(m_controls[i])) {
            if (item.nId != IDC_STATIC) m_shownTexts[item.nId] = item.szText;
            // The dialog places its controls itself; a label of a fixed size asks no layout of
            // it at each new text.
            label->setFixedSize(label->size());
        }
    }

    m_progress = qobject_cast<QProgressBar*>(Control(IDC_PROGRESS));
    m_comboPort = qobject_cast<CPortCombo*>(Control(IDC_PORT));
    m_btnSend = qobject_cast<QPushButton*>(Control(IDC_SEND));
    NoteProgressShown();
    NameControls();
    if (auto* edit = qobject_cast<CElidedLineEdit*>(m_comboPort->lineEdit()))
        edit->SetNarrowFont(condensed);

    // Keys beside the clicks, leaving the buttons' texts as they are.
    qobject_cast<QPushButton*>(Control(IDC_OPEN))->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    m_btnSend->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    auto* sendOnKeypad = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Enter), this);
    connect(sendOnKeypad, &QShortcut::activated, m_btnSend, &QPushButton::animateClick);
    // A path longer than its field stays readable.
    connect(m_comboPort, &QComboBox::editTextChanged, this,
            [this](const QString& text) { m_comboPort->setToolTip(text); });

    // The command handlers; a selection change in IDC_PORT has none.
    struct Command {
        int nId;
        void (CLoaderDlg::*handler)();
    };
    static const Command commands[] = {
        {IDC_OPEN, &CLoaderDlg::OnOpen}, {IDC_RECEIVE, &CLoaderDlg::OnReceive},
        {IDC_SEND, &CLoaderDlg::OnSend}, {IDC_CANCEL_TRANSFER, &CLoaderDlg::OnCancelTransfer},
        {IDOK, &CLoaderDlg::accept},
    };
    for (const Command& command : commands) {
        auto* button = qobject_cast<QPushButton*>(Control(command.nId));
        const auto handler = command.handler;
        connect(button, &QPushButton::clicked, this, [this, handler] { (this->*handler)(); });
    }
}

void CLoaderDlg::NameControls() {
    // What assistive technology says for each field: the name of what it shows (its label in
    // the window is often a word apart, "Total" ... "Byte"), the field's text as its value.
    struct Name {
        int nId;
        const char* szName;
    };
    static const Name names[] = {
        {IDC_PORT, "Port"},
        {IDC_FILE_PATH, "File to send"},
        {IDC_SENT_BYTES, "Bytes sent"},
        {IDC_TOTAL_BYTES, "Total bytes"},
        {IDC_PACKETS, "Packets"},
        {IDC_RETRY, "Retry"},
        {IDC_ACK, "Last received byte"},
        {IDC_ELAPSED, "Elapsed time"},
        {IDC_EXPECTED, "Expected time"},
        {IDC_LAST_STATUS, "Last status"},
        {IDC_PROGRESS, "Progress"},
    };
    for (const Name& name : names) {
        QWidget* widget = Control(name.nId);
        widget->setAccessibleName(QString::fromLatin1(name.szName));
        // Qt names a combo box after its text on Linux; its text box carries the name.
        if (widget == m_comboPort) m_comboPort->lineEdit()->setAccessibleName(widget->accessibleName());
    }

    // Each label stands for the field beside it, by its place in the template.
    const DialogTemplate& dlg = LoaderDialogTemplate();
    struct Buddy {
        const char* szLabel;
        int nField;
    };
    static const Buddy buddies[] = {
        {"File to send", IDC_FILE_PATH}, {"Port", IDC_PORT},       {"Elapsed time", IDC_ELAPSED},
        {"Expected time", IDC_EXPECTED}, {"Retry", IDC_RETRY},     {"Ack", IDC_ACK},
        {"Last status", IDC_LAST_STATUS}, {"Sending", IDC_SENT_BYTES}, {"Total", IDC_TOTAL_BYTES},
        {"Packets", IDC_PACKETS},
    };
    for (std::size_t i = 0; i < m_controls.size(); ++i) {
        auto* label = qobject_cast<QLabel*>(m_controls[i]);
        if (label == nullptr) continue;
        for (const Buddy& buddy : buddies) {
            if (std::strcmp(dlg.items[i].szText, buddy.szLabel) == 0 &&
                (dlg.items[i].nStyle & DIS_SUNKEN) == 0)
                label->setBuddy(Control(buddy.nField));
        }
    }
}

int CLoaderDlg::OnInitDialog() {
    DoDataExchange(false);

    // Qt cannot reach the window manager's menu; the same items form the window's context menu.
    m_pSysMenu = new QMenu(this);
    const QString aboutText = LoadString(IDS_ABOUTBOX);
    if (!aboutText.isEmpty()) {
        m_pSysMenu->setSeparatorsCollapsible(false);
        m_pSysMenu->addSeparator();
        QAction* about = m_pSysMenu->addAction(aboutText);
        connect(about, &QAction::triggered, this, [this] { OnSysCommand(IDM_ABOUTBOX); });
    }

    setWindowIcon(m_hIcon);

    for (int n = 1; n <= 4; ++n) m_comboPort->addItem(QStringLiteral("COM%1").arg(n));
    m_comboPort->RefreshPorts();
    // The adapter a technician has plugged in, rather than a COM name that may stand for
    // nothing or for the system console.
    const std::set<std::string> consoles = CPortCombo::ConsoleDevices();
    const std::string adapter = CPortList::DefaultDevice(m_comboPort->Discovered(), consoles);
    const int adapterEntry =
        adapter.empty() ? -1 : m_comboPort->findData(QString::fromStdString(adapter));
    m_comboPort->setCurrentIndex(adapterEntry >= 0 ? adapterEntry : 0);
    if (adapterEntry >= 0)
        m_strPort = adapter;
    else
        m_strPort = "COM" + std::to_string(m_comboPort->currentIndex() + 1);

    // Its failures are reported by the engine and the link themselves; their boxes wait until
    // the window is there to be centred over. The system console is not opened on its own.
    m_bInitialising = true;
    const bool bConsole = consoles.count(CPortMap::DevicePath(m_strPort)) > 0;
    m_downloader.Init(this, bConsole ? "" : m_strPort.c_str());
    m_bInitialising = false;

    Control(IDOK)->setFocus();
    return 1;
}

void CLoaderDlg::ShowStartupMessages() {
    if (m_startupMessages.empty()) return;
    const std::vector<std::pair<QString, QString>> messages = std::move(m_startupMessages);
    m_startupMessages.clear();
    for (const auto& [text, detail] : messages) ShowMessage(text, detail);
    // After a port that did not open the next step is another port; and Enter, pressed once
    // more than the box needed, must not end the program through OK.
    m_comboPort->setFocus();
}

void CLoaderDlg::DoDataExchange(bool bSaveAndValidate) {
    if (bSaveAndValidate)
        m_strPort = m_comboPort->currentText().toStdString();
    else
        m_comboPort->setEditText(QString::fromStdString(m_strPort));
}

void CLoaderDlg::FitFont(QWidget* widget, const QStringList& texts, const QFont& condensed) {
    if (qobject_cast<QProgressBar*>(widget) != nullptr) return;
    const auto fits = [&] {
        const QRect area = TextArea(widget);
        const QFontMetrics metrics = widget->fontMetrics();
        if (metrics.height() > area.height()) return false;
        for (const QString& text : texts) {
            if (metrics.horizontalAdvance(text) > area.width()) return false;
        }
        return true;
    };
    if (!fits()) widget->setFont(condensed);
}

QMargins CLoaderDlg::FrameMargins() const {
    // Asked of the window itself: the widget's own copy is renewed only when the window moves,
    // and the window manager may publish its frame without moving it.
    const QWindow* window = windowHandle();
    return window != nullptr ? window->frameMargins() : QMargins();
}

void CLoaderDlg::CentreFrame() {
    QWindow* window = windowHandle();
    const QScreen* pScreen = screen();
    if (window == nullptr || pScreen == nullptr) return;
    const QMargins margins = FrameMargins();
    QRect frame = geometry().marginsAdded(margins);
    const QRect available = pScreen->availableGeometry();
    frame.moveCenter(available.center());
    // A frame larger than the screen (a large scale on a small screen) keeps its title bar and
    // its top left on the screen, where the user can reach and move it.
    if (frame.right() > available.right()) frame.moveRight(available.right());
    if (frame.bottom() > available.bottom()) frame.moveBottom(available.bottom());
    if (frame.left() < available.left()) frame.moveLeft(available.left());
    if (frame.top() < available.top()) frame.moveTop(available.top());
    m_centredMargins = margins;
    window->setPosition(frame.topLeft() + QPoint(margins.left(), margins.top()));
}

void CLoaderDlg::CheckFrame() {
    if (FrameMargins() != m_centredMargins) CentreFrame();
    const int next = std::min(m_frameTimer.interval() * 2, FRAME_CHECK_LONGEST_MS);
    if (m_frameClock.elapsed() + next <= FRAME_CHECK_SPAN_MS) m_frameTimer.start(next);
}

void CLoaderDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (m_bShown || event->spontaneous()) return;
    // Centred when it first shows, and again once the window manager has drawn its frame,
    // which it does a moment later (without telling the window). A move by the user leaves the
    // frame as it is and is kept.
    m_bShown = true;
    CentreFrame();
    m_frameClock.start();
    m_frameTimer.start(FRAME_CHECK_FIRST_MS);
    // Once the window is on screen (and its event loop runs), over it.
    if (!m_startupMessages.empty())
        QTimer::singleShot(0, this, [this] { ShowStartupMessages(); });
}

bool CLoaderDlg::MayClose() {
    if (m_bAsking) return false;
    return CLoaderCommands::MayClose(m_downloader, [this] {
        m_bAsking = true;
        QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(),
                        QString::fromUtf8(TEXT_CLOSE_WHILE_RUNNING),
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setDefaultButton(QMessageBox::No);
        const int answer = box.exec();
        m_bAsking = false;
        return answer == QMessageBox::Yes;
    });
}

void CLoaderDlg::accept() {
    if (!MayClose()) return;
    DoDataExchange(true);
    QDialog::accept();
}

void CLoaderDlg::reject() {
    if (!MayClose()) return;
    QDialog::reject();
}

void CLoaderDlg::OnOpen() {
    CLoaderCommands::Open(m_downloader, *this);
}

void CLoaderDlg::OnReceive() {
    CLoaderCommands::Receive(*this);
}

void CLoaderDlg::OnSend() {
    CLoaderCommands::Send(m_downloader, *this, CPortCombo::ConsoleDevices());
}

void CLoaderDlg::OnCancelTransfer() {
    CLoaderCommands::Cancel(m_downloader);
    reject();
}

int CLoaderDlg::ChooseFile() {
    QFileDialog dialog(this);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // A name that does not exist yet is accepted; the engine finds it missing when it loads.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QString::fromLatin1(CHOOSER_DEFAULT_EXT));
    QStringList filters;
    for (const ChooserFilter& filter : CHOOSER_FILTERS)
        filters << QString::fromLatin1(filter.szName);
    dialog.setNameFilters(filters);
    dialog.selectNameFilter(filters.first());
    if (!m_strStartDir.empty()) QDir::setCurrent(QString::fromStdString(m_strStartDir));
    dialog.setDirectory(QDir::currentPath());
    dialog.selectFile(QString::fromLatin1(CHOOSER_INITIAL_NAME));

    QString path;
    if (m_chooser) {
        path = m_chooser(dialog);
    } else if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
        path = dialog.selectedFiles().first();
    }
    if (path.isEmpty()) return 0;
    SetChosenFile(path);
    return 1;
}

void CLoaderDlg::SetChosenFile(const QString& path) {
    const QString fullPath = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
    ShowFilePath(FileNameBytes(fullPath));
}

void CLoaderDlg::SetChosenFileBytes(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(path), ec);
    ShowFilePath(ec ? path : full.lexically_normal().string());
}

void CLoaderDlg::ShowFilePath(const std::string& bytes) {
    m_strFilePath = bytes;
    const QString shown = ShownFileName(bytes);
    CallOnUiThread([this, shown] { SetControlText(IDC_FILE_PATH, shown); });
}

void CLoaderDlg::StartClock() {
    AssertUiThread("the clock");
    m_clock.Start();
    // A start while it runs begins the period afresh.
    m_elapsedTimer.start();
}

int CLoaderDlg::StartElapsedClock() {
    CallOnUiThread([this] { StartClock(); });
    return 1;
}

void CLoaderDlg::OnTimer(int nIDEvent) {
    if (m_clock.Tick(nIDEvent)) SetDlgItemText(IDC_ELAPSED, m_clock.Text().c_str());
}

bool CLoaderDlg::event(QEvent* event) {
    if (event->type() != QEvent::UpdateRequest) return QDialog::event(event);
    // Every control's change, a repaint() included, reaches the screen through this request to
    // the window. One that comes too soon, or inside a trip (a progress bar's repaint() asks at
    // once), is held back, and what changes meanwhile joins it.
    const bool bTurn = m_bPaintNow || !m_elapsedTimer.isActive() || !m_lastPainting.isValid() ||
                       m_lastPainting.hasExpired(PAINT_INTERVAL_MS);
    if (!bTurn || (m_nTrips > 0 && !m_bHeldTurn)) {
        const int wait =
            bTurn ? 0
                  : std::max<int>(1, PAINT_INTERVAL_MS -
                                         static_cast<int>(m_lastPainting.elapsed()));
        if (!m_paintTimer.isActive() || m_paintTimer.remainingTime() > wait)
            m_paintTimer.start(wait);
        return true;
    }
    m_paintTimer.stop();
    m_bPaintNow = false;
    m_lastPainting.start();
    ++m_nPaintings;
    return QDialog::event(event);
}

void CLoaderDlg::PaintSoon() {
    m_bPaintNow = true;
    // A held painting holds Qt's request too: no other comes until it goes.
    if (m_paintTimer.isActive()) m_paintTimer.start(0);
}

void CLoaderDlg::contextMenuEvent(QContextMenuEvent* event) {
    if (!m_pSysMenu->isEmpty()) m_pSysMenu->exec(event->globalPos());
}

void CLoaderDlg::OnSysCommand(unsigned nID) {
    if ((nID & 0xFFF0) != IDM_ABOUTBOX) return;
    if (isSignalConnected(QMetaMethod::fromSignal(&CLoaderDlg::aboutRequested))) {
        emit aboutRequested(IDM_ABOUTBOX);
    } else {
        QMessageBox::about(this, QString::fromUtf8(QUORVEL_NAME),
                           QStringLiteral("%1 %2").arg(QString::fromUtf8(QUORVEL_NAME),
                                                       QString::fromUtf8(QUORVEL_VERSION)));
    }
}

QWidget* CLoaderDlg::Control(int nId) const {
    AssertUiThread("a control");
    const auto found = m_controlById.find(nId);
    return found != m_controlById.end() ? found->second : nullptr;
}

void CLoaderDlg::AssertUiThread(const char* what) const {
    // Widgets and timers belong to the thread that made them; the worker's updates come through
    // CallOnUiThread. One that does not is a fault to be seen, not a crash some day.
    if (QThread::currentThread() == thread()) return;
    ++m_nOffThreadCalls;
    qCritical("CLoaderDlg: %s reached from a thread that is not the window's", what);
}

QString CLoaderDlg::ControlText(int nId) const {
    QWidget* widget = Control(nId);
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
    if (auto* button = qobject_cast<QPushButton*>(widget)) return button->text();
    if (auto* combo = qobject_cast<QComboBox*>(widget)) return combo->currentText();
    return QString();
}

void CLoaderDlg::ShowMessage(const QString& text, const QString& detail) {
    AssertUiThread("a message box");
    QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(), text,
                    QMessageBox::Ok, this);
    if (!detail.isEmpty()) box.setInformativeText(detail);
    box.exec();
}

void CLoaderDlg::SetControlText(int nId, const QString& value, const std::string* bytes) {
    QWidget* widget = Control(nId);
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        // The same text again changes nothing: no painting, no tooltip, no accessible event.
        if (label->text() == value) return;
        if (nId == IDC_ELAPSED) PaintSoon();
        label->setText(value);
        // A path or a message longer than its field stays readable whole.
        if (qobject_cast<CElidedLabel*>(label) != nullptr) label->setToolTip(value);
        if (m_bDescribing && !label->accessibleName().isEmpty())
            label->setAccessibleDescription(value);
        if (nId != IDC_STATIC) {
            std::string shown = bytes != nullptr ? *bytes : value.toStdString();
            std::lock_guard<std::mutex> lock(m_shownMutex);
            m_shownTexts[nId] = std::move(shown);
        }
    } else if (auto* button = qobject_cast<QPushButton*>(widget))
        button->setText(value);
    else if (auto* combo = qobject_cast<QComboBox*>(widget))
        combo->setEditText(value);
}

void CLoaderDlg::DescribeFields() {
    if (!m_bDescribing) return;
    for (QWidget* widget : m_controls) {
        auto* label = qobject_cast<QLabel*>(widget);
        if (label != nullptr && !label->accessibleName().isEmpty() &&
            label->accessibleDescription() != label->text())
            label->setAccessibleDescription(label->text());
    }
}

void CLoaderDlg::accessibilityActiveChanged(bool active) {
    m_bDescribing = active;
    DescribeFields();
}

void CLoaderDlg::SetDlgItemText(int nId, const char* text) {
    const QString value = QString::fromUtf8(text);
    CallOnUiThread([this, nId, value] { SetControlText(nId, value); });
}

void CLoaderDlg::SetProgressValue(int nPos) {
    m_progress->setValue(nPos);
    NoteProgressShown();
}

void CLoaderDlg::SetProgressRangeTo(int nUpper) {
    // A range that leaves the position outside resets the bar.
    m_progress->setRange(0, nUpper);
    NoteProgressShown();
}

void CLoaderDlg::NoteProgressShown() {
    AssertUiThread("the progress bar");
    const int value = m_progress->value();
    std::lock_guard<std::mutex> lock(m_shownMutex);
    m_nShownPos = value;
}

std::vector<const OwnerUpdate*> CLoaderDlg::NetChanges(
    const std::vector<OwnerUpdate>& updates) const {
    std::vector<const OwnerUpdate*> changes;
    std::vector<const OwnerUpdate*> seen;
    std::lock_guard<std::mutex> lock(m_shownMutex);
    for (auto it = updates.rbegin(); it != updates.rend(); ++it) {
        const OwnerUpdate& update = *it;
        const bool overwritten =
            std::any_of(seen.begin(), seen.end(), [&](const OwnerUpdate* later) {
                return later->kind == update.kind &&
                       (update.kind == OwnerUpdate::ProgressPos || later->nId == update.nId);
            });
        if (overwritten) continue;
        seen.push_back(&update);
        if (update.kind == OwnerUpdate::ProgressPos) {
            if (update.nValue == m_nShownPos) continue;
        } else {
            const auto shown = m_shownTexts.find(update.nId);
            if (shown != m_shownTexts.end() && shown->second == update.text) continue;
        }
        changes.push_back(&update);
    }
    std::reverse(changes.begin(), changes.end());
    return changes;
}

void CLoaderDlg::ApplyUpdates(const std::vector<OwnerUpdate>& updates) {
    // Only what changes the screen goes over: the last update of each control, as a text that
    // another overwrites in the same batch is never painted, and none that the control shows
    // already. A step that changes nothing costs this thread nothing. The rest goes in one trip,
    // however many controls it touches.
    const std::vector<const OwnerUpdate*> changes = NetChanges(updates);
    if (changes.empty()) return;
    if (!m_calls.OnOwnerThread()) ++m_nUpdateTrips;
    CallOnUiThread([this, &changes] {
        for (const OwnerUpdate* update : changes) {
            if (update->kind == OwnerUpdate::ProgressPos)
                SetProgressValue(update->nValue);
            else
                SetControlText(update->nId, QString::fromStdString(update->text), &update->text);
        }
    });
}

std::string CLoaderDlg::GetFilePath() {
    std::string path;
    CallOnUiThread([this, &path] {
        // The name as it came, while the field still shows it; otherwise what the field says.
        const QString shown = ControlText(IDC_FILE_PATH);
        path = shown == ShownFileName(m_strFilePath) ? m_strFilePath : FileNameBytes(shown);
    });
    return path;
}

void CLoaderDlg::SetProgressRange(int nUpper) {
    CallOnUiThread([this, nUpper] { SetProgressRangeTo(nUpper); });
}

void CLoaderDlg::SetProgressPos(int nPos) {
    CallOnUiThread([this, nPos] { SetProgressValue(nPos); });
}

std::string CLoaderDlg::GetSelectedPort() {
    std::string port;
    CallOnUiThread(
        [this, &port] { port = qobject_cast<CPortCombo*>(Control(IDC_PORT))->SelectedPort(); });
    return port;
}

void CLoaderDlg::KillElapsedTimer() {
    CallOnUiThread([this] {
        AssertUiThread("the clock");
        m_elapsedTimer.stop();
        // The transfer's last figures and its outcome show now, not at the next turn.
        PaintSoon();
    });
}

void CLoaderDlg::MessageBox(const char* text, const char* detail) {
    const QString message = QString::fromUtf8(text);
    const QString reason = QString::fromUtf8(detail ? detail : "");
    if (m_bInitialising && m_calls.OnOwnerThread()) {
        // Before the window is shown a box would stand alone in a corner of the screen.
        m_startupMessages.emplace_back(message, reason);
        if (m_bShown) QTimer::singleShot(0, this, [this] { ShowStartupMessages(); });
        return;
    }
    CallOnUiThread([this, message, reason] { ShowMessage(message, reason); });
}

void CLoaderDlg::ServePendingCalls() {
    m_calls.ServeAll();
}

void CLoaderDlg::CallOnUiThread(const std::function<void()>& fn) {
    m_calls.Call([this, &fn] {
        ++m_nTrips;
        fn();
        --m_nTrips;
    });
}
