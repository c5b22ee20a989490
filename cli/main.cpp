// quorvel-send: sends one upgrade image to one or more receivers over serial lines, with the
// same engine as the window, and ends with an exit status that says how it went.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console_owner.h"
#include "console_reporter.h"
#include "downloader.h"
#include "exit_status.h"
#include "image_info.h"
#include "json_text.h"
#include "line_decoder.h"
#include "port_advice.h"
#include "port_listing.h"
#include "port_map.h"
#include "upgrade_image.h"

namespace {

int g_wakeWrite = -1;
std::atomic<int> g_nSignals{0};  // lock-free on every platform we build for

// The first signal asks the main thread to cancel (it writes the terminate byte and drains); a
// second one, for a user who will not wait for that, ends the program at once.
void OnSignal(int sig) {
    if (g_nSignals.fetch_add(1) > 0) {
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    const char byte = 'c';
    [[maybe_unused]] ssize_t n = write(g_wakeWrite, &byte, 1);
}

struct Options {
    std::vector<std::string> ports;
    std::string strFile;
    bool bQuiet = false;
    bool bJson = false;
    bool bTrace = false;
    std::string strTraceFile;
    double waitSeconds = 0;
    bool bListPorts = false;
    std::string strInfoFile;
};

bool PortOpen(const CDownloader& engine);

// One port's transfer: its owner outlives its engine (members end in reverse order).
struct PortRun {
    std::unique_ptr<CConsoleOwner> pOwner;
    std::unique_ptr<CDownloader> pEngine;
    bool bRunning = false;
    bool bVanished = false;
    bool bConcluded = false;  // its outcome has been reported
    int nStatus = -1;
};

// A port's transfer is over: let its last byte (a terminate acknowledgement, a cancel's) leave
// before any closing purge, and report the outcome with the port's own end time.
void Conclude(PortRun& run, int nIndex, CConsoleReporter& reporter) {
    if (run.bConcluded) return;
    run.bConcluded = true;
    if (PortOpen(*run.pEngine)) run.pEngine->DrainLink();
    TransferEvent outcome;
    outcome.nKind = TransferEvent::EVENT_OUTCOME;
    outcome.nExitStatus = run.nStatus;
    outcome.strText = run.pOwner->Outcome();
    outcome.bComplete = run.pEngine->LastResult().outcome == TransferOutcome::Success;
    reporter.Report(nIndex, outcome);
}

// Every byte on the port's line goes to the reporter as the decoder names it. Set while the
// engine is idle; the tap then runs on its worker (and on this thread for a cancel's byte).
void TapLine(PortRun& run, int nIndex, CConsoleReporter& reporter) {
    const CDownloader* pEngine = run.pEngine.get();
    run.pEngine->SetLinkTap([pEngine, nIndex, &reporter](CComPort::TapDirection direction,
                                                         const std::uint8_t* bytes,
                                                         unsigned count) {
        CLineDecoder::Context context;
        context.nPacketIndex = static_cast<std::uint32_t>(pEngine->PacketIndex());
        context.nLastPacket = pEngine->LastPacket();
        context.nDataSize = pEngine->DataSize();
        for (TransferEvent& event : CLineDecoder::Decode(direction, bytes, count, context))
            reporter.Report(nIndex, std::move(event));
    });
}

bool PortOpen(const CDownloader& engine) {
    return engine.Port().State() == CComPort::HandleState::Open;
}

// The link reported its own failure to the owner; make sure one is on record either way, and
// say what the user can do about it.
void RecordPortFailure(PortRun& run) {
    if (!run.pOwner->PortFailed()) {
        run.pOwner->SetOutcome(EXIT_PORT_UNUSABLE, run.pOwner->Port() + " Open Error!",
                               run.pEngine->Port().LastOpenError());
    }
    const std::string advice =
        CPortAdvice::Advise(run.pOwner->Port(), run.pEngine->Port().LastOpenErrno());
    if (!advice.empty()) run.pOwner->SetOutcome(EXIT_PORT_UNUSABLE, advice, "");
    run.nStatus = EXIT_PORT_UNUSABLE;
}

// An adapter unplugged (or a far end closed) takes its device node with it; say so once. The
// transfer goes on as the window's would: the retry limit, --wait or Ctrl-C end it.
void WatchDevice(PortRun& run) {
    if (run.bVanished) return;
    const std::string device = CPortMap::DevicePath(run.pOwner->Port());
    struct stat st {};
    if (stat(device.c_str(), &st) == 0 || errno != ENOENT) return;
    run.bVanished = true;
    run.pOwner->Note(run.pOwner->Port() + " went away",
                     device + " no longer exists: the adapter was unplugged or the far end closed");
}

int ShowImageInfo(const std::string& path, bool bJson) {
    CImageInfo info;
    if (!info.Load(path)) {
        if (bJson) {
            std::printf(
                "{\"file\":%s,\"valid\":false,\"message\":%s,\"detail\":%s,\"exit_status\":%d}\n",
                JsonString(path).c_str(), JsonString(info.Message()).c_str(),
                JsonString(info.Detail()).c_str(), EXIT_IMAGE_REFUSED);
        }
        if (info.Detail().empty()) {
            std::fprintf(stderr, "%s\n", info.Message().c_str());
        } else {
            std::fprintf(stderr, "%s (%s)\n", info.Message().c_str(), info.Detail().c_str());
        }
        return EXIT_IMAGE_REFUSED;
    }
    const std::string expected = FormatMinutesSeconds(info.ExpectedSeconds());
    if (bJson) {
        std::printf(
            "{\"file\":%s,\"valid\":true,\"kind\":\"%s\",\"magic\":%u,\"bytes\":%u,"
            "\"packets\":%u,\"expected\":\"%s\",\"expected_s\":%u,\"sha256\":\"%s\",\"file_"
            "sha256\":\"%s\"}\n",
            JsonString(path).c_str(), info.Kind(), info.Magic(), info.DataSize(), info.Packets(),
            expected.c_str(), info.ExpectedSeconds(), info.Digest().c_str(),
            info.FileDigest().c_str());
        return EXIT_TRANSFER_DONE;
    }
    std::printf("Image:         %s\n", path.c_str());
    std::printf("Kind:          %s (magic 0x%08x)\n", info.Kind(), info.Magic());
    std::printf("Data size:     %u bytes\n", info.DataSize());
    std::printf("Packets:       %u\n", info.Packets());
    std::printf("Expected time: %s\n", expected.c_str());
    std::printf("SHA-256:       %s (of the data behind the 64-byte header)\n",
                info.Digest().c_str());
    std::printf("File SHA-256:  %s (of the whole file)\n", info.FileDigest().c_str());
    return EXIT_TRANSFER_DONE;
}

int RunTransfers(const Options& options) {
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("quorvel-send: pipe");
        return EXIT_INTERNAL;
    }
    g_wakeWrite = wake[1];
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    std::FILE* trace = nullptr;
    if (!options.strTraceFile.empty()) {
        trace = std::fopen(options.strTraceFile.c_str(), "w");
        if (trace == nullptr) {
            std::fprintf(stderr, "quorvel-send: cannot write the trace to %s\n",
                         options.strTraceFile.c_str());
            return EXIT_USAGE;
        }
    } else if (options.bTrace) {
        trace = stderr;
    }

    CConsoleReporter::Mode mode = CConsoleReporter::MODE_PLAIN;
    if (options.bJson) {
        mode = CConsoleReporter::MODE_JSON;
    } else if (options.bQuiet) {
        mode = CConsoleReporter::MODE_QUIET;
    } else if (isatty(STDOUT_FILENO) && !(trace == stderr && isatty(STDERR_FILENO))) {
        // A trace on the same terminal would tear the redrawn lines apart: plain lines then.
        mode = CConsoleReporter::MODE_PROGRESS;
    }
    CConsoleReporter reporter(mode, options.ports, stdout, stderr, trace);

    std::vector<PortRun> runs(options.ports.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        PortRun& run = runs[i];
        run.pOwner = std::make_unique<CConsoleOwner>(static_cast<int>(i), options.ports[i],
                                                     options.strFile, &reporter, wake[1]);
        run.pEngine = std::make_unique<CDownloader>();
        if (!run.pEngine->Init(run.pOwner.get(), options.ports[i].c_str())) {
            run.nStatus = EXIT_INTERNAL;
        } else if (!PortOpen(*run.pEngine)) {
            RecordPortFailure(run);  // a dead line is never called
        } else {
            TapLine(run, static_cast<int>(i), reporter);
        }
    }
    for (PortRun& run : runs) {
        if (run.nStatus >= 0) continue;
        if (!run.pEngine->StartTransfer()) {
            if (run.pEngine->LastResult().outcome == TransferOutcome::PortNotOpen) {
                RecordPortFailure(run);
            } else {
                run.nStatus =
                    run.pOwner->ExitStatus() >= 0 ? run.pOwner->ExitStatus() : EXIT_IMAGE_REFUSED;
            }
        } else {
            run.bRunning = true;
        }
    }

    const auto start = std::chrono::steady_clock::now();
    bool bCancelled = false;
    for (;;) {
        bool bAnyRunning = false;
        for (PortRun& run : runs) {
            if (!run.bRunning) continue;
            if (run.pOwner->Ended()) {
                // The clock stops a moment before the engine goes idle.
                while (!run.pEngine->IsIdle())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                run.bRunning = false;
                run.nStatus = run.pOwner->ExitStatus();
                if (run.nStatus < 0) {
                    run.pOwner->SetOutcome(EXIT_TRANSFER_FAILED,
                                           "The transfer ended without an outcome.", "");
                    run.nStatus = EXIT_TRANSFER_FAILED;
                }
                Conclude(run, static_cast<int>(&run - runs.data()), reporter);
                continue;
            }
            if (options.waitSeconds > 0 && !run.pOwner->Answered() &&
                std::chrono::steady_clock::now() - start >=
                    std::chrono::duration<double>(options.waitSeconds)) {
                // Nobody answered the calls: stop calling, without a byte to a receiver that is not
                // there.
                run.pEngine->Stop();
                run.pOwner->SetOutcome(EXIT_NO_RESPONSE, MSG_NO_RESPONSE,
                                       "no receiver answered within " +
                                           CLI::detail::to_string(options.waitSeconds) + " s");
                run.bRunning = false;
                run.nStatus = run.pOwner->ExitStatus();
                Conclude(run, static_cast<int>(&run - runs.data()), reporter);
                continue;
            }
            WatchDevice(run);
            bAnyRunning = true;
        }
        if (!bAnyRunning) break;

        pollfd fd{wake[0], POLLIN, 0};
        // Woken by a signal or an end at once; the timeout serves the clock, --wait and the
        // device watch.
        const int timeoutMs = 100;
        if (poll(&fd, 1, timeoutMs) > 0) {
            char bytes[64];
            ssize_t n;
            bool bSignal = false;
            while ((n = read(wake[0], bytes, sizeof bytes)) > 0) {
                bSignal = bSignal || std::find(bytes, bytes + n, 'c') != bytes + n;
            }
            if (bSignal && !bCancelled) {
                bCancelled = true;
                for (PortRun& run : runs) {
                    if (run.bRunning) run.pEngine->Cancel();
                }
            }
        }
        reporter.Tick();
    }

    int nExit = EXIT_TRANSFER_DONE;
    for (size_t i = 0; i < runs.size(); ++i) {
        Conclude(runs[i], static_cast<int>(i), reporter);
        nExit = std::max(nExit, runs[i].nStatus);
    }
    reporter.Close();
    runs.clear();
    if (trace != nullptr && trace != stderr) std::fclose(trace);
    return nExit;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"Sends an upgrade image (.auc, .buc) to receiver-decoders over serial lines.",
                 "quorvel-send"};
    app.add_option(
           "--port,-p", options.ports,
           "Serial port: COM1..COM4 (/dev/ttyS0../dev/ttyS3) or a device path; default COM1. "
           "Give it more than once (or a comma-separated list) to send to several at once")
        ->type_name("NAME")
        ->delimiter(',')
        ->allow_extra_args(false);
    app.add_option("FILE", options.strFile, "The upgrade image to send");
    app.add_flag("--quiet,-q", options.bQuiet, "Print only the outcome");
    app.add_flag("--json", options.bJson,
                 "One JSON object a line for every event (see the README)");
    app.add_flag("--trace", options.bTrace,
                 "Every code and packet on the line, timed, to standard error");
    app.add_option("--trace-file", options.strTraceFile, "Write the trace to this file instead")
        ->type_name("PATH");
    app.add_option("--wait", options.waitSeconds,
                   "Give up calling a receiver that has not answered after this long")
        ->type_name("SECONDS")
        ->check(CLI::PositiveNumber);
    app.add_flag("--list-ports", options.bListPorts,
                 "List the serial ports of this machine and exit");
    app.add_option("--info", options.strInfoFile,
                   "Check an image as a transfer would, describe it and exit")
        ->type_name("FILE");
    app.footer(
        "Exit status: 0 \"Download end successfully.\", 1 \"Download Fail.\", 2 no response (or "
        "--wait ran out),\n"
        "3 image refused, 4 port cannot be opened, 5 cancelled, 64 wrong usage. With several "
        "ports: the highest.\n"
        "\n"
        "Examples:\n"
        "  quorvel-send --port /dev/ttyUSB0 upgrade.auc\n"
        "  quorvel-send --port /dev/ttyUSB0,/dev/ttyUSB1 --wait 60 upgrade.auc\n"
        "  quorvel-send --info boot.buc\n"
        "  quorvel-send --list-ports\n"
        "  quorvel-send --port /dev/ttyUSB0 --json --trace-file trace.txt upgrade.auc");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : EXIT_USAGE;
    }
    if (options.bListPorts) return CPortListing::Print(stdout, options.bJson);
    if (!options.strInfoFile.empty()) return ShowImageInfo(options.strInfoFile, options.bJson);
    if (options.strFile.empty()) {
        std::fprintf(stderr, "FILE is required\nRun with --help for more information.\n");
        return EXIT_USAGE;
    }
    if (options.ports.empty()) options.ports.push_back("COM1");
    return RunTransfers(options);
}
