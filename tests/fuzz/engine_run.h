#pragma once
// CEngineRun: one engine on the scripted line, run transfer after transfer by a fuzz target,
// with the checks every transfer must pass whatever the input. A broken rule aborts (libFuzzer
// then keeps the input): the header or a packet on the line that is not the image's, a byte
// that is no host code, a success without the receiver's terminate request answered last, a
// step before the link was reopened or after the transfer ended, an engine not idle after Stop
// or Cancel, a retry count shown past the limit, a success without the final packet
// acknowledged, a result that disagrees with the box.
//
// Thread safety: Run is called on one thread (the engine's user-interface thread).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_owner.h"
#include "scripted_line.h"
#include "transfer/downloader.h"
#include "transfer/transfer_outcome.h"

class CEngineRun {
public:
    // How the target ends the transfer: let the script run out (then Stop, as a front end
    // would on a vanished port), or Stop or Cancel once the engine has read so many bytes.
    enum class End { RunOut, Stop, Cancel };
    struct Result {
        int nStarted = 0;  // StartTransfer's result
        int nEnded = -1;   // Stop's or Cancel's result, -1 when the engine ended by itself
        int nProgressRange = -1;
        std::vector<std::string> boxes;
        std::vector<CScriptedLine::Event> events;
        TransferResult outcome;  // the engine's LastResult
    };

    CEngineRun();
    ~CEngineRun();
    CEngineRun(const CEngineRun&) = delete;
    CEngineRun& operator=(const CEngineRun&) = delete;

    // One transfer of the image file at path whose bytes are image (empty when the file is no
    // valid image: then nothing may reach the line), the receiver's bytes from script.
    Result Run(const std::string& path, const std::vector<std::uint8_t>& image,
               const std::uint8_t* script, std::size_t count, End end, std::size_t afterReads);

    // The packet for index of an image's data, built here independently of the engine.
    static std::vector<std::uint8_t> ReferencePacket(const std::vector<std::uint8_t>& data,
                                                     std::uint32_t index);

private:
    void OnSent(const std::uint8_t* bytes, unsigned count);
    void OnBox(const std::string& text);

    CFuzzOwner m_owner;
    CDownloader m_engine;
    std::vector<std::uint8_t> m_image;  // read by the tap on the worker, set while idle
};

// Aborts with the message when the condition is false: a broken rule, kept by libFuzzer.
void FuzzCheck(bool condition, const char* what);
