/*
 * Plays the receiver's side of the image transfer as a state machine, driven by the host's bytes
 * and a simulated clock. Receive gathers bytes into a header or packet frame, or hands a single
 * code to OnCode. The handlers choose an answer, and Reply adds prefixes, lets the hook replace
 * it, queues it and has AdoptState move the state and store image data by the codes really said.
 * Advance does what falls due with time, so the caller runs it by NextDeadline, fetches
 * TakeReplies and reports bytes that went out through Sent. Each session works on its own copy of
 * the options, and its result waits for TakeEnded.
 */
#include "ird_model.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sim_random.h"
#include "transfer/code_names.h"
#include "transfer/protocol.h"
#include "transfer/upgrade_image.h"

namespace {

// At most this many repeats of one reply to a quiet host.
constexpr int MAX_REPEATS = 5;
// A flooding receiver says one code per byte time of the line at 115200 8N1, in bursts of at
// most FLOOD_BURST when it falls behind.
constexpr SimTime FLOOD_GAP = std::chrono::microseconds(87);
constexpr int FLOOD_BURST = 64;

// Puts back the bits that OnWire may have cleared, so that AdoptState recognises a reply whether
// or not it went out masked.
std::uint8_t AsCode(std::uint8_t byte) {
    return byte | CMD_RECEIVED_MASK;
}

SimTime Ms(int ms) {
    return std::chrono::milliseconds(ms);
}

}  // namespace

CIrdModel::CIrdModel(CSimLog* pLog) : m_pLog(pLog) {}

// A running session keeps the options it began with. New ones reach m_run at once only between
// sessions; otherwise BeginSession copies them for the next one.
void CIrdModel::SetOptions(const SimOptions& options) {
    m_options = options;
    if (!m_bInSession) m_run = options;
}

// Notes are stamped with m_now, so the public entry points move the clock before they do anything
// that may write one.
void CIrdModel::Note(const std::string& text) {
    m_pLog->Note(text, m_now);
}

// Clears the mask bits from every code or only from the chosen ones. Only the byte on the line
// changes: the model goes on working with the full code.
std::uint8_t CIrdModel::OnWire(std::uint8_t code) const {
    if (m_run.bMaskAllCodes || m_run.maskedCodes.count(code))
        return static_cast<std::uint8_t>(code & ~CMD_RECEIVED_MASK);
    return code;
}

// The phase the line is in, for whoever treats bytes differently by phase. Outside a session, and
// until the host confirms the connection, it counts as connecting; the states that take neither a
// frame nor a connection code fall through to Codes.
SimLinePhase CIrdModel::Phase() const {
    if (!m_bInSession || m_state == RxState::Idle || m_state == RxState::WaitReAck)
        return SimLinePhase::Connecting;
    if (m_state == RxState::WaitHeader || m_state == RxState::WaitPacket)
        return SimLinePhase::Frame;
    return SimLinePhase::Codes;
}

// Two separate reasons: the boot time after Restart, and the power-on delay, which counts from
// zero on the simulated clock. Receive heeds this only outside a session.
bool CIrdModel::Deaf() const {
    return m_now < m_deafUntil || m_now < Ms(m_options.nPowerOnAfterMs);
}

bool CIrdModel::Repeating() const {
    if (m_run.nRepeatAfterMs <= 0 || m_nRepeatsLeft <= 0) return false;
    // A request is asked again only while nothing of the frame has come: a host that had the
    // request is already sending.
    const bool asking =
        (m_state == RxState::WaitHeader || m_state == RxState::WaitPacket) && m_frame.empty();
    return asking || m_state == RxState::WaitHeaderTAck || m_state == RxState::WaitDataTAck ||
           m_state == RxState::WaitTermAck;
}

// The earliest time at which Advance has something to do; SimTime::max() means nothing is pending.
// The terms mirror the tests in Advance, so a new timed action has to be added in both places or
// it will run late. The end of deafness is left out because nothing happens at that moment.
SimTime CIrdModel::NextDeadline() const {
    SimTime due = SimTime::max();
    if (m_state == RxState::Saving) due = std::min(due, m_saveDue);
    if (m_state == RxState::Flooding) due = std::min(due, m_nextFlood);
    if (!m_frame.empty()) due = std::min(due, m_frameLastByte + Ms(m_run.nFrameTimeoutMs));
    if (Repeating()) due = std::min(due, m_lastActivity + Ms(m_run.nRepeatAfterMs));
    return due;
}

// Empties the queue as it hands it over, so each reply is delivered once. TakeEnded does the same
// for the results.
std::vector<std::vector<std::uint8_t>> CIrdModel::TakeReplies() {
    return std::exchange(m_replies, {});
}

std::vector<SimSessionResult> CIrdModel::TakeEnded() {
    return std::exchange(m_ended, {});
}

SimSessionResult CIrdModel::Current() const {
    return BuildResult(SimOutcome::Running);
}

// Called when a reply byte has really gone out. The quiet time before a repeat is therefore
// counted again from here, not just from the moment Say queued the reply. std::max keeps the clock
// from running backwards when a caller reports an older time.
void CIrdModel::Sent(std::uint8_t byte, SimTime now) {
    m_now = std::max(m_now, now);
    m_lastActivity = m_now;
    if (m_bInSession) ++m_counters.nBytesOut;
    SimLogEntry e;
    e.dir = SimDir::IrdToHost;
    e.code = byte;
    m_pLog->Add(std::move(e), m_now);
}

void CIrdModel::Advance(SimTime now) {
    m_now = std::max(m_now, now);
    if (m_state == RxState::Gone) return;
    // The save delay is over. This answer follows no host event, so it is built here without Reply
    // and the hook is not asked; prefix, masking, state change and repeat allowance are handled as
    // Reply does. AdoptState leaves Saving, so it is said once.
    if (m_state == RxState::Saving && m_now >= m_saveDue) {
        const std::uint8_t code = m_run.bFailTerminate ? CMD_TERMINATE_FAIL_REQ : CMD_TERMINATE_REQ;
        std::vector<std::uint8_t> wire;
        const auto it = m_run.prefixBefore.find(code);
        if (it != m_run.prefixBefore.end()) wire = it->second;
        wire.push_back(OnWire(code));
        Say(wire);
        AdoptState(wire);
        m_nRepeatsLeft = MAX_REPEATS;
    }
    if (m_state == RxState::Flooding) {
        // A backlog of more than 64 gaps (5568 microseconds) is dropped rather than caught up.
        // After a lag of 870 microseconds the loop below says 11 codes, at 0, 87 and so on up to
        // 870; after a lag of 10 ms it starts afresh and says one.
        if (m_now - m_nextFlood > FLOOD_GAP * FLOOD_BURST) m_nextFlood = m_now;
        std::vector<std::uint8_t> wire;
        for (; m_nextFlood <= m_now && wire.size() < FLOOD_BURST; m_nextFlood += FLOOD_GAP)
            wire.push_back(OnWire(m_run.nFloodCode));
        if (!wire.empty()) Say(std::move(wire));
        return;
    }
    // An answer to the timeout sets m_lastActivity to now, so the repeat test below does not fire
    // in the same call.
    if (!m_frame.empty() && m_now - m_frameLastByte >= Ms(m_run.nFrameTimeoutMs)) OnFrameTimeout();
    if (Repeating() && m_now >= m_lastActivity + Ms(m_run.nRepeatAfterMs)) RepeatReply();
}

void CIrdModel::Receive(std::uint8_t byte, SimTime now, bool bAltered) {
    m_now = std::max(m_now, now);
    if (m_state == RxState::Gone) return;
    // While booting or not yet powered on, the byte is logged but changes nothing: no session
    // begins and no counter moves.
    if (Deaf() && !m_bInSession) {
        SimLogEntry e;
        e.dir = SimDir::HostToIrd;
        e.code = byte;
        m_pLog->Add(std::move(e), m_now);
        return;
    }
    // The session has to begin before the byte is counted, because BeginSession resets the
    // counters; this way the connect request that opens a session is included in it. OnCode then
    // finds the state Idle with a session running and decides whether to answer.
    if (m_state == RxState::Idle && byte == CMD_CONNECT_REQ && !m_bInSession) BeginSession();
    if (m_bInSession) ++m_counters.nBytesIn;
    m_lastActivity = m_now;
    const bool inFrame = m_state == RxState::WaitHeader || m_state == RxState::WaitPacket;
    // A header begins with a magic byte and a packet with its mark, so a frame that would
    // begin with the connect or terminate code is that code.
    if (inFrame && !(m_frame.empty() && (byte == CMD_CONNECT_REQ || byte == CMD_TERMINATE_ACK))) {
        m_frame.push_back(byte);
        if (bAltered) ++m_nFrameAltered;
        m_frameLastByte = m_now;
        // A frame byte breaks a run of connect requests, so requests on either side of it do not
        // add up to a restart.
        m_nStrays = 0;
        if (m_state == RxState::WaitHeader && m_frame.size() == IMAGE_HEADER_SIZE)
            OnHeader();
        else if (m_state == RxState::WaitPacket && m_frame.size() == DATA_PACKET_SIZE)
            OnPacket();
        return;
    }
    OnCode(byte);
}

// How many bytes of the current frame may be passed in bulk to ReceiveFrameBytes. The first byte
// must go through Receive because it may be a code, and the last one because it completes the
// frame and triggers OnHeader or OnPacket. For a 64-byte header with 1 byte in, that leaves 62;
// with 63 in, it is 0.
std::size_t CIrdModel::FrameRoom() const {
    if (!m_bInSession || m_frame.empty()) return 0;
    std::size_t size = 0;
    if (m_state == RxState::WaitHeader)
        size = IMAGE_HEADER_SIZE;
    else if (m_state == RxState::WaitPacket)
        size = DATA_PACKET_SIZE;
    return m_frame.size() + 1 < size ? size - 1 - m_frame.size() : 0;
}

// A shortcut for the middle of a frame. A count above FrameRoom is cut without notice, so the
// caller has to ask FrameRoom first and pass the remainder to Receive. Bytes the line altered also
// belong there, since this path does not count them in m_nFrameAltered.
void CIrdModel::ReceiveFrameBytes(const std::uint8_t* bytes, std::size_t count, SimTime now) {
    count = std::min(count, FrameRoom());
    if (count == 0) return;
    m_now = std::max(m_now, now);
    m_counters.nBytesIn += count;
    m_lastActivity = m_now;
    m_frame.insert(m_frame.end(), bytes, bytes + count);
    m_frameLastByte = m_now;
    m_nStrays = 0;
}

// Counts connect requests that come in a row outside the Idle state; any other code starts the
// count again. It returns true from the first one on, and the callers act only at the second.
bool CIrdModel::StrayConnect(std::uint8_t code) {
    if (code != CMD_CONNECT_REQ) {
        m_nStrays = 0;
        return false;
    }
    ++m_counters.nConnectRequests;
    ++m_nStrays;
    return true;
}

void CIrdModel::OnCode(std::uint8_t code) {
    {
        SimLogEntry e;
        e.dir = SimDir::HostToIrd;
        e.code = code;
        m_pLog->Add(std::move(e), m_now);
    }
    if (m_state == RxState::Idle && !m_bInSession) {
        if (code != CMD_CONNECT_REQ) return;  // line noise between sessions
    }

    // The host may end the session in any state, even while the receiver is flooding or silent, so
    // this comes before the state switch. In answer to a terminate request it is the regular end,
    // where a reported failure outranks an early end; anywhere else it is a cancel.
    if (code == CMD_TERMINATE_ACK && m_bInSession) {
        if (m_state == RxState::WaitTermAck) {
            EndSession(m_bTerminateFail    ? SimOutcome::FailedTerminate
                       : m_bTerminateEarly ? SimOutcome::EarlyTerminate
                                           : SimOutcome::Success);
        } else {
            EndSession(SimOutcome::CancelledByHost);
        }
        // The session is over, and the empty reply only gives the hook its chance. If the hook
        // does answer with a receiver code, AdoptState begins a new session.
        Reply(SimLogEntry::Code, code, 0, true, {});
        return;
    }

    switch (m_state) {
        case RxState::Idle: {
            if (code != CMD_CONNECT_REQ) {
                Reply(SimLogEntry::Code, code, 0, true, {});
                return;
            }
            ++m_counters.nConnectRequests;
            // With nConnectAfter at 3, the first two requests get an empty reply, which leaves the
            // state at Idle, and the third is answered.
            const bool answer =
                !m_run.bNeverAnswer &&
                static_cast<int>(m_counters.nConnectRequests) >= m_run.nConnectAfter;
            Reply(
                SimLogEntry::Code, code, 0, true,
                answer ? std::vector<std::uint8_t>{CMD_CONNECT_ACK} : std::vector<std::uint8_t>{});
            return;
        }
        case RxState::WaitReAck:
            if (StrayConnect(code)) {
                // One request may already have been on its way when the answer went out; a
                // second means the host did not take the answer, so give it again.
                std::vector<std::uint8_t> reply;
                if (m_nStrays >= 2) {
                    m_nStrays = 0;
                    Note("connect request repeated: answering again");
                    reply = {CMD_CONNECT_ACK};
                }
                Reply(SimLogEntry::Code, code, 0, true, reply);
                return;
            }
            // Flooding starts without Reply, so the hook is not asked. The first codes go out with
            // the next Advance, because m_nextFlood is already due.
            if (code == CMD_CONNECT_RE_ACK && m_run.nFloodCode != 0) {
                Note("flooding 0x" + SimHex(m_run.nFloodCode, 2));
                m_state = RxState::Flooding;
                m_nextFlood = m_now;
                return;
            }
            Reply(SimLogEntry::Code, code, 0, true,
                  code == CMD_CONNECT_RE_ACK ? std::vector<std::uint8_t>{CMD_HEADER_REQ}
                                             : std::vector<std::uint8_t>{});
            return;
        default:
            break;
    }

    if (m_state == RxState::Flooding) return;  // it hears nothing but the end

    if (StrayConnect(code)) {
        if (m_nStrays >= 2) {
            // The host is calling again from the start: whatever it was doing is over.
            EndSession(SimOutcome::HostRestarted);
            BeginSession();
            // The request just heard counts as the first of the new session. If nConnectAfter asks
            // for more, the state is Idle and the following requests are counted there.
            m_counters.nConnectRequests = 1;
            const bool answer = !m_run.bNeverAnswer && m_run.nConnectAfter <= 1;
            Reply(
                SimLogEntry::Code, code, 0, true,
                answer ? std::vector<std::uint8_t>{CMD_CONNECT_ACK} : std::vector<std::uint8_t>{});
        } else {
            Reply(SimLogEntry::Code, code, 0, true, {});
        }
        return;
    }

    if (m_state == RxState::WaitHeaderTAck && code == CMD_HEADER_TRANSFER_ACK) {
        AfterHeaderTransferAck();
        return;
    }
    if (m_state == RxState::WaitDataTAck && code == CMD_DATA_TRANSFER_ACK) {
        AfterDataTransferAck();
        return;
    }
    // A silent or saving receiver expects no codes, so no note is written. The empty reply below
    // still lets the hook speak.
    if (m_state != RxState::Silent && m_state != RxState::Saving)
        Note("unexpected 0x" + SimHex(code, 2));
    Reply(SimLogEntry::Code, code, 0, true, {});
}

void CIrdModel::OnHeader() {
    // The header is kept beyond its frame: AdoptState reads the data size from it when the
    // acknowledgement is said, and BuildResult puts it in front of the image.
    m_header = m_frame;
    m_nHeaderAltered = m_nFrameAltered;
    m_frame.clear();
    m_nFrameAltered = 0;
    ++m_counters.nHeaders;
    const std::uint32_t magic = ReadLe32(m_header.data() + IMAGE_MAGIC_OFFSET);
    const std::uint32_t size = ReadLe32(m_header.data() + IMAGE_SIZE_OFFSET);
    SimLogEntry e;
    e.dir = SimDir::HostToIrd;
    e.kind = SimLogEntry::Header;
    e.nLength = size;
    e.bOk = true;
    if (!IsKnownMagic(magic)) {
        e.bOk = false;
        e.strNote = "magic 0x" + SimHex(magic, 8);
    } else if (size > MAX_IMAGE_DATA_SIZE) {
        e.bOk = false;
        e.strNote = "data size " + std::to_string(size) + " needs more than 65536 packets";
    }
    m_bHeaderOk = e.bOk;
    m_pLog->Add(e, m_now);
    std::vector<std::uint8_t> reply = {CMD_HEADER_ACK};
    // A header that fails its checks is refused without using up a scripted NACK; those are spent
    // on good headers only.
    if (!e.bOk) {
        reply = {CMD_HEADER_NACK};
    } else if (m_nHeaderNacksLeft > 0) {
        --m_nHeaderNacksLeft;
        Note("scripted header NACK");
        reply = {CMD_HEADER_NACK};
    } else if (m_run.bHeaderAckAsDataReq) {
        // Adopting the acknowledgement sets up the image store and the packet count. The data
        // request said instead would only move the state, and the packets would then have nowhere
        // to go.
        AdoptState(reply);  // accepted all the same, just not said
        reply = {CMD_DATA_REQ};
    }
    Reply(SimLogEntry::Header, 0, 0, e.bOk, reply);
}

void CIrdModel::OnPacket() {
    m_pendingPacket = m_frame;
    m_nPendingAltered = m_nFrameAltered;
    m_frame.clear();
    m_nFrameAltered = 0;
    ++m_counters.nPackets;
    const std::uint8_t* p = m_pendingPacket.data();
    // The index is the model's own count and is not read from the packet. It moves on only with a
    // DATA_ACK, so a packet sent again after a NACK is judged under the same index.
    const std::uint32_t index = m_nNextIndex;
    const bool isFinal = index >= m_nLastPacket;
    std::uint32_t length = DATA_PAYLOAD_SIZE;
    if (isFinal) {
        // The last packet carries only the rest of the data. With 1000 payload bytes a packet,
        // 2500 bytes of data and a last index of 2, start is 2000 and length 500. The fill check
        // below then wants payload bytes 501 to 1000 to be zero.
        const std::uint64_t start = static_cast<std::uint64_t>(m_nLastPacket) * DATA_PAYLOAD_SIZE;
        length = m_nDataSize > start ? static_cast<std::uint32_t>(m_nDataSize - start) : 0;
        if (length > DATA_PAYLOAD_SIZE) length = DATA_PAYLOAD_SIZE;
    }
    // The checksum stands high byte first, unlike the header's fields, which are read
    // little-endian.
    const std::uint16_t received =
        static_cast<std::uint16_t>(p[DATA_CHECKSUM_OFFSET] << 8 | p[DATA_CHECKSUM_OFFSET + 1]);
    const std::uint16_t sum = PacketChecksum(p);

    SimLogEntry e;
    e.dir = SimDir::HostToIrd;
    e.kind = SimLogEntry::Packet;
    e.nIndex = index;
    e.nLength = length;
    e.checksum = received;
    if (p[0] != DATA_PACKET_MARK) {
        e.bOk = false;
        e.strNote = "mark 0x" + SimHex(p[0], 2);
    } else if (received != sum) {
        e.bOk = false;
        e.strNote = "checksum 0x" + SimHex(received, 4) + ", payload sums to 0x" + SimHex(sum, 4);
    } else {
        for (std::uint32_t i = 1 + length; i <= DATA_PAYLOAD_SIZE; ++i) {
            if (p[i] != 0) {
                e.bOk = false;
                e.strNote = "fill byte " + std::to_string(i) + " is 0x" + SimHex(p[i], 2);
                break;
            }
        }
    }
    m_bPendingOk = e.bOk;
    m_pLog->Add(e, m_now);
    // Real faults come first, then scripted NACKs, then random ones. The random generator is drawn
    // only for packets that got past the other two, so a change to the script also shifts which
    // packets the random NACKs hit.
    std::vector<std::uint8_t> reply = {CMD_DATA_ACK};
    if (!e.bOk) {
        ++m_counters.nBadPackets;
        reply = {CMD_DATA_NACK};
    } else if (m_run.nackPackets.count(index) && !m_nacked.count(index)) {
        // Remembering the index limits the scripted NACK to once a session; otherwise the packet
        // would be refused each time it was sent again.
        m_nacked.insert(index);
        Note("scripted NACK of packet " + std::to_string(index));
        reply = {CMD_DATA_NACK};
    } else if (SimChance(m_rngNack, m_run.dNackRate)) {
        ++m_counters.nRandomNacks;
        Note("random NACK of packet " + std::to_string(index));
        reply = {CMD_DATA_NACK};
    }
    Reply(SimLogEntry::Packet, 0, index, e.bOk, reply);
}

void CIrdModel::OnFrameTimeout() {
    const bool header = m_state == RxState::WaitHeader;
    Note(std::string("incomplete ") + (header ? "header" : "packet") + " (" +
         std::to_string(m_frame.size()) + " bytes) dropped");
    m_frame.clear();
    m_nFrameAltered = 0;
    // With no pending packet, a hook that turns this NACK into an acknowledgement moves the state
    // but stores nothing.
    m_pendingPacket.clear();
    if (header) {
        m_bHeaderOk = false;
        Reply(SimLogEntry::Header, 0, 0, false, {CMD_HEADER_NACK});
    } else {
        Reply(SimLogEntry::Packet, 0, m_nNextIndex, false, {CMD_DATA_NACK});
    }
}

// The host has confirmed the verdict on its header. m_bAccepted holds which verdict was really
// said, including one chosen by the hook; after a NACK the header is asked for again.
void CIrdModel::AfterHeaderTransferAck() {
    if (m_bAccepted)
        NextAfterPackets();
    else
        Reply(SimLogEntry::Code, CMD_HEADER_TRANSFER_ACK, 0, true, {CMD_HEADER_REQ});
}

// As for the header, but with a limit on refusals. With nGiveUpAfterNacks at 3, a packet is asked
// for again after its first and second NACK in a row, and the third brings the failure request. An
// accepted packet sets the count back to 0.
void CIrdModel::AfterDataTransferAck() {
    if (m_bAccepted) {
        NextAfterPackets();
    } else if (m_run.nGiveUpAfterNacks > 0 && m_nNacksInARow >= m_run.nGiveUpAfterNacks) {
        Note("packet " + std::to_string(m_nNextIndex) + " refused " +
             std::to_string(m_nNacksInARow) + " times: giving up");
        Reply(SimLogEntry::Code, CMD_DATA_TRANSFER_ACK, 0, true, {CMD_TERMINATE_FAIL_REQ});
    } else {
        Reply(SimLogEntry::Code, CMD_DATA_TRANSFER_ACK, 0, true, {CMD_DATA_REQ});
    }
}

// Decides what follows an accepted header or packet. The order of the tests is their priority:
// leaving, restarting, falling silent, saving, ending early, and last asking for the next packet.
// A threshold of 0 takes effect right after the header, and a negative one turns the step off.
void CIrdModel::NextAfterPackets() {
    // Read from m_state before the branches below change it.
    const std::uint8_t hostCode =
        m_state == RxState::WaitHeaderTAck ? CMD_HEADER_TRANSFER_ACK : CMD_DATA_TRANSFER_ACK;
    const int done = static_cast<int>(m_counters.nPacketsAccepted);
    const bool afterPacket = hostCode == CMD_DATA_TRANSFER_ACK;
    if (m_run.nGoAwayAfter >= 0 && done >= m_run.nGoAwayAfter) {
        // The state is set before the hook is asked, so that any other state afterwards shows that
        // the hook gave an answer of its own and the line stays up.
        m_state = RxState::Gone;
        Reply(SimLogEntry::Code, hostCode, 0, true, {});
        if (m_state != RxState::Gone) return;  // the hook spoke instead
        Note("hanging up");
        EndSession(SimOutcome::WentAway);
        // EndSession left the state at Idle, where a new connect request would be heard; Gone
        // makes Receive and Advance ignore everything.
        m_state = RxState::Gone;
        return;
    }
    // The random restart is drawn only after a packet, not after the header, and only when the
    // fixed threshold has not already decided.
    if ((m_run.nRestartAfter >= 0 && done >= m_run.nRestartAfter) ||
        (afterPacket && SimChance(m_rngRestart, m_run.dRestartRate))) {
        Reply(SimLogEntry::Code, hostCode, 0, true, {});
        Restart();
        return;
    }
    if (m_run.nSilentAfter >= 0 && done >= m_run.nSilentAfter) {
        Note("silent from here on");
        m_state = RxState::Silent;
        Reply(SimLogEntry::Code, hostCode, 0, true, {});
        return;
    }
    if (m_bAllDone) {
        // Nothing is said until Advance finds m_saveDue reached. Setting the state before Reply
        // lets a terminate request from the hook replace Saving, so that no second one follows.
        m_state = RxState::Saving;
        m_saveDue = m_now + Ms(m_run.nSaveDelayMs);
        Reply(SimLogEntry::Code, hostCode, 0, true, {});
        return;
    }
    if (m_run.nEarlyTerminateAfter >= 0 && done >= m_run.nEarlyTerminateAfter) {
        Reply(SimLogEntry::Code, hostCode, 0, true,
              {m_run.bFailTerminate ? CMD_TERMINATE_FAIL_REQ : CMD_TERMINATE_REQ});
        return;
    }
    Reply(SimLogEntry::Code, hostCode, 0, true, {CMD_DATA_REQ});
}

// Ends the session without a word to the host and stays deaf for the boot time: a restart at 5 s
// with nBootMs at 2000 hears connect requests again from 7 s.
void CIrdModel::Restart() {
    Note("restarting: the session and its image are lost");
    EndSession(SimOutcome::Restarted);
    m_deafUntil = m_now + Ms(m_run.nBootMs);
}

// The one way out for answers to the host. Prefix bytes go out as given, without OnWire. The hook
// sees the finished bytes and may replace them; an empty result means silence, and then the state
// and the repeat allowance stay as they are. Handlers call this with no codes too, just to give
// the hook its turn.
void CIrdModel::Reply(SimLogEntry::Kind kind, std::uint8_t hostCode, std::uint32_t index, bool ok,
                      const std::vector<std::uint8_t>& codes) {
    std::vector<std::uint8_t> wire;
    for (std::uint8_t code : codes) {
        const auto it = m_run.prefixBefore.find(code);
        if (it != m_run.prefixBefore.end())
            wire.insert(wire.end(), it->second.begin(), it->second.end());
        wire.push_back(OnWire(code));
    }
    if (m_run.hook) {
        SimHostEvent ev;
        ev.kind = kind;
        ev.code = hostCode;
        ev.nIndex = index;
        ev.bOk = ok;
        ev.nSession = m_nSession;
        ev.nPacketsAccepted = m_counters.nPacketsAccepted;
        ev.reply = wire;
        if (auto replaced = m_run.hook(ev)) wire = std::move(*replaced);
    }
    if (wire.empty()) return;
    Say(wire);
    AdoptState(wire);
    m_nRepeatsLeft = MAX_REPEATS;
}

// Only queues the bytes and does not touch the state, which is why RepeatReply can use it on its
// own.
void CIrdModel::Say(std::vector<std::uint8_t> wire) {
    // The host's silence is measured from the reply, even before the line has taken it.
    m_lastActivity = m_now;
    m_replies.push_back(std::move(wire));
}

// Says the last request or verdict once more, without prefix or hook. Each repeat uses up one of
// MAX_REPEATS, and the next answer that says something fills the allowance again.
void CIrdModel::RepeatReply() {
    --m_nRepeatsLeft;
    std::uint8_t code = 0;
    switch (m_state) {
        case RxState::WaitHeader:
            code = CMD_HEADER_REQ;
            break;
        case RxState::WaitPacket:
            code = CMD_DATA_REQ;
            break;
        case RxState::WaitHeaderTAck:
            code = m_bAccepted ? CMD_HEADER_ACK : CMD_HEADER_NACK;
            break;
        case RxState::WaitDataTAck:
            code = m_bAccepted ? CMD_DATA_ACK : CMD_DATA_NACK;
            break;
        case RxState::WaitTermAck:
            code = m_bTerminateFail ? CMD_TERMINATE_FAIL_REQ : CMD_TERMINATE_REQ;
            break;
        default:
            return;
    }
    // Said again, not done again: the state and the stored image stay as they are.
    ++m_counters.nRepeats;
    Note("host quiet: repeating 0x" + SimHex(code, 2));
    Say({OnWire(code)});
}

// Moves the state by each receiver code in the order sent, so with several codes the last one
// decides. Prefix bytes count as well if they read as receiver codes once the mask is put back;
// other bytes are passed over.
void CIrdModel::AdoptState(const std::vector<std::uint8_t>& sent) {
    // The receiver is where its last words put it, whoever chose them.
    for (std::uint8_t byte : sent) {
        const std::uint8_t code = AsCode(byte);
        if (!IsReceiverCode(code)) continue;
        // Happens when the hook makes the receiver speak between sessions: its codes need a
        // session to belong to.
        if (!m_bInSession) BeginSession();
        switch (code) {
            case CMD_CONNECT_ACK:
                m_state = RxState::WaitReAck;
                m_nStrays = 0;
                break;
            case CMD_HEADER_REQ:
                m_state = RxState::WaitHeader;
                m_frame.clear();
                m_nFrameAltered = 0;
                break;
            case CMD_HEADER_ACK:
                m_bAccepted = true;
                m_state = RxState::WaitHeaderTAck;
                // An accepted header starts the image afresh: empty store, first packet, flags and
                // undetected count reset. The size is capped because a hook may acknowledge a
                // header whose size was refused, and the store is allocated from it.
                if (m_header.size() == IMAGE_HEADER_SIZE) {
                    m_nDataSize = ReadLe32(m_header.data() + IMAGE_SIZE_OFFSET);
                    if (m_nDataSize > MAX_IMAGE_DATA_SIZE) m_nDataSize = MAX_IMAGE_DATA_SIZE;
                    m_nLastPacket = LastPacketIndex(m_nDataSize);
                    m_data.assign(m_nDataSize, 0);
                    m_nNextIndex = 0;
                    m_nNacksInARow = 0;
                    m_bAllDone = false;
                    m_bBadStored = false;
                    m_counters.nUndetected = 0;
                    if (m_nHeaderAltered > 0) {
                        // The header carries no checksum: only its magic and size are checked.
                        ++m_counters.nUndetected;
                        Note("header accepted with " + std::to_string(m_nHeaderAltered) +
                             " bytes the line changed");
                    }
                }
                break;
            case CMD_HEADER_NACK:
                m_bAccepted = false;
                m_state = RxState::WaitHeaderTAck;
                ++m_counters.nHeaderNacks;
                break;
            case CMD_DATA_REQ:
                m_state = RxState::WaitPacket;
                m_frame.clear();
                m_nFrameAltered = 0;
                break;
            case CMD_DATA_ACK:
                m_bAccepted = true;
                m_state = RxState::WaitDataTAck;
                // Stores the pending packet only if there is one and the image still has room for
                // it. An acknowledgement said without a packet just changes the state.
                if (m_pendingPacket.size() == DATA_PACKET_SIZE && m_nNextIndex <= m_nLastPacket &&
                    m_header.size() == IMAGE_HEADER_SIZE) {
                    const std::uint64_t offset =
                        static_cast<std::uint64_t>(m_nNextIndex) * DATA_PAYLOAD_SIZE;
                    // The copy stops at the end of the image and leaves out the fill: with 1000
                    // bytes a packet and 2500 bytes of data, index 2 starts at 2000 and copies
                    // 500. The source starts at byte 1, after the mark.
                    std::uint64_t n = DATA_PAYLOAD_SIZE;
                    if (offset + n > m_data.size())
                        n = m_data.size() > offset ? m_data.size() - offset : 0;
                    if (n) std::memcpy(m_data.data() + offset, m_pendingPacket.data() + 1, n);
                    // Only a hook or a prefix can acknowledge a packet that failed its checks. The
                    // data is stored all the same, and BuildResult reports it.
                    if (!m_bPendingOk) m_bBadStored = true;
                    if (m_bPendingOk && m_nPendingAltered > 0) {
                        ++m_counters.nUndetected;
                        Note("the 16-bit sum missed " + std::to_string(m_nPendingAltered) +
                             " changed bytes in packet " + std::to_string(m_nNextIndex));
                    }
                    ++m_counters.nPacketsAccepted;
                    if (m_nNextIndex == m_nLastPacket) m_bAllDone = true;
                    ++m_nNextIndex;
                    m_nNacksInARow = 0;
                }
                // Dropped so that another acknowledgement cannot store the same packet again under
                // the next index.
                m_pendingPacket.clear();
                break;
            case CMD_DATA_NACK:
                m_bAccepted = false;
                m_state = RxState::WaitDataTAck;
                ++m_counters.nNacks;
                ++m_nNacksInARow;
                m_pendingPacket.clear();
                break;
            case CMD_TERMINATE_REQ:
            case CMD_TERMINATE_FAIL_REQ:
                m_state = RxState::WaitTermAck;
                m_bTerminateFail = code == CMD_TERMINATE_FAIL_REQ;
                // Judged when the request is said: the end is early if the last packet has not
                // been stored by then.
                m_bTerminateEarly = !m_bAllDone;
                break;
            default:
                break;
        }
    }
}

// Takes the options for the whole session and clears what the last one left. The session number
// has to go up before the generators are seeded, since it is part of their seeds. NACKs and
// restarts have a generator each, so draws for one do not shift the other.
void CIrdModel::BeginSession() {
    m_run = m_options;
    ++m_nSession;
    m_bInSession = true;
    m_state = RxState::Idle;
    m_counters = SimCounters{};
    m_header.clear();
    m_data.clear();
    m_bHeaderOk = false;
    m_nDataSize = 0;
    m_nLastPacket = 0;
    m_nNextIndex = 0;
    m_bAllDone = false;
    m_bPendingOk = false;
    m_bAccepted = false;
    m_bBadStored = false;
    m_bTerminateFail = false;
    m_bTerminateEarly = false;
    m_nacked.clear();
    m_nHeaderNacksLeft = m_run.nHeaderNacks;
    m_nNacksInARow = 0;
    m_rngNack.seed(SimStreamSeed(m_run.nSeed, m_nSession, 1));
    m_rngRestart.seed(SimStreamSeed(m_run.nSeed, m_nSession, 2));
    m_nRepeatsLeft = 0;
    m_nStrays = 0;
    m_frame.clear();
    m_nFrameAltered = 0;
    m_pendingPacket.clear();
    m_nPendingAltered = 0;
    m_nHeaderAltered = 0;
    Note("session " + std::to_string(m_nSession));
}

// Also serves Current for a session still running, so it changes nothing. The size comes from the
// header as received, not from the capped m_nDataSize, so a difference between the two shows up in
// the size check.
SimSessionResult CIrdModel::BuildResult(SimOutcome outcome) const {
    SimSessionResult r;
    r.nSession = m_nSession;
    r.outcome = outcome;
    r.counters = m_counters;
    r.nDataSize = m_nDataSize;
    const bool haveHeader = m_header.size() == IMAGE_HEADER_SIZE;
    if (haveHeader) {
        r.nDataSize = ReadLe32(m_header.data() + IMAGE_SIZE_OFFSET);
        r.nPacketCount = LastPacketIndex(r.nDataSize) + 1;
        r.image = m_header;
        // Before the last packet is in, only the part received is handed out, not the zeros the
        // store was filled with. After 3 packets of 1000 bytes out of 5000, that is 3000 bytes
        // behind the header.
        const std::uint64_t have =
            m_bAllDone
                ? m_data.size()
                : std::min<std::uint64_t>(
                      m_data.size(), static_cast<std::uint64_t>(m_nNextIndex) * DATA_PAYLOAD_SIZE);
        r.image.insert(r.image.end(), m_data.begin(), m_data.begin() + static_cast<long>(have));
    }
    // The first reason that applies becomes the text, from the earliest stage of the transfer to
    // the latest. Only an image that passes all of these tests sets bVerified.
    if (!haveHeader) {
        r.strVerify = "no header received";
    } else if (!m_bHeaderOk) {
        r.strVerify = "header refused";
    } else if (!m_bAllDone) {
        r.strVerify = std::to_string(m_nNextIndex) + " of " + std::to_string(r.nPacketCount) +
                      " packets received";
    } else if (m_bBadStored) {
        r.strVerify = "a packet that failed its checks was acknowledged";
    } else if (m_counters.nUndetected > 0) {
        r.strVerify = std::to_string(m_counters.nUndetected) +
                      " frames stored with bytes the line changed, which the checks missed";
    } else if (r.image.size() != static_cast<std::uint64_t>(r.nDataSize) + IMAGE_HEADER_SIZE) {
        r.strVerify = "image is " + std::to_string(r.image.size()) + " bytes, header says " +
                      std::to_string(r.nDataSize + IMAGE_HEADER_SIZE);
    } else {
        r.bVerified = true;
        r.strVerify = "checksum ok";
    }
    return r;
}

// Does nothing outside a session, so each session gives one result. The header, data and counters
// stay until the next BeginSession, so Current can still be read. A caller that wants a state
// other than Idle has to set it afterwards.
void CIrdModel::EndSession(SimOutcome outcome) {
    if (!m_bInSession) return;
    m_ended.push_back(BuildResult(outcome));
    Note("session " + std::to_string(m_nSession) + ": " + SimOutcomeText(outcome));
    m_bInSession = false;
    m_state = RxState::Idle;
    m_frame.clear();
    m_nFrameAltered = 0;
}
