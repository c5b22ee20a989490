// quorvel-send: sends one upgrade image to one or more receivers over serial lines, with the
// same engine as the window, and ends with an exit status that says how it went.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "console_reporter.h"
#include "console_sink.h"
#include "console_wake.h"
#include "help_examples.h"
#include "image_info.h"
#include "port_listing.h"
#include "printable.h"
#include "program_arguments.h"
#include "run_record.h"
#include "sender_timings.h"
#include "serial/port_map.h"
#include "serial/system_console.h"
#include "session/exit_status.h"
#include "session/port_advice.h"
#include "session/port_session.h"
#include "side_files.h"
#include "station.h"
#include "terminal.h"
#include "transfer/messages.h"
#include "transfer/upgrade_image.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* PORT_ENVIRONMENT = "QUORVEL_PORT";

struct Options {
    std::vector<std::string> ports;
    std::string strFile;
    bool bQuiet = false;
    bool bJson = false;
    bool bTrace = false;
    std::string strTraceFile;
    std::string strLogFile;
    double waitSeconds = 0;
    double timeoutSeconds = 0;
    bool bListPorts = false;
    bool bVersion = false;
    std::string strInfoFile;
    std::string strStationFile;
    bool bAllAdapters = false;
    double swapGapSeconds = 3;
    bool bConfirm = false;
    std::string strRecord;  // --record: where each port's transfer is recorded
    bool bHistory = false;
    std::string strSince;
    bool bCsv = false;
};

void PrintRefusal(const CImageInfo& info) {
    if (info.Detail().empty()) {
        std::fprintf(stderr, "%s\n", info.Message().c_str());
    } else {
        std::fprintf(stderr, "%s (%s)\n", info.Message().c_str(),
                     Printable(info.Detail()).c_str());
    }
}

// Standard output at the end of a run that wrote it directly: a full disk or a write error is
// said, and the status says so; a reader that went away is nobody's loss.
int FinishStdout(int nExit) {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return nExit;
    const int err = errno != 0 ? errno : EIO;
    if (err == EPIPE) return nExit;
    std::fprintf(stderr, "quorvel-send: could not write %s\n",
                 FailedOutput("the report", "standard output", err).c_str());
    return std::max(nExit, EXIT_OUTPUT_FAILED);
}

// TERM=dumb: a terminal that takes no escape sequence (an editor's shell buffer, a serial
// console logger).
bool DumbTerminal() {
    const char* term = std::getenv("TERM");
    return term != nullptr && std::string(term) == "dumb";
}

std::string JsonLine(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int ShowImageInfo(const std::string& path, bool bJson) {
    CImageInfo info;
    if (!info.Load(path)) {
        if (bJson) {
            nlohmann::ordered_json j;
            j["schema"] = JSON_SCHEMA_VERSION;
            j["file"] = path;
            j["valid"] = false;
            j["message"] = info.Message();
            j["detail"] = info.Detail();
            j["exit_status"] = EXIT_IMAGE_REFUSED;
            std::printf("%s\n", JsonLine(j).c_str());
        }
        PrintRefusal(info);
        return EXIT_IMAGE_REFUSED;
    }
    const std::string expected = FormatMinutesSeconds(info.ExpectedSeconds());
    if (bJson) {
        nlohmann::ordered_json j;
        j["schema"] = JSON_SCHEMA_VERSION;
        j["file"] = path;
        j["valid"] = true;
        j["kind"] = info.Kind();
        j["magic"] = info.Magic();
        j["bytes"] = info.DataSize();
        j["packets"] = info.Packets();
        j["expected"] = expected;
        j["expected_s"] = info.ExpectedSeconds();
        j["data_sha256"] = info.DataDigest();
        j["file_sha256"] = info.FileDigest();
        std::printf("%s\n", JsonLine(j).c_str());
        return EXIT_TRANSFER_DONE;
    }
    std::printf("Image:         %s\n", Printable(path).c_str());
    std::printf("Kind:          %s (magic 0x%08x)\n", info.Kind(), info.Magic());
    std::printf("Data size:     %u bytes\n", info.DataSize());
    std::printf("Packets:       %u\n", info.Packets());
    std::printf("Expected time: %s\n", expected.c_str());
    std::printf("SHA-256:       %s (of the data behind the 64-byte header)\n",
                info.DataDigest().c_str());
    std::printf("File SHA-256:  %s (of the whole file)\n", info.FileDigest().c_str());
    return EXIT_TRANSFER_DONE;
}

// --json: a run refused before any transfer says so as a transfer that ended would, for each
// port: its start, the refusal and the outcome (with no port named, one record set for none).
void JsonRefusal(const Options& options, const std::string& strFileDigest, const char* szWord,
                 int nExitStatus, const std::string& strText, const std::string& strDetail) {
    if (!options.bJson) return;
    std::vector<std::string> ports = options.ports;
    if (ports.empty()) ports.push_back("");
    CConsoleReporter reporter(ReportMode::Json, ports, stdout, stderr, {}, QUORVEL_SEND_VERSION);
    for (size_t i = 0; i < ports.size(); ++i) {
        const int nIndex = static_cast<int>(i);
        TransferEvent start;
        start.nKind = TransferEvent::EVENT_START;
        start.nMicros = reporter.Micros();
        start.strText = options.strFile;
        start.strDetail = strFileDigest;
        reporter.Report(nIndex, start);
        TransferEvent message;
        message.nKind = TransferEvent::EVENT_MESSAGE;
        message.nMicros = reporter.Micros();
        message.strText = strText;
        message.strDetail = strDetail;
        message.bRefusal = true;
        reporter.Report(nIndex, message);
        TransferEvent outcome;
        outcome.nKind = TransferEvent::EVENT_OUTCOME;
        outcome.nMicros = reporter.Micros();
        outcome.strText = strText;
        outcome.strWord = szWord;
        outcome.nExitStatus = nExitStatus;
        reporter.Report(nIndex, outcome);
    }
    reporter.Close();
}

// A usage error found after the options were read: said, and with --json recorded.
int UsageError(const Options& options, const std::string& strText) {
    std::fprintf(stderr, "quorvel-send: %s\n", Printable(strText).c_str());
    JsonRefusal(options, "", "usage_error", EXIT_USAGE, strText, "");
    return EXIT_USAGE;
}

// The files a run writes besides its report.
void NameSideFiles(const Options& options, CSideFiles& sides) {
    if (!options.strTraceFile.empty()) sides.Add("the trace", "--trace-file", options.strTraceFile);
    if (!options.strLogFile.empty()) sides.Add("the log", "--log", options.strLogFile);
    // A record file is the record's own to open; a database address names no file here.
    if (!options.strRecord.empty() && options.strRecord.find("://") == std::string::npos)
        sides.Add("the flash record", "--record", options.strRecord, false);
}

// --wait: a port whose device node is not there yet (an adapter being plugged in) is looked
// for until it appears, as a serial terminal does, within the wait counted from start. false
// when the user cancelled meanwhile.
bool WaitForNodes(const Options& options, Clock::time_point start, CConsoleWake& watch) {
    if (options.waitSeconds <= 0) return true;
    const auto limit = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(options.waitSeconds));
    for (;;) {
        bool bMissing = false;
        std::string detail;
        for (const std::string& port : options.ports)
            bMissing = bMissing || CPortAdvice::Vanished(port, detail);
        const auto now = Clock::now();
        if (!bMissing || now >= limit) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now);
        if (watch.Wait(static_cast<int>(std::min<std::chrono::milliseconds>(left, NODE_APPEAR_POLL)
                                            .count() + 1)))
            return false;
    }
}

// Says every output of the run that could not be written; the status with that taken in.
int SayWriteFailures(const CConsoleReporter& reporter, CSideFiles& sides, int nExit) {
    const std::vector<std::pair<std::FILE*, int>> failures = reporter.WriteFailures();
    std::vector<std::string> said;
    for (const auto& [file, err] : failures) {
        if (file == stdout) said.push_back(FailedOutput("the report", "standard output", err));
        if (file == stderr) said.push_back(FailedOutput("the messages", "standard error", err));
    }
    for (std::string& side : sides.Close(failures)) said.push_back(std::move(side));
    for (const std::string& text : said)
        std::fprintf(stderr, "quorvel-send: could not write %s\n", text.c_str());
    return said.empty() ? nExit : std::max(nExit, EXIT_OUTPUT_FAILED);
}

bool OpenRecord(const Options& options, CRunRecord& record) {
    std::string recordError;
    if (!options.strRecord.empty() && !record.Open(options.strRecord, recordError)) {
        std::fprintf(stderr, "quorvel-send: cannot open the flash record: %s\n",
                     recordError.c_str());
        return false;
    }
    if (record.InterruptedAtOpen() > 0) {
        std::fprintf(stderr,
                     "quorvel-send: the flash record: %d transfer(s) of a run that was killed "
                     "marked interrupted\n",
                     record.InterruptedAtOpen());
    }
    return true;
}

int RunTransfers(const Options& options, const CImageInfo& image, CSideFiles& sides) {
    // Before any thread starts: every thread inherits how the cancel is caught.
    CConsoleWake watch(options.ports.size());
    if (!watch.Open()) return EXIT_INTERNAL;
    watch.CatchCancel();
    // The record's threads too: opened before, one of them would take a Ctrl-C and end the
    // program outright, with no terminate byte and no row.
    CRunRecord record;
    if (!OpenRecord(options, record)) return EXIT_USAGE;
    // The limits count from here, the wait for a port's device node included.
    const auto start = Clock::now();
    if (!WaitForNodes(options, start, watch)) {
        std::fprintf(stderr, "quorvel-send: %s (while waiting for the port to appear)\n",
                     MSG_CANCELLED);
        JsonRefusal(options, image.FileDigest(), "cancelled", EXIT_CANCELLED, MSG_CANCELLED,
                    "while waiting for the port to appear");
        return EXIT_CANCELLED;
    }

    std::string strSideError;
    if (!sides.Open(strSideError)) return UsageError(options, strSideError);
    CConsoleReporter::Extras extras;
    extras.trace = sides.File("--trace-file");
    if (extras.trace == nullptr && options.bTrace) extras.trace = stderr;
    extras.log = sides.File("--log");
    // The digest is still being computed: the report takes it (and waits for it) on its own
    // thread, while the receivers are called.
    extras.awaitImage = [&image, &options](std::string& strDigest, std::string& strSending) {
        strDigest = image.FileDigest();
        strSending = image.Sending(options.strFile);
    };
    extras.strKindWarning = image.KindMismatch(options.strFile, options.strFile);

    ReportMode mode = ReportMode::Plain;
    if (options.bJson) {
        mode = ReportMode::Json;
    } else if (options.bQuiet) {
        mode = ReportMode::Quiet;
    } else if (IsTerminal(stdout) && !(extras.trace == stderr && IsTerminal(stderr)) &&
               !DumbTerminal()) {
        // A trace on the same terminal would tear the redrawn lines apart, and a dumb terminal
        // knows no cursor movement: plain lines then.
        mode = ReportMode::Progress;
    }
    CConsoleReporter reporter(mode, options.ports, stdout, stderr, extras, QUORVEL_SEND_VERSION);
    CConsoleSink sink(reporter, watch);

    CPortSession::Limits limits;
    limits.waitSeconds = options.waitSeconds;
    limits.timeoutSeconds = options.timeoutSeconds;
    std::vector<std::unique_ptr<CPortSession>> sessions;
    for (size_t i = 0; i < options.ports.size(); ++i) {
        sessions.push_back(std::make_unique<CPortSession>(static_cast<int>(i), options.ports[i],
                                                          options.strFile, sink, limits));
        sessions.back()->Open("");  // the reporter gives the start its digest
    }
    // The image as it was read and described: every port gets these very bytes.
    std::vector<std::chrono::system_clock::time_point> started;
    for (auto& session : sessions) {
        started.push_back(std::chrono::system_clock::now());
        session->Start(image.Image());
    }
    // A row needs the digest: it waits for it, the transfers do not.
    for (size_t i = 0; i < sessions.size(); ++i)
        record.Begin(static_cast<int>(i), options.ports[i], options.strFile, image, started[i]);

    bool bCancelled = false;
    for (;;) {
        bool bAnyRunning = false;
        bool bLimit = false;
        double left = 0;
        const auto sooner = [&bLimit, &left](double seconds) {
            left = bLimit ? std::min(left, seconds) : seconds;
            bLimit = true;
        };
        for (auto& session : sessions) {
            const CPortSession::Look look = session->Service(start);
            if (!look.bRunning) continue;
            bAnyRunning = true;
            if (look.dueIn >= 0) sooner(look.dueIn);
        }
        if (!bAnyRunning) break;

        // Woken by a cancel, an end or a hang-up at once; otherwise asleep until something is
        // due: a session's deadline or its watch on a line that hung up, the reporter's clock.
        if (reporter.WantsTicks())
            sooner(std::chrono::duration<double>(reporter.TickInterval()).count());
        int nWaitMs = -1;  // no limit: an end, a hang-up or a cancel wakes it
        if (bLimit) {
            // Rounded up: a wake a moment early would only find nothing due and sleep again.
            // Past an hour it simply looks again.
            nWaitMs = static_cast<int>(std::clamp(std::ceil(left * 1000.0), 0.0, 3600.0 * 1000.0));
        }
        if (watch.Wait(nWaitMs) && !bCancelled) {
            bCancelled = true;
            for (auto& session : sessions) session->Cancel();
        }
        reporter.Tick();
    }

    int nExit = EXIT_TRANSFER_DONE;
    for (size_t i = 0; i < sessions.size(); ++i) {
        sessions[i]->Conclude();
        nExit = std::max(nExit, sessions[i]->Status());
        record.End(static_cast<int>(i), reporter.View(static_cast<int>(i)), sessions[i]->Status());
    }
    // The ports are released (and their lines restored) before the output is written out: a
    // reader that is slow or stalled must not keep a line from the next user.
    for (auto& session : sessions) session->Release();
    reporter.Close();
    std::string recordError;
    if (!record.WaitCommitted(recordError))
        std::fprintf(stderr, "quorvel-send: the flash record: %s\n", recordError.c_str());
    sessions.clear();
    return SayWriteFailures(reporter, sides, nExit);
}

// Opens the record --record names, if any; false when it cannot be (said on standard error).

// A value that is itself an option (`--trace-file --json`) is a slip, not a file name.
std::string NotAnOption(const std::string& value) {
    return !value.empty() && value[0] == '-' ? "the value " + value + " is an option" : "";
}

std::string PositiveSeconds(const std::string& value) {
    char* end = nullptr;
    const double seconds = std::strtod(value.c_str(), &end);
    if (value.empty() || end == nullptr || *end != '\0' || !std::isfinite(seconds) ||
        seconds <= 0) {
        return "a positive number of seconds is needed, not '" + value + "'";
    }
    return "";
}

// The port names: from --port, else from QUORVEL_PORT (the system console only when --port
// names it); each once, none empty. false with the usage error in strError.
bool ResolvePorts(Options& options, std::string& strError) {
    const bool bNamed = !options.ports.empty();
    if (!bNamed) {
        const char* env = std::getenv(PORT_ENVIRONMENT);
        if (env == nullptr || *env == '\0') {
            strError = std::string("no port named: give --port NAME or set ") + PORT_ENVIRONMENT +
                       " (quorvel-send --list-ports shows this machine's serial ports)";
            return false;
        }
        std::string list = env;
        for (size_t from = 0;;) {
            const size_t comma = list.find(',', from);
            options.ports.push_back(list.substr(from, comma - from));
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
    }
    const std::set<std::string> consoles = CPortListing::ConsoleDevices();
    std::map<std::string, std::string> devices;  // the device's identity, the name given first
    for (const std::string& port : options.ports) {
        if (port.empty()) {
            strError = "an empty port name";
            return false;
        }
        // The device, not the name: a link and its target would run two transfers on one line.
        const auto [named, bNew] = devices.emplace(CPortMap::DeviceIdentity(port), port);
        if (!bNew) {
            strError = named->second == port
                           ? port + " is named twice: one transfer a port"
                           : named->second + " and " + port +
                                 " are the same port, named twice: one transfer a port";
            return false;
        }
        if (!bNamed && consoles.count(CPortMap::DevicePath(port)) > 0) {
            // The kernel writes to it: a transfer there disturbs the machine itself.
            strError =
                CSystemConsole::Refusal(port) + ": name it with --port to send to it all the same";
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Once, as UTF-8: every name the sender is given stays the same bytes from here on.
    const std::vector<std::string> args = CProgramArguments::Utf8(argc, argv);
    std::vector<const char*> argPointers;
    for (const std::string& arg : args) argPointers.push_back(arg.c_str());
    Options options;
    CLI::App app{"Sends an upgrade image (.auc, .buc) to receiver-decoders over serial lines.",
                 "quorvel-send"};
    app.add_option("--port,-p", options.ports,
                   "Serial port: " + CPortAdvice::NamesHelp() +
                       "; without it the QUORVEL_PORT environment variable names it. Give it "
                       "more than once (or a comma-separated list) to send to several at once")
        ->type_name("NAME")
        ->delimiter(',')
        ->allow_extra_args(false);
    app.add_option("FILE", options.strFile, "The upgrade image to send");
    // Which options exclude which is said in their text and checked after parsing: CLI11's own
    // "Excludes:" notes break the columns of --help.
    app.add_flag("--quiet,-q", options.bQuiet,
                 "Print only the outcome and error reasons (not with --json)");
    app.add_flag("--json", options.bJson, "One JSON object a line for every event");
    app.add_flag("--trace", options.bTrace,
                 "Every code and packet on the line, timed, to standard error");
    app.add_option("--trace-file", options.strTraceFile, "Write the trace to this file instead")
        ->type_name("PATH")
        ->check(CLI::Validator(NotAnOption, ""));
    app.add_option("--log", options.strLogFile,
                   "Append the plain lines, each after its time, to this file")
        ->type_name("PATH")
        ->check(CLI::Validator(NotAnOption, ""));
    app.add_option("--wait", options.waitSeconds,
                   "Give up calling a receiver that has not answered after this long")
        ->type_name("SECONDS")
        ->check(CLI::Validator(PositiveSeconds, ""));
    app.add_option("--timeout", options.timeoutSeconds,
                   "Give up the whole run after this long, answered or not")
        ->type_name("SECONDS")
        ->check(CLI::Validator(PositiveSeconds, ""));
    app.add_flag("--list-ports", options.bListPorts,
                 "List the serial ports of this machine and exit (not with FILE)");
    app.add_option("--info", options.strInfoFile,
                   "Check an image as a transfer would, describe it and exit (not with FILE)")
        ->type_name("FILE")
        ->check(CLI::Validator(NotAnOption, ""));
    app.add_option("--record", options.strRecord,
                   "Record each port's transfer in the flash record: \"default\" (the "
                   "per-user file), a file, or a postgresql:// URI")
        ->type_name("TARGET")
        ->check(CLI::Validator(NotAnOption, ""));
    app.add_flag("--history", options.bHistory,
                 "List the flash record (--record's, else the per-user file) with a summary per "
                 "image and per port, and exit (not with FILE)");
    app.add_option("--since", options.strSince,
                   "With --history: the transfers started on or after this UTC date or time")
        ->type_name("DATE");
    app.add_flag("--csv", options.bCsv, "With --history: the rows as CSV (not with --json)");
    app.add_option("--station", options.strStationFile,
                   "Station mode: send this image to unit after unit on every port until "
                   "stopped (Ctrl-C: no new units; again: cancel the running transfers; not "
                   "with FILE)")
        ->type_name("IMAGE")
        ->check(CLI::Validator(NotAnOption, ""));
    app.add_flag("--all-adapters", options.bAllAdapters,
                 "With --station: every USB serial adapter present, and any plugged in while it "
                 "runs (never the console)");
    app.add_option("--swap-gap", options.swapGapSeconds,
                   "With --station: seconds of silence on a line that tell its unit was taken "
                   "off (default 3)")
        ->type_name("SECONDS")
        ->check(CLI::Validator(PositiveSeconds, ""));
    app.add_flag("--confirm", options.bConfirm,
                 "With --station: after a unit was taken off, call for the next only when the "
                 "operator types the port's number and Enter");
    app.add_flag("--version", options.bVersion, "Print the version and exit");
    app.footer(
        std::string("Exit status: 0 \"") + MSG_SUCCESS + "\", 1 \"" + MSG_FAIL +
        "\", 2 no response (or --wait or --timeout ran out),\n"
        "3 image refused, 4 port cannot be opened or went away, 5 cancelled, 6 ended by the "
        "receiver before the image was complete,\n"
        "64 wrong usage, 70 an output (the report, --log, --trace-file) could not be written or\n"
        "the sender could not start its worker thread. With several ports: the highest.\n"
        "\n"
        "Examples:\n"
        "  quorvel-send --port " +
        CPortAdvice::ExamplePort(0) +
        " upgrade.auc\n"
        "  quorvel-send --port " +
        CPortAdvice::ExamplePort(0) + "," + CPortAdvice::ExamplePort(1) +
        " --wait 60 upgrade.auc\n" +
        CHelpExamples::WithVariable(PORT_ENVIRONMENT, CPortAdvice::ExamplePort(0),
                                    "quorvel-send --timeout 600 upgrade.auc") +
        "  quorvel-send --info boot.buc\n"
        "  quorvel-send --list-ports\n"
        "  quorvel-send --port " +
        CPortAdvice::ExamplePort(0) +
        " --record default upgrade.auc\n"
        "  quorvel-send --history --since 2026-12-01 --csv\n"
        "  quorvel-send --port " +
        CPortAdvice::ExamplePort(0) + " --json --trace-file trace.txt upgrade.auc");
    // CLI11 reports a wrong argument by throwing; it stops here, as an exit status.
    try {
        app.parse(static_cast<int>(argPointers.size()), argPointers.data());
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : EXIT_USAGE;
    }
    std::string strClash;
    if (options.bQuiet && options.bJson) {
        strClash = "--quiet excludes --json";
    } else if (!options.strInfoFile.empty() && !options.strFile.empty()) {
        strClash = "--info excludes FILE";
    } else if (options.bListPorts && !options.strFile.empty()) {
        strClash = "--list-ports excludes FILE";
    } else if (options.bHistory && !options.strFile.empty()) {
        strClash = "--history excludes FILE";
    } else if (options.bCsv && options.bJson) {
        strClash = "--csv excludes --json";
    } else if (!options.strStationFile.empty() &&
               (!options.strFile.empty() || options.bHistory || !options.strInfoFile.empty() ||
                options.bListPorts)) {
        strClash = "--station excludes FILE, --history, --info and --list-ports";
    } else if (options.strStationFile.empty() &&
               (options.bAllAdapters || options.bConfirm || app.count("--swap-gap") > 0)) {
        strClash = "--all-adapters, --swap-gap and --confirm require --station";
    } else if (!options.bHistory && (!options.strSince.empty() || options.bCsv)) {
        strClash = std::string(options.bCsv ? "--csv" : "--since") + " requires --history";
    }
    if (!strClash.empty()) {
        std::fprintf(stderr, "%s\nRun with --help for more information.\n", strClash.c_str());
        JsonRefusal(options, "", "usage_error", EXIT_USAGE, strClash, "");
        return EXIT_USAGE;
    }
    if (options.bVersion) {
        std::printf("quorvel-send %s\n", QUORVEL_SEND_VERSION);
        return FinishStdout(0);
    }
    if (options.bListPorts) return FinishStdout(CPortListing::Print(stdout, options.bJson));
    if (!options.strInfoFile.empty())
        return FinishStdout(ShowImageInfo(options.strInfoFile, options.bJson));
    if (options.bHistory) {
        if (options.ports.size() > 1) return UsageError(options, "--history takes one --port");
        return CRunRecord::PrintHistory(
            options.strRecord.empty() ? CRunRecord::DEFAULT_TARGET : options.strRecord,
            options.strSince, options.ports.empty() ? "" : options.ports[0],
            options.bJson  ? "json"
            : options.bCsv ? "csv"
                           : "text",
            stdout, stderr);
    }
    if (!options.strStationFile.empty()) {
        if (options.bAllAdapters && !options.ports.empty())
            return UsageError(options, "--all-adapters takes every adapter: no --port");
        std::string strUsage;
        if (!options.bAllAdapters && !ResolvePorts(options, strUsage))
            return UsageError(options, strUsage);
        CImageInfo image;
        if (!image.Load(options.strStationFile)) {
            PrintRefusal(image);
            return EXIT_IMAGE_REFUSED;
        }
        StationOptions run;
        run.strFile = options.strStationFile;
        run.ports = options.ports;
        run.bAllAdapters = options.bAllAdapters;
        run.swapGapSeconds = options.swapGapSeconds;
        run.bConfirm = options.bConfirm;
        run.bJson = options.bJson;
        run.bQuiet = options.bQuiet;
        run.strVersion = QUORVEL_SEND_VERSION;
        // Before any thread starts (the record's too): they inherit how the cancel is caught.
        // Two cancels wake the station (stop calling, then cancel); a third ends it at once.
        CConsoleWake wake(0);
        if (!wake.Open()) return EXIT_INTERNAL;
        wake.CatchCancel(2);
        // A station records every unit: in the per-user file unless --record names another.
        // Where the build keeps no record (Windows) it runs without one, and says so.
        CRunRecord record;
        if (options.strRecord.empty()) {
            std::string error;
            if (!record.Open(CRunRecord::DEFAULT_TARGET, error))
                std::fprintf(stderr, "quorvel-send: no flash record is kept: %s\n", error.c_str());
            else if (record.InterruptedAtOpen() > 0)
                std::fprintf(stderr,
                             "quorvel-send: the flash record: %d transfer(s) of a run that was "
                             "killed marked interrupted\n",
                             record.InterruptedAtOpen());
        } else if (!OpenRecord(options, record)) {
            return EXIT_USAGE;
        }
        // The ports' threads share the record: one at a time.
        std::mutex recordLock;
        if (record.IsOpen()) {
            run.beginUnit = [&record, &recordLock, &image](int nSlot, const std::string& port,
                                                           const std::string& strImage) {
                // Its time is the unit's, though the row may wait for the digest.
                const auto now = std::chrono::system_clock::now();
                std::lock_guard<std::mutex> hold(recordLock);
                record.Begin(nSlot, port, strImage, image, now);
            };
            // The unit's row is committed before its port calls for the next unit.
            run.endUnit = [&record, &recordLock](int nSlot, const CPortView& view,
                                                 int nExitStatus) {
                std::lock_guard<std::mutex> hold(recordLock);
                record.End(nSlot, view, nExitStatus);
                std::string error;
                if (!record.WaitCommitted(error))
                    std::fprintf(stderr, "quorvel-send: the flash record: %s\n", error.c_str());
            };
        }
        return RunStation(run, image, wake);
    }
    if (options.strFile.empty()) {
        std::fprintf(stderr, "FILE is required\nRun with --help for more information.\n");
        JsonRefusal(options, "", "usage_error", EXIT_USAGE, "FILE is required", "");
        return EXIT_USAGE;
    }
    std::string strUsage;
    if (!ResolvePorts(options, strUsage)) return UsageError(options, strUsage);
    // Before anything is opened: a log or a trace that is the image would destroy it.
    CSideFiles sides;
    NameSideFiles(options, sides);
    const std::string clash = sides.Clash(options.strFile, options.ports);
    if (!clash.empty()) return UsageError(options, clash);
    // The image next, read once: a refused one touches no port and changes no line.
    CImageInfo image;
    if (!image.Load(options.strFile)) {
        PrintRefusal(image);
        JsonRefusal(options, "", OutcomeWord(TransferOutcome::ImageRefused), EXIT_IMAGE_REFUSED,
                    image.Message(), image.Detail());
        return EXIT_IMAGE_REFUSED;
    }
    return RunTransfers(options, image, sides);
}
