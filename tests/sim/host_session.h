#pragma once
// CHostSession: the steps of a host test that drives the receiver byte by byte, alike on the
// receiver core (CCoreRig, host the rig itself) and on the simulator's pseudo-terminal
// (CIrdSimulator, host a CRawHost on its slave): the image the mini host sends, a code read and
// checked, the connect and the header. The test's fixture starts the receiver its own way.

#include <gtest/gtest.h>

#include <cstdint>

#include "mini_host.h"
#include "transfer/protocol.h"
#include "transfer/upgrade_image.h"

template <class Receiver, class HostEnd>
class CHostSession {
protected:
    void UseImage(std::uint32_t size, std::uint32_t magic = MAGIC_IRD_UPGRADE) {
        mini.Use(size, magic);
    }
    // Reads one code and checks it.
    void Expect(std::uint8_t code) {
        const int b = host->Read();
        ASSERT_EQ(b, code) << "transcript: " << sim.Transcript();
    }
    // Connects and takes the header request.
    void Connect() {
        host->Send(CMD_CONNECT_REQ);
        Expect(CMD_CONNECT_ACK);
        host->Send(CMD_CONNECT_RE_ACK);
        Expect(CMD_HEADER_REQ);
    }
    // Connect, then the header accepted: the receiver asks for packet 0.
    void ConnectThroughHeader() {
        Connect();
        host->Send(mini.header);
        Expect(CMD_HEADER_ACK);
        host->Send(CMD_HEADER_TRANSFER_ACK);
        Expect(CMD_DATA_REQ);
    }

    Receiver sim;
    HostEnd host{};
    CMiniHost mini;
};
