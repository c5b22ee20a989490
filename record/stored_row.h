#pragma once
// A row as the stores keep it: what the history shows, plus its revision and the process that
// started it.

#include <cstdint>
#include <string>

#include "flash_history.h"

struct StoredRow {
    FlashRow row;
    std::int64_t nRevision = 1;  // 1 started, 2 ended or interrupted
    std::string strWriter;       // RecordProcessToken() of the process that began it
};
