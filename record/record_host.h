#pragma once
// What the record needs of the machine: its name, a token for this process that a later start
// can test for life, and UTC times as the rows hold them.

#include <chrono>
#include <string>

// The host name, "" when the system gives none.
std::string RecordHostName();
// "pid/start-time" of this process: a pid alone may be reused by another program.
std::string RecordProcessToken();
// 1 while the process that RecordProcessToken gave strToken still runs, 0 when it has gone.
int RecordProcessAlive(const std::string& strToken);

// "2026-12-19T05:41:55.123Z": fixed width, so that text order is time order in either store.
std::string FormatRecordTime(std::chrono::system_clock::time_point t);
// A --since value ("2026-12-19", "2026-12-19 05:41", "2026-12-19T05:41:55Z") as the prefix
// of a row time it matches from; 1 done, 0 when it is no such date.
int NormaliseRecordSince(const std::string& strIn, std::string& strOut);
