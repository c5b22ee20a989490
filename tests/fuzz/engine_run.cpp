/*
 * Runs the transfer engine against the scripted line and aborts on a broken rule. Run loads the
 * receiver's script, starts a transfer, waits on the line's read count, stops or cancels if asked,
 * waits for idle, then checks the recorded events, boxes and outcome. Meanwhile the link tap
 * passes each write to OnSent and the owner passes each box to OnBox, possibly on the worker. Both
 * read m_image, so it is set before StartTransfer and left alone until the engine is idle.
 */
#include "engine_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "transfer/code_names.h"
#include "transfer/messages.h"
#include "transfer/protocol.h"

namespace {

constexpr const char* TEXT_SUCCESS = MSG_SUCCESS;
constexpr const char* TEXT_CANCELLED = MSG_CANCELLED;

}  // namespace

void FuzzCheck(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "broken rule: %s\n", what);
    std::abort();
}

CEngineRun::CEngineRun() {
    m_owner.onBox = [this](const std::string& text) { OnBox(text); };
    // Wakes WaitForReads when a transfer finishes early; Run would otherwise wait for reads that
    // never come.
    m_owner.onFinish = [] { CScriptedLine::Instance().EndTranscript(); };
    // The engine calls this while it waits for the worker to rest. A worker held inside OnRead can
    // rest only once released, so without this both threads would wait on each other.
    m_owner.onServe = [] { CScriptedLine::Instance().ReleaseHold(); };
    FuzzCheck(m_engine.Init(&m_owner, "fuzz") == 1, "Init");
    m_engine.SetLinkTap(
        [this](CComPort::TapDirection direction, const std::uint8_t* bytes, unsigned count) {
            if (direction == CComPort::TapDirection::Sent) OnSent(bytes, count);
        });
}

CEngineRun::~CEngineRun() {
    // Run leaves the line sealed, and a sealed line aborts on an open, close, read or write, so
    // the seal comes off before the engine shuts down.
    CScriptedLine::Instance().Unseal();
    m_engine.Shutdown();
}

std::vector<std::uint8_t> CEngineRun::ReferencePacket(const std::vector<std::uint8_t>& data,
                                                      std::uint32_t index) {
    std::vector<std::uint8_t> packet(DATA_PACKET_SIZE, 0);
    packet[0] = DATA_PACKET_MARK;
    const std::size_t start = static_cast<std::size_t>(index) * DATA_PAYLOAD_SIZE;
    unsigned sum = 0;
    // Bytes past the end of the data stay zero and add nothing to the sum. With 1021 bytes of
    // data, index 1 starts at 1021, the loop never runs, and the packet is all padding with
    // checksum 0.
    for (std::size_t i = 0; i < DATA_PAYLOAD_SIZE && start + i < data.size(); ++i) {
        packet[1 + i] = data[start + i];
        sum += data[start + i];
    }
    // The sum is kept modulo 65536, high byte first. A payload of 1021 bytes of 0xFF sums to
    // 0x3F903, which is stored as 0xF9, 0x03.
    packet[DATA_CHECKSUM_OFFSET] = static_cast<std::uint8_t>(sum >> 8);
    packet[DATA_CHECKSUM_OFFSET + 1] = static_cast<std::uint8_t>(sum);
    return packet;
}

// On the worker (or on the target's thread for Cancel's byte), inside the link's Write.
void CEngineRun::OnSent(const std::uint8_t* bytes, unsigned count) {
    // Run gets an empty image for a file that must be refused, so even a single byte written for
    // one aborts here.
    FuzzCheck(m_image.size() >= IMAGE_HEADER_SIZE, "a write for a refused image");
    if (count == 1) {
        FuzzCheck(IsHostCode(bytes[0]), "a byte on the line that is no host code");
    } else if (count == IMAGE_HEADER_SIZE) {
        FuzzCheck(std::equal(bytes, bytes + count, m_image.begin()),
                  "a header on the line that is not the image's");
    } else if (count == DATA_PACKET_SIZE) {
        const std::vector<std::uint8_t> data(m_image.begin() + IMAGE_HEADER_SIZE, m_image.end());
        // The tap runs inside the engine's Write, so this must be the index of the packet being
        // written; the engine may not advance it before Write returns.
        const std::int32_t index = m_engine.PacketIndex();
        FuzzCheck(index >= 0 && static_cast<std::uint32_t>(index) <= m_engine.LastPacket(),
                  "a packet index outside the image");
        const std::vector<std::uint8_t> expected =
            ReferencePacket(data, static_cast<std::uint32_t>(index));
        FuzzCheck(std::equal(bytes, bytes + count, expected.begin()),
                  "a packet on the line that is not the image's packet of that index");
    } else {
        FuzzCheck(false, "a write of neither a code, the header nor a packet");
    }
}

// When the engine shows a box: a success needs the receiver's terminate request, answered by
// the host's acknowledgement as the last thing on the line.
void CEngineRun::OnBox(const std::string& text) {
    if (text != TEXT_SUCCESS) return;
    // The link records a write before it calls the tap, and the box comes after the answer, so the
    // last two events must be the request and its answer. A silent read between them would also
    // fail the check.
    const std::vector<CScriptedLine::Event> events = CScriptedLine::Instance().Events();
    const std::size_t n = events.size();
    FuzzCheck(n >= 2, "a success with nothing on the line");
    const CScriptedLine::Event& request = events[n - 2];
    const CScriptedLine::Event& answer = events[n - 1];
    // The kind is tested first because silence, open and close events carry no bytes. Setting the
    // mask bits lets a code that arrived with them cleared still match.
    FuzzCheck(request.kind == CScriptedLine::Event::Received &&
                  (request.bytes[0] | CMD_RECEIVED_MASK) == CMD_TERMINATE_REQ,
              "a success that did not follow the receiver's terminate request");
    FuzzCheck(answer.kind == CScriptedLine::Event::Sent && answer.bytes.size() == 1 &&
                  answer.bytes[0] == CMD_TERMINATE_ACK,
              "a success before the terminate request was answered");

    // And the whole image went across: the final packet was written and acknowledged.
    const std::vector<std::uint8_t> data(m_image.begin() + IMAGE_HEADER_SIZE, m_image.end());
    const std::vector<std::uint8_t> final = ReferencePacket(data, m_engine.LastPacket());
    bool finalSent = false, finalAcked = false;
    for (const CScriptedLine::Event& e : events) {
        // Reassigned at each packet, so an acknowledgement counts only while the latest packet
        // sent equals the final one. An acknowledgement of packet 0 in a three-packet image leaves
        // finalAcked false.
        if (e.kind == CScriptedLine::Event::Sent && e.bytes.size() == DATA_PACKET_SIZE)
            finalSent = e.bytes == final;
        if (finalSent && e.kind == CScriptedLine::Event::Received &&
            (e.bytes[0] | CMD_RECEIVED_MASK) == CMD_DATA_ACK)
            finalAcked = true;
    }
    FuzzCheck(finalAcked, "a success without the final packet acknowledged");
}

CEngineRun::Result CEngineRun::Run(const std::string& path, const std::vector<std::uint8_t>& image,
                                   const std::uint8_t* script, std::size_t count, End end,
                                   std::size_t afterReads) {
    CScriptedLine& line = CScriptedLine::Instance();
    Result result;
    m_owner.Clear();
    m_owner.strFilePath = path;
    m_image = image;
    line.Load(script, count);
    // Load does not lift the seal left by the previous run, and StartTransfer reopens the link,
    // which a sealed line would refuse.
    line.Unseal();

    // The worker waits inside read afterReads until the rest has been asked for, so Stop and
    // Cancel land right after the step that read it, the same way every time.
    if (end != End::RunOut) line.HoldAfterRead(afterReads);
    result.nStarted = m_engine.StartTransfer();
    if (result.nStarted == 1) {
        FuzzCheck(image.size() >= IMAGE_HEADER_SIZE, "a transfer of a file that is no image");
        // The largest size_t is a count no script reaches, so RunOut waits until the script is
        // used up or the engine finishes. With afterReads 0 the wait returns at once and no hold
        // is set, so Stop or Cancel lands wherever the worker happens to be.
        const bool exhausted =
            line.WaitForReads(end == End::RunOut ? static_cast<std::size_t>(-1) : afterReads);
        if (end == End::Stop) {
            result.nEnded = m_engine.Stop();
        } else if (end == End::Cancel) {
            result.nEnded = m_engine.Cancel();
        } else if (exhausted) {
            result.nEnded = m_engine.Stop();
        }
        // Has to come before the idle loop: a worker still held in OnRead would never go idle and
        // the loop would spin forever.
        line.ReleaseHold();
        if (result.nEnded >= 0) FuzzCheck(m_engine.IsIdle() != 0, "busy after Stop or Cancel");
        // Otherwise the worker's own Finish ended it and goes idle by itself.
        while (!m_engine.IsIdle()) std::this_thread::yield();
    }
    // Sealed only once the worker is idle, so the events copied below are complete and a later
    // step on the link aborts.
    line.Seal();

    result.boxes = m_owner.Boxes();
    result.nProgressRange = m_owner.ProgressRange();
    result.events = line.Events();
    if (result.nStarted == 1) {
        // StartTransfer reopens the link before it releases the worker.
        std::size_t opened = 0;
        // Closing the old link may come first, so leading Closed events are skipped; anything else
        // before the first Opened is a broken rule.
        while (opened < result.events.size() &&
               result.events[opened].kind != CScriptedLine::Event::Opened) {
            FuzzCheck(result.events[opened].kind == CScriptedLine::Event::Closed,
                      "a step before the link was reopened for the transfer");
            ++opened;
        }
        FuzzCheck(opened < result.events.size(), "a transfer on a link that was not reopened");
    } else {
        FuzzCheck(result.events.empty(), "a refused image that reached the line");
    }
    if (end == End::Cancel && result.nEnded == 1) {
        const auto& last = result.events.back();
        FuzzCheck(last.kind == CScriptedLine::Event::Sent && last.bytes.size() == 1 &&
                      last.bytes[0] == CMD_TERMINATE_ACK,
                  "a cancel that did not tell the receiver last");
        FuzzCheck(!result.boxes.empty() && result.boxes.back() == TEXT_CANCELLED,
                  "a cancel not reported as one");
    }
    if (end != End::Cancel) {
        for (const std::string& box : result.boxes)
            FuzzCheck(box != TEXT_CANCELLED, "a cancellation nobody asked for");
    }
    // One more than MAX_RETRY is still accepted; only a higher count shown breaks the rule.
    FuzzCheck(m_owner.MaxRetryShown() <= static_cast<long>(MAX_RETRY) + 1,
              "a retry count past the limit");
    // The outcome the front ends act on agrees with what was shown.
    result.outcome = m_engine.LastResult();
    const bool shownSuccess =
        std::find(result.boxes.begin(), result.boxes.end(), TEXT_SUCCESS) != result.boxes.end();
    // Checked both ways: a success box without a Success outcome fails, and so does the reverse.
    FuzzCheck(shownSuccess == (result.outcome.outcome == TransferOutcome::Success),
              "a result that disagrees with the box shown");
    if (result.outcome.outcome == TransferOutcome::Success)
        FuzzCheck(result.outcome.nPacketsAcked == result.outcome.nPacketCount,
                  "a success with packets not acknowledged");
    return result;
}
