#pragma once
// CSimTransfer: one transfer by the real engine to the receiver simulator over a pseudo-terminal,
// made ready the same way for every test that drives one: a simulator with the test's options
// (for one session, unless the test clears bOneSession first), the test's image, the engine on
// the test's owner with the test's bounds. The test then looks at sim, owner and engine as the
// transfer runs and after.
//
// Thread contract: the test's thread; the owner serves the engine's calls as its kind does.

#include <cstdint>
#include <utility>
#include <vector>

#include "recording_owner.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "transfer/downloader.h"

template <class Owner = CRecordingOwner>
class CSimTransfer {
public:
    // Everything but the start, with an image of these data bytes: true when the simulator, the
    // image and the engine are ready.
    bool Prepare(const std::vector<std::uint8_t>& data, SimOptions options,
                 const TransferBounds& bounds = {}) {
        if (bOneSession) options.bOnce = true;
        sim.SetOptions(options);
        if (sim.Start() != 1) return false;
        owner.strPort = sim.SlavePath();
        owner.strFilePath = images.WriteImage("image.auc", data);
        if (engine.Init(&owner, sim.SlavePath().c_str()) != 1) return false;
        return engine.SetBounds(bounds) == 1;
    }
    // The same with a patterned image of nSize bytes.
    bool Prepare(std::uint32_t nSize, SimOptions options, const TransferBounds& bounds = {}) {
        return Prepare(CTestImages::Pattern(nSize), std::move(options), bounds);
    }
    // Prepare, then the transfer started: true when it is under way.
    bool Begin(std::uint32_t nSize, SimOptions options, const TransferBounds& bounds = {}) {
        return Prepare(nSize, std::move(options), bounds) && engine.StartTransfer() == 1;
    }

    // The simulator ends after one session (SimOptions::bOnce); false: it serves until stopped.
    bool bOneSession = true;
    // In this order: the engine goes before the owner it calls, the simulator last.
    CIrdSimulator sim;
    Owner owner;
    CDownloader engine;
    CTestImages images;
};
