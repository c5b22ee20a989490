/*
 * Gives session outcomes their display text and writes a stored image to disk, reporting failure
 * by return value alone.
 */
#include "sim_result.h"

#include <cstdio>

const char* SimOutcomeText(SimOutcome outcome) {
    switch (outcome) {
        case SimOutcome::Running:
            return "Running";
        case SimOutcome::Success:
            return "Success";
        case SimOutcome::EarlyTerminate:
            return "Early terminate";
        case SimOutcome::FailedTerminate:
            return "Failed terminate";
        case SimOutcome::CancelledByHost:
            return "Cancelled by host";
        case SimOutcome::HostRestarted:
            return "Host restarted";
        case SimOutcome::WentAway:
            return "Went away";
        case SimOutcome::Restarted:
            return "Receiver restarted";
        case SimOutcome::Pulled:
            return "Unit pulled";
        case SimOutcome::Left:
            return "Unit left while called";
        case SimOutcome::Timeout:
            return "Timeout";
    }
    // Reached only by a value outside the enumerators above.
    return "?";
}

int WriteSimImage(const std::string& path, const std::vector<std::uint8_t>& image) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    const size_t n = std::fwrite(image.data(), 1, image.size(), f);
    // Closing flushes buffered bytes, so a full disk may show only here; the file is closed even
    // after a short write.
    const bool closed = std::fclose(f) == 0;
    // An empty image counts as done, 0 bytes written matching its size. On failure a partial file
    // may remain.
    return closed && n == image.size() ? 1 : 0;
}
