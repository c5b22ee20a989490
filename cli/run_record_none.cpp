// The Windows build: no SQLite nor libpq for it here, so no flash record.
#include "run_record.h"

namespace {
constexpr const char* NOT_HERE = "the flash record (--record, --history) is not part of this build";
}

// It has no members but must be a complete type before the destructor below, because the
// unique_ptr in the class deletes it there.
struct CRunRecord::Impl {};

CRunRecord::CRunRecord() : m(std::make_unique<Impl>()) {}
CRunRecord::~CRunRecord() = default;

// Fails for every target and gives the reason, in line with IsOpen staying false.
int CRunRecord::Open(const std::string&, std::string& strError) {
    strError = NOT_HERE;
    return 0;
}

bool CRunRecord::IsOpen() const { return false; }
int CRunRecord::InterruptedAtOpen() const { return 0; }
void CRunRecord::Begin(int, const std::string&, const std::string&, const CImageInfo&,
                       std::chrono::system_clock::time_point) {}
void CRunRecord::End(int, const CPortView&, int) {}
// No row is ever begun here, so there is nothing to wait for and success is the right answer.
int CRunRecord::WaitCommitted(std::string&) { return 1; }

int CRunRecord::PrintHistory(const std::string&, const std::string&, const std::string&,
                             const std::string&, std::FILE*, std::FILE* err) {
    std::fprintf(err, "quorvel-send: %s\n", NOT_HERE);
    return 64;
}
