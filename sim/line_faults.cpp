/*
 * Passes bytes between the host and the receiver model through random loss, change, noise and
 * doubling. ToReceiver takes one host byte at a time and ToHost a whole reply; both draw against
 * the rates from SetOptions, which also spreads the per-packet rates over the bytes of a frame.
 * While the phase is Connecting, host bytes pass untouched and a reply can only gain a noise byte
 * in front. SetOptions does not reseed, so a new seed counts only from the next BeginSession.
 */
#include "line_faults.h"

#include <cmath>

#include "sim_random.h"
#include "transfer/code_names.h"
#include "transfer/protocol.h"

namespace {

// The codes a receiver sends, for a reply byte turned into another code.
const std::vector<std::uint8_t>& ReceiverCodes() {
    static const std::vector<std::uint8_t> codes = [] {
        std::vector<std::uint8_t> v;
        for (int b = 0; b < 256; ++b)
            if (IsReceiverCode(static_cast<std::uint8_t>(b)))
                v.push_back(static_cast<std::uint8_t>(b));
        return v;
    }();
    return codes;
}

}  // namespace

CLineFaults::CLineFaults(CSimLog* pLog) : m_pLog(pLog) {
    BeginSession(1);
}

const std::vector<std::uint8_t>& CLineFaults::NoiseBytes() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> v;
        // The mask bits are set before the test, so a byte that differs from a code only in those
        // bits is kept out as well.
        for (int b = 0; b < 256; ++b)
            if (!IsReceiverCode(static_cast<std::uint8_t>(b | CMD_RECEIVED_MASK)))
                v.push_back(static_cast<std::uint8_t>(b));
        return v;
    }();
    return bytes;
}

double CLineFaults::PerByte(double perPacket) {
    if (perPacket <= 0) return 0;
    if (perPacket >= 1) return 1;
    // At least one of a packet's 1024 bytes with probability perPacket.
    return 1.0 - std::pow(1.0 - perPacket, 1.0 / DATA_PACKET_SIZE);
}

void CLineFaults::SetOptions(const SimOptions& options) {
    m_options = options;
    m_dFrameDrop = PerByte(options.dPacketDropRate);
    m_dFrameCorrupt = PerByte(options.dPacketCorruptRate);
}

void CLineFaults::BeginSession(int nSession) {
    const std::uint64_t seed = m_options.nSeed;
    // The numbers 3 to 9 must stay different, or two kinds of fault would draw the same sequence.
    // Renumbering them changes what a given seed replays.
    m_rngNoise.seed(SimStreamSeed(seed, nSession, 3));
    m_rngDrop.seed(SimStreamSeed(seed, nSession, 4));
    m_rngCorrupt.seed(SimStreamSeed(seed, nSession, 5));
    m_rngReplyCorrupt.seed(SimStreamSeed(seed, nSession, 6));
    m_rngReplyDrop.seed(SimStreamSeed(seed, nSession, 7));
    m_rngReplyDup.seed(SimStreamSeed(seed, nSession, 8));
    m_rngReplyFlip.seed(SimStreamSeed(seed, nSession, 9));
    m_counts = SimCounters{};
}

// Adds without clearing, so a second call in the same session would count its faults twice.
void CLineFaults::AddCountsTo(SimCounters& c) const {
    c.nNoiseBytes += m_counts.nNoiseBytes;
    c.nDropped += m_counts.nDropped;
    c.nCorrupted += m_counts.nCorrupted;
    c.nReplyCorrupted += m_counts.nReplyCorrupted;
    c.nReplyDropped += m_counts.nReplyDropped;
    c.nReplyDuplicated += m_counts.nReplyDuplicated;
}

std::optional<std::uint8_t> CLineFaults::ToReceiver(std::uint8_t byte, SimLinePhase phase,
                                                    SimTime now, bool& bAltered) {
    bAltered = false;
    if (phase == SimLinePhase::Connecting) return byte;
    const bool frame = phase == SimLinePhase::Frame;
    // Loss is judged first, so a lost byte takes no draw from m_rngCorrupt. Inside a frame a byte
    // can fall to either rate, the per-byte one or the one derived from the packet rate.
    if (SimChance(m_rngDrop, m_options.dDropRate) ||
        (frame && SimChance(m_rngDrop, m_dFrameDrop))) {
        ++m_counts.nDropped;
        m_pLog->Note("lost 0x" + SimHex(byte, 2), now);
        return std::nullopt;
    }
    if (SimChance(m_rngCorrupt, m_options.dCorruptRate) ||
        (frame && SimChance(m_rngCorrupt, m_dFrameCorrupt))) {
        // Noise on a UART line mostly flips a single bit of a character.
        const std::uint8_t changed = static_cast<std::uint8_t>(byte ^ (1u << (m_rngCorrupt() % 8)));
        ++m_counts.nCorrupted;
        m_pLog->Note("0x" + SimHex(byte, 2) + " arrived as 0x" + SimHex(changed, 2), now);
        bAltered = true;
        return changed;
    }
    return byte;
}

// Has to test the same rates as ToReceiver: a host-side fault added there but not here would be
// skipped for bytes taken without asking.
bool CLineFaults::LeavesHostBytes(SimLinePhase phase) const {
    if (phase == SimLinePhase::Connecting) return true;
    const bool frame = phase == SimLinePhase::Frame;
    return m_options.dDropRate <= 0 && m_options.dCorruptRate <= 0 &&
           (!frame || (m_dFrameDrop <= 0 && m_dFrameCorrupt <= 0));
}

std::uint8_t CLineFaults::OtherByte(std::uint8_t byte) {
    const auto& pool = (m_rngReplyCorrupt() & 1) ? ReceiverCodes() : NoiseBytes();
    // Draws again until the byte differs outside the CMD_RECEIVED_MASK bits; the loop ends only if
    // the chosen pool holds such a byte.
    for (;;) {
        const std::uint8_t b = pool[m_rngReplyCorrupt() % pool.size()];
        if ((b | CMD_RECEIVED_MASK) != (byte | CMD_RECEIVED_MASK)) return b;
    }
}

std::vector<std::uint8_t> CLineFaults::ToHost(const std::vector<std::uint8_t>& reply,
                                              SimLinePhase phase, SimTime now) {
    std::vector<std::uint8_t> wire;
    if (SimChance(m_rngNoise, m_options.dReplyNoiseRate)) {
        const auto& noise = NoiseBytes();
        wire.push_back(noise[m_rngNoise() % noise.size()]);
        ++m_counts.nNoiseBytes;
    }
    for (std::uint8_t byte : reply) {
        if (phase == SimLinePhase::Connecting) {
            wire.push_back(byte);
            continue;
        }
        if (SimChance(m_rngReplyDrop, m_options.dReplyDropRate)) {
            ++m_counts.nReplyDropped;
            m_pLog->Note("reply 0x" + SimHex(byte, 2) + " lost", now);
            continue;
        }
        std::uint8_t out = byte;
        if (SimChance(m_rngReplyCorrupt, m_options.dReplyCorruptRate)) {
            out = OtherByte(byte);
            ++m_counts.nReplyCorrupted;
            m_pLog->Note("reply 0x" + SimHex(byte, 2) + " turned into 0x" + SimHex(out, 2), now);
        }
        // Works on out, not byte, so a byte already replaced can be flipped as well and then
        // counts twice in nReplyCorrupted.
        if (SimChance(m_rngReplyFlip, m_options.dReplyFlipRate)) {
            const std::uint8_t flipped =
                static_cast<std::uint8_t>(out ^ (1u << (m_rngReplyFlip() % 8)));
            ++m_counts.nReplyCorrupted;
            m_pLog->Note("reply 0x" + SimHex(out, 2) + " arrived as 0x" + SimHex(flipped, 2), now);
            out = flipped;
        }
        wire.push_back(out);
        if (SimChance(m_rngReplyDup, m_options.dReplyDupRate)) {
            ++m_counts.nReplyDuplicated;
            m_pLog->Note("reply 0x" + SimHex(out, 2) + " said twice", now);
            wire.push_back(out);
        }
    }
    return wire;
}
