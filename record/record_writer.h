#pragma once
// CRecordWriter: the flash record behind CFlashRecord. Rows go through a queue to a writer
// thread that owns the embedded file's connection and commits them in batches; with a server,
// a sender thread reads the file's queue of rows on its own connection, sends them, and hands
// what the server has back to the writer to take off the queue. A third thread copies the WAL
// into the file now and then on a connection of its own, so that no commit waits for that.
//
// Thread contract: as CFlashRecord. The writer and the sender thread are private; nothing of
// theirs is called from outside but through the queue and the counters under m_mutex.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "flash_record.h"
#include "sqlite_store.h"
#include "stored_row.h"

class CRecordWriter : public CFlashRecord {
public:
    // strFile: the embedded file; strServer: a server URI, or "" for none.
    CRecordWriter(std::string strFile, std::string strServer, std::string strStation);
    ~CRecordWriter() override;

    // Opens the file, marks what killed runs left, starts the threads. 1 done, 0 (strError).
    int Start(std::string& strError);

    std::string Begin(const FlashStart& start) override;
    void End(const std::string& strId, const FlashEnd& end) override;
    std::string Record(const FlashStart& start, const FlashEnd& end) override;
    int WaitCommitted(std::chrono::milliseconds timeout) override;
    int WaitSent(std::chrono::milliseconds timeout) override;
    int InterruptedAtOpen() const override { return m_nInterruptedAtOpen; }
    std::string LastError() const override;

private:
    struct Op {
        enum Kind { INSERT, COMPLETE, UNQUEUE } nKind = INSERT;
        StoredRow row;
        std::uint64_t nSeq = 0;
    };
    void Push(Op op);
    void WriterLoop();
    void SenderLoop();
    void CheckpointLoop();
    StoredRow StartedRow(const FlashStart& start) const;
    static void Finish(StoredRow& row, const FlashEnd& end);

    const std::string m_strFile;
    const std::string m_strServer;
    const std::string m_strStation;
    const std::string m_strToken;
    CSqliteStore m_store;  // the writer thread's, once it runs
    int m_nInterruptedAtOpen = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;       // the writer: work queued, or stop
    std::condition_variable m_committed;  // waiters: m_nCommitted moved, or an error
    std::condition_variable m_sendWake;   // the sender: rows committed, or stop
    std::condition_variable m_checkpointWake;  // the checkpointer: the WAL grew, or stop
    int m_nWalPages = 0;                        // in the WAL after the last commit
    std::deque<Op> m_queue;
    std::uint64_t m_nQueued = 0;     // sequence of the last row op queued
    std::uint64_t m_nCommitted = 0;  // the last one committed
    std::uint64_t m_nSent = 0;       // every row op up to this one is on the server
    std::uint64_t m_nLastFailedSeq = 0;  // the last row op the file refused
    std::uint64_t m_nFailReported = 0;   // ... as WaitCommitted last said
    std::string m_strError;
    bool m_bServerAway = false;  // the sender's last try did not reach the server
    bool m_bStop = false;
    bool m_bSenderStop = false;
    bool m_bCheckpointStop = false;

    std::thread m_writer;
    std::thread m_sender;
    std::thread m_checkpointer;
};
