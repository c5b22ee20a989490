/*
 * Chooses where the record lives and starts the writer behind it. Open tells a server URI from a
 * file name by its prefix, fills in the default file and host name, and hands out the writer only
 * once its Start has succeeded.
 */
#include "flash_record.h"

#include <cstdlib>

#include "record_host.h"
#include "record_writer.h"

std::string CFlashRecord::DefaultPath() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // The XDG rule: a relative value is to be ignored.
    if (data != nullptr && data[0] == '/') return std::string(data) + "/quorvel/record.sqlite";
    // An unset or empty HOME falls back to ".", so the path is then relative to the working
    // directory.
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr && home[0] != '\0' ? home : ".") +
           "/.local/share/quorvel/record.sqlite";
}

int CFlashRecord::IsServerTarget(const std::string& strTarget) {
    return strTarget.rfind("postgresql://", 0) == 0 || strTarget.rfind("postgres://", 0) == 0
               ? 1
               : 0;
}

std::unique_ptr<CFlashRecord> CFlashRecord::Open(const std::string& strTarget,
                                                 std::string& strError,
                                                 const std::string& strStation,
                                                 const std::string& strQueueFile) {
    bool bServer = IsServerTarget(strTarget) == 1;
    // With a server, strTarget goes to the writer as the URI and the file is only the queue;
    // without one, an empty server string tells the writer to start no sender.
    std::string file = bServer ? (strQueueFile.empty() ? DefaultPath() : strQueueFile)
                               : (strTarget.empty() ? DefaultPath() : strTarget);
    std::string station = strStation.empty() ? RecordHostName() : strStation;
    auto writer = std::make_unique<CRecordWriter>(file, bServer ? strTarget : std::string(),
                                                  station);
    if (!writer->Start(strError)) return nullptr;
    return writer;
}
