#include "downloader.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "control_ids.h"
#include "engine_timings.h"
#include "image_checks.h"
#include "serial/link_timings.h"
#include "upgrade_image.h"

namespace {

enum class StepKind { Send, Wait, Header, Data, End };

struct StateStep {
    const char* text;
    StepKind kind;
    std::uint8_t code;  // the code written, or the code expected
    TransferState next;
};

// One row per state, indexed by its number: what each pass in that state shows and does.
// clang-format off
constexpr StateStep STATE_STEPS[] = {
    {"Sending connect request", StepKind::Send, CMD_CONNECT_REQ, STATUS_WAIT_CONNECT_ACK},
    {"Waiting connect request ack", StepKind::Wait, CMD_CONNECT_ACK, STATUS_SEND_CONNECT_RE_ACK},
    {"Sending connect request re ack", StepKind::Send, CMD_CONNECT_RE_ACK, STATUS_WAIT_HEADER_REQ},
    {"Waiting header request", StepKind::Wait, CMD_HEADER_REQ, STATUS_SEND_HEADER},
    {"Sending header request", StepKind::Header, 0, STATUS_WAIT_HEADER_ACK},
    {"Waiting header ACK", StepKind::Wait, CMD_HEADER_ACK, STATUS_SEND_HEADER_ACK},
    {"Sending header transfer ACK", StepKind::Send, CMD_HEADER_TRANSFER_ACK, STATUS_WAIT_DATA_REQ},
    {"Sending header transfer NACK", StepKind::Send, CMD_HEADER_TRANSFER_ACK, STATUS_WAIT_HEADER_REQ},
    {"Waiting data request", StepKind::Wait, CMD_DATA_REQ, STATUS_SEND_DATA},
    {"Sendig data packet", StepKind::Data, 0, STATUS_WAIT_DATA_ACK},
    {"Waiting data ACK", StepKind::Wait, CMD_DATA_ACK, STATUS_SEND_DATA_ACK},
    {"Sending data transfer ACK", StepKind::Send, CMD_DATA_TRANSFER_ACK, STATUS_WAIT_DATA_REQ},
    {"Sending data transfer NACK", StepKind::Send, CMD_DATA_TRANSFER_ACK, STATUS_WAIT_DATA_REQ},
    {"Waiting terminate request", StepKind::Wait, CMD_TERMINATE_REQ, STATUS_SEND_SUCCESS_TERMINATE_ACK},
    {"Sending success terminate ACK", StepKind::Send, CMD_TERMINATE_ACK, STATUS_END},
    {"Sending fail terminate ACK", StepKind::Send, CMD_TERMINATE_ACK, STATUS_ERREND},
    {nullptr, StepKind::End, 0, STATUS_IDLE},
    {nullptr, StepKind::End, 0, STATUS_IDLE},
};
// clang-format on

// RunState indexes the table by the state's number and ignores STATUS_IDLE and above: a state
// added or moved without its row would silently do nothing, or another state's step.
static_assert(std::size(STATE_STEPS) == STATUS_IDLE, "one row per TransferState below STATUS_IDLE");
static_assert(STATE_STEPS[STATUS_SEND_HEADER].kind == StepKind::Header &&
                  STATE_STEPS[STATUS_SEND_DATA].kind == StepKind::Data &&
                  STATE_STEPS[STATUS_END].kind == StepKind::End &&
                  STATE_STEPS[STATUS_ERREND].kind == StepKind::End,
              "STATE_STEPS rows in TransferState's order");
static_assert(STATE_STEPS[STATUS_WAIT_CONNECT_ACK].code == CMD_CONNECT_ACK &&
                  STATE_STEPS[STATUS_WAIT_HEADER_ACK].code == CMD_HEADER_ACK &&
                  STATE_STEPS[STATUS_WAIT_DATA_ACK].code == CMD_DATA_ACK &&
                  STATE_STEPS[STATUS_WAIT_TERMINATE_REQ].code == CMD_TERMINATE_REQ,
              "each waiting state expects its own code");

// Codes the receiver may send from any waiting state, and where each one leads.
struct CodeMove {
    std::uint8_t code;
    TransferState next;
};

constexpr CodeMove RECOGNISED_CODES[] = {
    {CMD_CONNECT_ACK, STATUS_WAIT_HEADER_REQ},
    {CMD_HEADER_ACK, STATUS_SEND_HEADER_ACK},
    {CMD_HEADER_NACK, STATUS_SEND_HEADER_NACK},
    {CMD_DATA_REQ, STATUS_SEND_DATA},
    {CMD_DATA_ACK, STATUS_SEND_DATA_ACK},
    {CMD_DATA_NACK, STATUS_SEND_DATA_NACK},
    {CMD_TERMINATE_REQ, STATUS_SEND_SUCCESS_TERMINATE_ACK},
    {CMD_TERMINATE_FAIL_REQ, STATUS_SEND_FAIL_TERMINATE_ACK},
};

}  // namespace

CDownloader::CDownloader()
    : m_pOwner(nullptr),
      m_packet{},
      m_header{},
      m_nPacketIndex(0),
      m_nDataSize(0),
      m_nLastPacket(0),
      m_nRetry(0),
      m_nState(STATUS_IDLE),
      m_nLastStatus(STATUS_IDLE),
      m_bLastPacketSent(0),
      m_szStatus{},
      m_bCancelled(false),
      m_nPacketsAcked(0),
      m_bImageComplete(false),
      m_bHeaderCounts(false),
      m_nAckHigh(0),
      m_bHeaderAcked(false),
      m_bHeardThisPass(false),
      m_nRefusals(0),
      m_nRefusedIndex(-1),
      m_nSavingStepWindows(0),
      m_bRetryLimit(false),
      m_bPortGone(false),
      m_bWorkerQuitting(false) {}

CDownloader::~CDownloader() {
    Shutdown();
}

int CDownloader::Init(IDownloaderOwner* pOwner, const char* portName) {
    m_nState = STATUS_IDLE;
    m_pOwner = pOwner;
    m_port.SetMessageHandler([this](const std::string& text, const std::string& detail) {
        if (m_pOwner != nullptr) m_pOwner->MessageBox(text.c_str(), detail.c_str());
    });

    if (!m_hThread.joinable()) {
        // std::thread reports a refused thread by throwing; it stops here, as a return code.
        try {
            m_hThread = std::thread(&CDownloader::WorkerProc, this);
        } catch (const std::system_error& e) {
            SetResult(TransferOutcome::NoWorker, MSG_THREAD_CREATE_FAIL, e.what());
            m_pOwner->MessageBox(MSG_THREAD_CREATE_FAIL, e.what());
            return 0;
        }
        m_workerId = m_hThread.get_id();
    }

    // No name: nothing to open yet (the owner would not open its default, the system
    // console); the first StartTransfer opens the port chosen by then.
    if (portName == nullptr || *portName == '\0') return 1;
    char settings[32];
    std::snprintf(settings, sizeof settings, LINE_SETTINGS_FORMAT, LINE_BAUD_RATE);
    m_port.Open(portName, settings);
    return 1;
}

int CDownloader::IsIdle() const {
    return m_nState.load() == STATUS_IDLE ? 1 : 0;
}

void CDownloader::LoadFailed(const char* message, const char* detail) {
    m_file.Close();
    m_pData.reset();
    SetResult(TransferOutcome::ImageRefused, message, detail);
    m_pOwner->MessageBox(message, detail);
}

void CDownloader::SetResult(TransferOutcome outcome, const std::string& message,
                            const std::string& detail) {
    std::lock_guard<std::mutex> lock(m_resultMutex);
    m_result.outcome = outcome;
    m_result.nPacketsAcked = m_nPacketsAcked.load();
    m_result.nPacketCount = outcome == TransferOutcome::NoWorker ? 0 : m_nLastPacket + 1;
    m_result.strMessage = message;
    m_result.strDetail = detail;
    m_result.bHungUp = m_port.HungUp();
}

TransferResult CDownloader::LastResult() const {
    std::lock_guard<std::mutex> lock(m_resultMutex);
    return m_result;
}

bool CDownloader::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_endMutex);
    return m_endCv.wait_for(lock, timeout, [this] { return IsIdle() != 0; });
}

void CDownloader::NoteDataAck() {
    m_nRefusals = 0;
    m_nRefusedIndex = -1;
    if (m_bLastPacketSent.load() != 0) {
        m_bImageComplete = true;
        m_nPacketsAcked = m_nLastPacket + 1;
    } else if (!m_bImageComplete) {
        // A packet asked for again after the final one was acknowledged (the index wrapped)
        // does not make a complete image less complete.
        m_nPacketsAcked = static_cast<std::uint32_t>(m_nPacketIndex.load());
    }
    if (m_nPacketsAcked.load() > m_nAckHigh) {
        m_nAckHigh = m_nPacketsAcked.load();
        m_lastProgress = std::chrono::steady_clock::now();
    }
}

void CDownloader::NoteRefusal() {
    // After the step-back the index names the packet that was refused.
    const std::int32_t index = m_nPacketIndex.load();
    if (index != m_nRefusedIndex) {
        m_nRefusedIndex = index;
        m_nRefusals = 0;
    }
    if (++m_nRefusals >= MAX_REFUSALS)
        EndOutOfStep(RefusalLimitDetail(static_cast<std::uint32_t>(index)));
}

void CDownloader::EndOutOfStep(std::string detail) {
    m_strEndDetail = std::move(detail);
    m_nState = STATUS_ERREND;
    m_nLastStatus = STATUS_ERREND;
}

void CDownloader::CheckProgress(TransferState stepState) {
    const auto now = std::chrono::steady_clock::now();
    // Calling for ever and saving in silence are bounded otherwise; the bound starts once the
    // receiver has answered the call, and again after its saving.
    if (stepState == STATUS_SEND_CONNECT_REQ || stepState == STATUS_WAIT_CONNECT_ACK ||
        stepState == STATUS_WAIT_TERMINATE_REQ) {
        m_lastProgress = now;
        return;
    }
    // A silent receiver is the retry limit's.
    if (!m_bHeardThisPass || m_nState.load() >= STATUS_END) return;
    if (now - m_lastProgress < m_bounds.progress) return;
    EndOutOfStep(NoProgressDetail(
        std::chrono::duration_cast<std::chrono::seconds>(m_bounds.progress).count()));
}

int CDownloader::SetBounds(const TransferBounds& bounds) {
    if (!IsIdle()) return 0;
    m_bounds = bounds;
    return 1;
}

int CDownloader::StartTransfer() {
    if (m_pOwner == nullptr || !IsIdle()) return 0;

    m_nRetry = 0;
    m_nPacketIndex = 0;
    m_nPacketsAcked = 0;
    m_bImageComplete = false;
    m_bHeaderCounts = false;
    m_nAckHigh = 0;
    m_bHeaderAcked = false;
    m_nRefusals = 0;
    m_nRefusedIndex = -1;
    m_strEndDetail.clear();
    m_bRetryLimit = false;
    m_bPortGone = false;
    m_bAnswerWritten = false;
    m_bPacketBuilt = false;

    std::uint32_t dataSize = 0;
    if (m_pImage) {
        // Read and checked once for every engine of the run: the file is not opened again, so
        // what was described is what is sent.
        std::memcpy(m_header, m_pImage->Header(), IMAGE_HEADER_SIZE);
        dataSize = m_pImage->DataSize();
    } else if (!OpenImage(dataSize)) {
        return 0;
    }
    m_nDataSize = dataSize;
    m_nLastPacket = LastPacketIndex(dataSize);
    m_nSavingStepWindows = m_bounds.nSavingStepWindows > 0 ? m_bounds.nSavingStepWindows
                                                           : SavingStepWindows(dataSize);

    m_pOwner->SetProgressRange(static_cast<int>(m_nLastPacket + 1));
    m_pOwner->SetDlgItemText(IDC_TOTAL_BYTES, std::to_string(m_nDataSize).c_str());
    m_pOwner->SetDlgItemText(IDC_EXPECTED,
                             FormatMinutesSeconds(ExpectedSeconds(m_nDataSize)).c_str());

    if (!m_pImage && !ReadOpenedImage()) return 0;

    m_bCancelled = false;
    m_nState = STATUS_SEND_CONNECT_REQ;

    const std::string port = m_pOwner->GetSelectedPort();
    char settings[32];
    std::snprintf(settings, sizeof settings, LINE_SETTINGS_FORMAT, LINE_BAUD_RATE);
    m_port.Close();
    if (!m_port.Open(port.c_str(), settings)) {
        // The link has shown its message. Calling a port that is not there would only claim
        // "Sending connect request" while nothing goes out: stay idle for another choice.
        m_pData.reset();
        m_pImage.reset();
        SetResult(TransferOutcome::PortNotOpen, port + CComPort::OPEN_ERROR_SUFFIX,
                  m_port.LastOpenError());
        m_nState = STATUS_IDLE;
        return 0;
    }

    m_gate.Release();
    return 1;
}

int CDownloader::StartTransfer(std::shared_ptr<const CLoadedImage> image) {
    if (!image || m_pOwner == nullptr || !IsIdle()) return 0;
    m_pImage = std::move(image);
    const int started = StartTransfer();
    if (!started) m_pImage.reset();
    return started;
}

int CDownloader::OpenImage(std::uint32_t& dataSize) {
    std::string path = m_pOwner->GetFilePath();
    if (!path.empty()) m_file.Open(path);
    if (!m_file.IsOpen()) {
        if (!m_pOwner->ChooseFile()) {
            // Nothing is shown for a cancelled chooser; the result still says no image came.
            SetResult(TransferOutcome::ImageRefused, "", "no image file was chosen");
            return 0;
        }
        path = m_pOwner->GetFilePath();
        if (!m_file.Open(path)) {
            LoadFailed(MSG_OPEN_ERROR, OpenRefusalReason(path, m_file.LastErrno()).c_str());
            return 0;
        }
    }
    if (const ImageRefusal refused = CheckImageHeader(m_file, m_header, dataSize)) {
        LoadFailed(refused.message, refused.detail.c_str());
        return 0;
    }
    return 1;
}

int CDownloader::ReadOpenedImage() {
    // An empty image still gets a buffer: its one packet is built from it like any other.
    m_pData.reset(new (std::nothrow) std::uint8_t[m_nDataSize == 0 ? 1 : m_nDataSize]);
    if (!m_pData) {
        LoadFailed(MSG_MALLOC_ERROR, "");
        return 0;
    }
    if (const ImageRefusal refused = ReadImageData(m_file, m_pData.get(), m_nDataSize)) {
        LoadFailed(refused.message, refused.detail.c_str());
        return 0;
    }
    m_file.Close();
    return 1;
}

void CDownloader::SetStatus(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(m_szStatus, sizeof m_szStatus, format, args);
    va_end(args);
    Show(IDC_LAST_STATUS, m_szStatus);
}

void CDownloader::ShowStatus(const char* text) {
    std::strncpy(m_szStatus, text, sizeof m_szStatus - 1);
    m_szStatus[sizeof m_szStatus - 1] = '\0';
    Show(IDC_LAST_STATUS, m_szStatus);
}

void CDownloader::Show(int nId, std::string text) {
    OwnerUpdate update;
    update.nId = nId;
    update.text = std::move(text);
    m_updates.push_back(std::move(update));
}

void CDownloader::FlushUpdates() {
    ReleaseReceived();
    if (m_updates.empty()) return;
    m_pOwner->ApplyUpdates(m_updates);
    m_updates.clear();
}

void CDownloader::ReleaseReceived() {
    if (m_heldReceived.empty()) return;
    if (m_frontTap)
        m_frontTap(CComPort::TapDirection::Received, m_heldReceived.data(),
                   static_cast<unsigned>(m_heldReceived.size()));
    m_heldReceived.clear();
}

// ---------------------------------------------------------------------------------------------
// The worker

void CDownloader::WorkerProc(CDownloader* pThis) {
    while (pThis->m_gate.Pass()) {
        pThis->RunPass();
        if (pThis->m_bWorkerQuitting) return;
        // An answer written ahead of its own pass: that pass is part of the same step, so a
        // worker brought to rest never leaves a written answer without its bookkeeping.
        while (pThis->m_bAnswerWritten) {
            if (pThis->m_nState.load() != pThis->m_answerState) {
                pThis->m_bAnswerWritten = false;  // the pass before ended the transfer
                break;
            }
            pThis->RunPass();
            if (pThis->m_bWorkerQuitting) return;
        }
        // About to rest: what this pass showed must be on screen before the other thread acts.
        if (pThis->m_gate.Current() != CWorkerGate::State::Running) pThis->FlushUpdates();
    }
}

bool CDownloader::OnWorker() const {
    return std::this_thread::get_id() == m_workerId.load();
}

void CDownloader::RunPass() {
    const TransferState stepState = m_nState.load();
    m_bHeardThisPass = false;
    m_bMovedByCode = false;
    RunState();
    if (m_bWorkerQuitting || m_nState.load() == STATUS_IDLE) return;
    CheckProgress(stepState);
    if (m_bHeardThisPass) {
        // The receiver waits for its answer: it goes out before anything is shown of the code
        // that asked for it.
        if (m_bMovedByCode) AnswerAtOnce();
        ShowReceived();
    }

    // An unplugged adapter: no retry can reach a receiver on it, so say so now, not at the
    // retry limit.
    if (m_nState.load() != STATUS_ERREND && m_port.GoneFor(PORT_GONE_GRACE)) {
        m_nState = STATUS_ERREND;
        m_bPortGone = true;
    } else if (m_nRetry.load() > MAX_RETRY) {
        m_nState = STATUS_ERREND;
        m_bRetryLimit = true;
        // The line exchange is over: the clock shows the transfer's time, not the box's, and
        // the status field says what the box says once the box is gone.
        m_pOwner->KillElapsedTimer();
        SetStatus("%s", MSG_NO_RESPONSE);
        FlushUpdates();
        m_pOwner->MessageBox(MSG_NO_RESPONSE, "");
    }
    Show(IDC_RETRY, std::to_string(m_nRetry.load()));
}

void CDownloader::RunState() {
    const TransferState state = m_nState.load();
    if (state < STATUS_SEND_CONNECT_REQ || state >= STATUS_IDLE) return;
    const StateStep& step = STATE_STEPS[state];

    if (step.kind == StepKind::End) {
        Finish();
        return;
    }

    const bool saving = state == STATUS_SEND_DATA_ACK && m_bLastPacketSent.load() != 0;
    ShowStatus(saving ? TEXT_SAVING : step.text);

    switch (step.kind) {
        case StepKind::Send:
            if (state == STATUS_SEND_CONNECT_REQ) m_bLastPacketSent = 0;
            SendCode(step.code, saving ? STATUS_WAIT_TERMINATE_REQ : step.next);
            break;
        case StepKind::Wait:
            // Only the connect phase goes back a step: it keeps calling until answered.
            if (WaitCode(step.code, step.next) == 1 && state == STATUS_WAIT_CONNECT_ACK)
                m_nState = STATUS_SEND_CONNECT_REQ;
            break;
        case StepKind::Header:
            SendHeader();
            break;
        case StepKind::Data:
            SendData();
            break;
        case StepKind::End:
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// Steps

int CDownloader::SendCode(std::uint8_t code, TransferState next) {
    int written = 0;
    if (m_bAnswerWritten && m_nState.load() == m_answerState) {
        written = m_bAnswerOk ? 1 : 0;  // AnswerAtOnce wrote it, right after its code was read
    } else {
        written = m_port.WriteChar(code);
    }
    m_bAnswerWritten = false;
    if (!written) {
        ++m_nRetry;
        return 1;
    }
    if (code == CMD_CONNECT_RE_ACK) {
        FlushUpdates();
        m_pOwner->StartElapsedClock();
    }
    m_nState = next;
    m_nLastStatus = next;
    m_nRetry = 0;
    return 0;
}

int CDownloader::WaitCode(std::uint8_t expected, TransferState next) {
    unsigned char received = 0;
    // The last answer is out: show what led to it while the receiver takes its time, and
    // have the packet it may ask for ready. From the byte read here to the next answer
    // written, nothing else is done.
    FlushUpdates();
    BuildPacket();
    if (!ReadReply(&received)) {
        ++m_nRetry;
        return 1;
    }
    m_bHeardThisPass = true;
    const std::uint8_t code = static_cast<std::uint8_t>(received | CMD_RECEIVED_MASK);
    m_nReceivedCode = code;
    if (code == CMD_HEADER_ACK && m_bHeaderCounts && !m_bHeaderAcked) {
        m_bHeaderAcked = true;
        m_lastProgress = std::chrono::steady_clock::now();
    }
    if (code == CMD_HEADER_NACK) m_bHeaderCounts = false;
    if (code == CMD_DATA_ACK) NoteDataAck();

    // The packet just written is unanswered: a data request now is a doubled or a garbled
    // one, and following it would write the next packet into the slot the receiver still
    // holds for this one.
    if (code == CMD_DATA_REQ && m_nState.load() == STATUS_WAIT_DATA_ACK) {
        ++m_nRetry;
        return 1;
    }
    if (code == expected) {
        m_nState = next;
        m_nLastStatus = next;
        m_nRetry = 0;
        m_bMovedByCode = true;
        return 0;
    }
    for (const CodeMove& move : RECOGNISED_CODES) {
        if (move.code != code) continue;
        m_nState = move.next;
        if (code == CMD_DATA_NACK) StepBack();
        if (code == CMD_TERMINATE_REQ) m_nLastStatus = STATUS_END;
        if (code == CMD_TERMINATE_FAIL_REQ) m_nLastStatus = STATUS_ERREND;
        m_nRetry = 0;
        if (code == CMD_DATA_NACK) NoteRefusal();
        m_bMovedByCode = true;
        return 0;
    }
    ++m_nRetry;
    return 1;
}

int CDownloader::ReadReply(unsigned char* place) {
    if (m_nState.load() != STATUS_WAIT_TERMINATE_REQ) return m_port.ReadChar(place);
    // The receiver writes its flash: read windows back to back until a failed step's worth of
    // silence has passed, unless the user-interface thread wants the worker at rest.
    for (std::uint32_t window = 1;; ++window) {
        if (m_port.ReadChar(place)) return 1;
        if (window >= m_nSavingStepWindows) return 0;
        if (m_gate.Current() != CWorkerGate::State::Running) return 0;
    }
}

void CDownloader::StepBack() {
    const std::int32_t index = m_nPacketIndex.load();
    if (index > 0) {
        m_nPacketIndex = index - 1;
    } else if (m_bLastPacketSent.load() != 0) {
        // The index wrapped after the final packet: that one is sent again.
        m_nPacketIndex = static_cast<std::int32_t>(m_nLastPacket);
    }
    // Otherwise nothing was written before packet 0: it is sent again as it is.
}

int CDownloader::SendHeader() {
    const int written = m_port.Write(m_header, IMAGE_HEADER_SIZE);
    m_nState = STATUS_WAIT_HEADER_ACK;
    if (!written) {
        ++m_nRetry;
        return 0;
    }
    m_nRetry = 0;
    m_nPacketIndex = 0;
    // The receiver asked for this header (only its request leads here) and starts its image
    // again from it: what it confirmed before is gone.
    m_bHeaderCounts = true;
    m_bHeaderAcked = false;
    m_bImageComplete = false;
    m_nPacketsAcked = 0;
    m_nAckHigh = 0;
    m_nRefusals = 0;
    m_nRefusedIndex = -1;
    return 1;
}

int CDownloader::SendData() {
    BuildPacket();
    if (!m_port.Write(m_packet, DATA_PACKET_SIZE)) {
        ++m_nRetry;
        m_nState = STATUS_WAIT_DATA_ACK;
        return 0;
    }
    m_nRetry = 0;
    std::int32_t index = m_nPacketIndex.load();
    if (static_cast<std::uint32_t>(index) == m_nLastPacket) {
        index = 0;
        m_bLastPacketSent = 1;
    } else {
        ++index;
        m_bLastPacketSent = 0;
    }
    m_nPacketIndex = index;
    // After the final packet the index has wrapped to 0 for a repeat; the window shows the
    // whole image sent, not an empty bar, while the receiver saves it.
    const bool whole = m_bLastPacketSent.load() != 0;
    const long long packets = whole ? static_cast<long long>(m_nLastPacket) + 1 : index;
    OwnerUpdate pos;
    pos.kind = OwnerUpdate::ProgressPos;
    pos.nValue = static_cast<int>(packets);
    m_updates.push_back(pos);
    Show(IDC_SENT_BYTES,
         std::to_string(whole ? static_cast<long long>(m_nDataSize) : packets * DATA_PAYLOAD_SIZE));
    Show(IDC_PACKETS, std::to_string(packets));
    m_nState = STATUS_WAIT_DATA_ACK;
    return 1;
}

int CDownloader::BuildPacket() {
    const std::uint8_t* data = m_pImage ? m_pImage->Data() : m_pData.get();
    const std::uint32_t size = data != nullptr ? m_nDataSize : 0;
    const std::int32_t index = m_nPacketIndex.load();
    // Built while the receiver took its time, for this very index of this very image.
    if (m_bPacketBuilt && m_nBuiltIndex == index && m_pBuiltFrom == data) return 1;
    FillDataPacket(m_packet, data, size, static_cast<std::uint32_t>(index), m_nLastPacket);
    m_bPacketBuilt = true;
    m_nBuiltIndex = index;
    m_pBuiltFrom = data;
    return 1;
}

void CDownloader::AnswerAtOnce() {
    const TransferState state = m_nState.load();
    if (state < STATUS_SEND_CONNECT_REQ || state >= STATUS_IDLE) return;
    const StateStep& step = STATE_STEPS[state];
    // A header or a packet can stall the write: its pass shows the state's text before it.
    if (step.kind != StepKind::Send) return;
    // The other thread wants the worker at rest: the answer is a step of its own, not begun.
    if (m_gate.Current() != CWorkerGate::State::Running) return;
    m_bAnswerOk = m_port.WriteChar(step.code) != 0;
    m_answerState = state;
    m_bAnswerWritten = true;
}

void CDownloader::ShowReceived() {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", m_nReceivedCode);
    Show(IDC_ACK, text);
}

// ---------------------------------------------------------------------------------------------
// Ending a transfer

int CDownloader::Finish() {
    const bool onWorker = OnWorker();
    if (!onWorker) {
        // Idle by then: the worker's own Finish got there first, nothing is reported twice.
        if (!RestUnlessIdle()) return 1;
    }
    return FinishStep(onWorker);
}

int CDownloader::FinishStep(bool bOnWorker) {
    m_nRetry = 0;

    const TransferState last = m_nLastStatus.load();
    TransferOutcome outcome =
        m_bRetryLimit ? TransferOutcome::NoResponse : TransferOutcome::Stopped;
    std::string message;
    if (m_bCancelled) {
        outcome = TransferOutcome::Cancelled;
        message = MSG_CANCELLED;
    } else if (last == STATUS_END && m_bImageComplete && m_bHeaderCounts) {
        outcome = TransferOutcome::Success;
        message = MSG_SUCCESS;
    } else if (last == STATUS_END) {
        // A terminate request before the final packet was acknowledged (or line noise that
        // looked like one) is answered, but it is no success.
        outcome = TransferOutcome::Incomplete;
        message = IncompleteMessage(m_nPacketsAcked.load(), m_nLastPacket + 1, m_bHeaderCounts);
    } else if (last == STATUS_ERREND) {
        outcome = TransferOutcome::Fail;
        message = MSG_FAIL;
    }
    if (m_bRetryLimit) outcome = TransferOutcome::NoResponse;
    if (m_bPortGone && !m_bCancelled) {
        outcome = TransferOutcome::PortGone;
        message = MSG_PORT_GONE;
    }
    // The last answer (a terminate acknowledgement) must leave the line before the outcome is
    // shown: a window closed or sent again right after it purges what the port has not sent.
    // A cancel has drained its own byte; a port that went away has nothing to drain.
    if (!m_bCancelled && !m_bPortGone) m_port.Drain();
    // The line exchange has ended: the elapsed time stays the transfer's while the box waits.
    // (The retry limit stopped the clock before its own box.)
    if (!m_bRetryLimit) m_pOwner->KillElapsedTimer();
    if (!message.empty()) SetStatus("%s", message.c_str());
    FlushUpdates();
    const std::string detail = outcome == TransferOutcome::Fail ? m_strEndDetail : std::string();
    if (!message.empty()) m_pOwner->MessageBox(message.c_str(), detail.c_str());
    SetResult(outcome, m_bRetryLimit ? MSG_NO_RESPONSE : message, detail);

    m_file.Close();
    m_pData.reset();
    m_pImage.reset();

    m_bCancelled = false;
    m_nLastStatus = STATUS_IDLE;
    // Everything above is visible to the user-interface thread once it sees the engine idle.
    {
        std::lock_guard<std::mutex> lock(m_endMutex);
        m_nState = STATUS_IDLE;
    }
    m_endCv.notify_all();

    if (bOnWorker) {
        m_gate.ParkSelf();
        // Parks here until the next StartTransfer, which then goes on with this very pass.
        if (!m_gate.Pass()) m_bWorkerQuitting = true;
    } else {
        m_gate.Park();  // the worker was at rest; any release not yet taken was this transfer's
    }
    return 1;
}

int CDownloader::Cancel() {
    if (!RestUnlessIdle()) return 0;
    m_bCancelled = true;
    SendCode(CMD_TERMINATE_ACK, STATUS_END);
    // The window closes right after a cancel and its link purges on close: let the byte out.
    m_port.Drain();
    FinishStep(false);
    return 1;
}

int CDownloader::Stop() {
    if (!RestUnlessIdle()) return 0;
    // A terminate request read but not yet answered is no success: the receiver never heard the
    // acknowledgement, so a stop here reports nothing. Its fail request is its own word, though:
    // that failure stands whether or not it was answered.
    if (m_nState.load() == STATUS_SEND_SUCCESS_TERMINATE_ACK)
        m_nLastStatus = STATUS_SEND_SUCCESS_TERMINATE_ACK;
    FinishStep(false);
    return 1;
}

int CDownloader::DrainLink() {
    return m_port.Drain();
}

int CDownloader::SetLinkTap(CComPort::Tap tap) {
    if (!IsIdle()) return 0;
    m_frontTap = std::move(tap);
    if (!m_frontTap) {
        m_port.SetTap({});
        return 1;
    }
    // Received bytes reach the front end's tap after the answer to them is written (or before
    // the next wait), in the order they crossed the line: decoding them costs the receiver
    // nothing.
    m_port.SetTap(
        [this](CComPort::TapDirection direction, const std::uint8_t* bytes, unsigned count) {
            if (direction == CComPort::TapDirection::Received) {
                m_heldReceived.insert(m_heldReceived.end(), bytes, bytes + count);
                return;
            }
            // The bytes are the system's to carry now, often by a worker of its own that waits
            // for this very processor: it runs first, the front end's decoding after it.
            std::this_thread::yield();
            ReleaseReceived();
            m_frontTap(direction, bytes, count);
        });
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Rest and the end of the worker

void CDownloader::BringToRest() {
    // The worker may be waiting for this very thread to carry out a window update.
    while (!m_gate.Rest(REST_SERVE_INTERVAL)) {
        if (m_pOwner != nullptr) m_pOwner->ServePendingCalls();
    }
}

bool CDownloader::RestUnlessIdle() {
    BringToRest();
    if (!IsIdle()) return true;
    m_gate.Resume();  // nothing to act on: a worker at rest goes on (a parked one stays)
    return false;
}

void CDownloader::Shutdown() {
    if (!m_hThread.joinable() || OnWorker()) return;
    BringToRest();
    m_gate.Quit();
    m_hThread.join();
}

const char* CDownloader::StateText(TransferState state) {
    if (state < STATUS_SEND_CONNECT_REQ || state >= STATUS_IDLE) return "";
    const char* text = STATE_STEPS[state].text;
    return text != nullptr ? text : "";
}
