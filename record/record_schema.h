#pragma once
// The record's schema as versioned migrations, the same text for SQLite and PostgreSQL (types
// both read alike: TEXT, BIGINT, DOUBLE PRECISION), plus what only the embedded file has: the
// queue of rows a server has still to receive.

#include <string>

struct RecordMigration {
    int nVersion;
    const char* shared;     // both stores
    const char* embedded;   // the embedded file only ("" for none)
};

// In order of version; a store at version n runs those above n, each in its own transaction.
const RecordMigration* RecordMigrations(int& nCount);
int LatestRecordVersion();

// The transfers columns in the order every reader and writer uses.
const char* RecordColumns();
constexpr int RECORD_COLUMN_COUNT = 22;
