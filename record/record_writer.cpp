#include "record_writer.h"

#include <cstdio>
#include <random>
#include <unordered_map>

#include "pg_store.h"
#include "record_host.h"

namespace {

// How many rows a commit or a send takes at most: a backlog goes in a few large steps.
constexpr size_t BATCH_ROWS = 256;
// Between tries while the server is away, and how long one connection try may take.
constexpr auto SERVER_RETRY = std::chrono::milliseconds(500);
constexpr int SERVER_CONNECT_SECONDS = 3;
// A failed commit (the file locked too long by another writer, a full disk) is tried again.
constexpr auto COMMIT_RETRY = std::chrono::milliseconds(200);
constexpr int COMMIT_TRIES_AT_EXIT = 3;
// WAL pages that wake the checkpointer (SQLite's own default for its automatic checkpoint).
// Its passive copy lets the WAL start over only once it caught up with the writer, which a
// pause between units gives; rows that never pause meet a full copy at four times that.
constexpr int CHECKPOINT_PAGES = 1000;
constexpr int CHECKPOINT_RESTART_PAGES = 4 * CHECKPOINT_PAGES;
// What the destructor gives a reachable server to take the last rows.
constexpr auto SEND_GRACE_AT_EXIT = std::chrono::seconds(2);

std::string NewRowId() {
    thread_local std::mt19937_64 gen{[] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }()};
    std::uint64_t hi = gen(), lo = gen();
    // Version 4, variant 10: a random UUID.
    hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
    lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx",
                  static_cast<unsigned>(hi >> 32), static_cast<unsigned>((hi >> 16) & 0xffff),
                  static_cast<unsigned>(hi & 0xffff), static_cast<unsigned>(lo >> 48),
                  static_cast<unsigned long long>(lo & 0xffffffffffffULL));
    return text;
}

std::chrono::system_clock::time_point OrNow(std::chrono::system_clock::time_point t) {
    return t == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : t;
}

}  // namespace

CRecordWriter::CRecordWriter(std::string strFile, std::string strServer, std::string strStation)
    : m_strFile(std::move(strFile)),
      m_strServer(std::move(strServer)),
      m_strStation(std::move(strStation)),
      m_strToken(RecordProcessToken()) {}

int CRecordWriter::Start(std::string& strError) {
    if (!m_store.Open(m_strFile, false)) {
        strError = m_store.LastError();
        return 0;
    }
    bool bQueue = !m_strServer.empty();
    std::string now = FormatRecordTime(std::chrono::system_clock::now());
    if (!m_store.Begin() ||
        !m_store.MarkInterrupted(m_strStation, now, bQueue, m_nInterruptedAtOpen) ||
        !m_store.Commit()) {
        strError = m_store.LastError();
        m_store.Rollback();
        return 0;
    }
    // A checkpoint syncs the file, tens of milliseconds on a busy disk: not inside a commit.
    m_store.HandOverCheckpoints([this](int nPages) {
        bool bWake = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_nWalPages = nPages;
            bWake = nPages >= CHECKPOINT_PAGES;
        }
        if (bWake) m_checkpointWake.notify_one();
    });
    m_checkpointer = std::thread([this] { CheckpointLoop(); });
    m_writer = std::thread([this] { WriterLoop(); });
    if (bQueue) m_sender = std::thread([this] { SenderLoop(); });
    return 1;
}

CRecordWriter::~CRecordWriter() {
    if (m_sender.joinable()) {
        {
            // A short run may end before the sender has even connected: the grace counts
            // from here, and ends early once a try has found the server away.
            std::unique_lock<std::mutex> lock(m_mutex);
            std::uint64_t target = m_nQueued;
            m_committed.wait_for(lock, SEND_GRACE_AT_EXIT, [&] {
                return (m_nCommitted >= target && m_nSent >= target) || m_bServerAway;
            });
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bSenderStop = true;
        }
        m_sendWake.notify_all();
        m_sender.join();
    }
    if (m_writer.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStop = true;
        }
        m_wake.notify_all();
        m_writer.join();
    }
    if (m_checkpointer.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bCheckpointStop = true;
        }
        m_checkpointWake.notify_all();
        m_checkpointer.join();
    }
}

void CRecordWriter::CheckpointLoop() {
    CSqliteStore store;
    bool bOpen = store.Open(m_strFile, false) == 1;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_checkpointWake.wait(lock, [&] {
            return m_bCheckpointStop || m_nWalPages >= CHECKPOINT_PAGES;
        });
        // Once more at the end: the next start finds a short WAL.
        bool bLast = m_bCheckpointStop;
        bool bRestart = m_nWalPages >= CHECKPOINT_RESTART_PAGES;
        m_nWalPages = 0;
        lock.unlock();
        if (bOpen && !store.Checkpoint(bRestart)) {
            lock.lock();
            m_strError = store.LastError();
            lock.unlock();
        }
        lock.lock();
        if (bLast) return;
    }
}

StoredRow CRecordWriter::StartedRow(const FlashStart& start) const {
    StoredRow s;
    s.nRevision = 1;
    s.strWriter = m_strToken;
    FlashRow& r = s.row;
    r.strId = NewRowId();
    r.strState = FLASH_STATE_STARTED;
    r.strStarted = FormatRecordTime(OrNow(start.tStart));
    r.strStation = m_strStation;
    r.strPort = start.strPort;
    r.strAdapter = start.strAdapter;
    r.strImageFile = start.strImageFile;
    r.strImageKind = start.strImageKind;
    r.nDataSize = start.nDataSize;
    r.strSha256 = start.strSha256;
    return s;
}

void CRecordWriter::Finish(StoredRow& s, const FlashEnd& end) {
    s.nRevision = 2;
    FlashRow& r = s.row;
    r.strState = FLASH_STATE_ENDED;
    r.strEnded = FormatRecordTime(OrNow(end.tEnd));
    r.strOutcome = end.strOutcome;
    r.nExitCode = end.nExitCode;
    r.strMessage = end.strMessage;
    r.nPackets = end.nPackets;
    r.nAcknowledged = end.nAcknowledged;
    r.nRefused = end.nRefused;
    r.nUnrecognised = end.nUnrecognised;
    r.nSilentWaits = end.nSilentWaits;
    r.dSeconds = end.dSeconds;
}

void CRecordWriter::Push(Op op) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (op.nKind != Op::UNQUEUE) op.nSeq = ++m_nQueued;
        m_queue.push_back(std::move(op));
    }
    m_wake.notify_one();
}

std::string CRecordWriter::Begin(const FlashStart& start) {
    Op op;
    op.nKind = Op::INSERT;
    op.row = StartedRow(start);
    std::string id = op.row.row.strId;
    Push(std::move(op));
    return id;
}

void CRecordWriter::End(const std::string& strId, const FlashEnd& end) {
    Op op;
    op.nKind = Op::COMPLETE;
    op.row.row.strId = strId;
    Finish(op.row, end);
    Push(std::move(op));
}

std::string CRecordWriter::Record(const FlashStart& start, const FlashEnd& end) {
    Op op;
    op.nKind = Op::INSERT;
    op.row = StartedRow(start);
    Finish(op.row, end);
    std::string id = op.row.row.strId;
    Push(std::move(op));
    return id;
}

int CRecordWriter::WaitCommitted(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    std::uint64_t target = m_nQueued;
    if (!m_committed.wait_for(lock, timeout, [&] { return m_nCommitted >= target; })) return 0;
    if (m_nLastFailedSeq > m_nFailReported && m_nLastFailedSeq <= target) {
        m_nFailReported = m_nLastFailedSeq;
        return 0;
    }
    return 1;
}

int CRecordWriter::WaitSent(std::chrono::milliseconds timeout) {
    if (m_strServer.empty()) return WaitCommitted(timeout);
    std::unique_lock<std::mutex> lock(m_mutex);
    std::uint64_t target = m_nQueued;
    return m_committed.wait_for(lock, timeout,
                                [&] { return m_nCommitted >= target && m_nSent >= target; })
               ? 1
               : 0;
}

std::string CRecordWriter::LastError() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strError;
}

void CRecordWriter::WriterLoop() {
    bool bQueue = !m_strServer.empty();
    int nTriesAtExit = 0;
    for (;;) {
        std::deque<Op> batch;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [&] { return m_bStop || !m_queue.empty(); });
            if (m_queue.empty()) return;
            while (!m_queue.empty() && batch.size() < BATCH_ROWS) {
                batch.push_back(std::move(m_queue.front()));
                m_queue.pop_front();
            }
        }
        std::uint64_t nLast = 0, nFailed = 0;
        std::string strFailure;
        int ok = m_store.Begin();
        for (const Op& op : batch) {
            if (!ok) break;
            int done = 1;
            switch (op.nKind) {
                case Op::INSERT: done = m_store.Insert(op.row, bQueue); break;
                case Op::COMPLETE: done = m_store.Complete(op.row, bQueue); break;
                case Op::UNQUEUE: done = m_store.Unqueue(op.row.row.strId, op.row.nRevision); break;
            }
            // One bad row (an end without its start) is said and left; the others go on.
            if (!done) {
                nFailed = op.nSeq ? op.nSeq : nFailed;
                strFailure = m_store.LastError();
            }
            if (op.nSeq) nLast = op.nSeq;
        }
        if (ok) ok = m_store.Commit();
        if (!ok) {
            std::string why = m_store.LastError();
            m_store.Rollback();
            std::unique_lock<std::mutex> lock(m_mutex);
            m_strError = why;
            if (m_bStop && ++nTriesAtExit >= COMMIT_TRIES_AT_EXIT) {
                m_committed.notify_all();
                return;  // the rows are lost with the process; said in LastError
            }
            // Back to the front, in order, and again after a pause.
            for (auto it = batch.rbegin(); it != batch.rend(); ++it) m_queue.push_front(std::move(*it));
            m_wake.wait_for(lock, COMMIT_RETRY, [&] { return false; });
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (nLast > m_nCommitted) m_nCommitted = nLast;
            if (nFailed) {
                m_nLastFailedSeq = nFailed;
                m_strError = strFailure;
            }
        }
        m_committed.notify_all();
        m_sendWake.notify_all();
    }
}

void CRecordWriter::SenderLoop() {
    CSqliteStore reader;
    CPgStore server;
    bool bReaderOpen = false;
    // What the server has, by row: a row still queued at that revision is not sent again.
    std::unordered_map<std::string, std::int64_t> sent;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_bSenderStop) {
        std::uint64_t snapshot = m_nCommitted;
        lock.unlock();
        std::string failure;
        bool bDone = false;  // every row committed up to the snapshot is on the server
        if (!bReaderOpen) bReaderOpen = reader.Open(m_strFile, true) == 1;
        std::vector<StoredRow> rows;
        if (!bReaderOpen || !reader.ReadOutbox(static_cast<int>(BATCH_ROWS) * 4, rows)) {
            failure = reader.LastError();
        } else if (!server.Connected() && !server.Connect(m_strServer, SERVER_CONNECT_SECONDS)) {
            failure = server.LastError();
        } else {
            std::unordered_map<std::string, std::int64_t> still;
            std::vector<StoredRow> fresh;
            for (StoredRow& row : rows) {
                auto it = sent.find(row.row.strId);
                if (it != sent.end() && it->second >= row.nRevision) {
                    still.insert(*it);
                    continue;
                }
                fresh.push_back(std::move(row));
            }
            bool bOk = true;
            for (size_t at = 0; bOk && at < fresh.size(); at += BATCH_ROWS) {
                std::vector<StoredRow> part(fresh.begin() + static_cast<long>(at),
                                            fresh.begin() + static_cast<long>(std::min(at + BATCH_ROWS, fresh.size())));
                if (!server.Upsert(part)) {
                    failure = server.LastError();
                    server.Disconnect();
                    bOk = false;
                    break;
                }
                for (const StoredRow& row : part) {
                    still[row.row.strId] = row.nRevision;
                    Op op;
                    op.nKind = Op::UNQUEUE;
                    op.row.row.strId = row.row.strId;
                    op.row.nRevision = row.nRevision;
                    Push(std::move(op));
                }
            }
            sent.swap(still);
            bDone = bOk && rows.size() < BATCH_ROWS * 4;
        }
        lock.lock();
        m_bServerAway = !server.Connected();
        if (!failure.empty()) m_strError = failure;
        if (m_bServerAway) m_committed.notify_all();
        if (bDone) {
            if (snapshot > m_nSent) m_nSent = snapshot;
            m_committed.notify_all();
            // Until more is committed; now and then anyway, for rows another process queued.
            m_sendWake.wait_for(lock, std::chrono::seconds(1),
                                [&] { return m_bSenderStop || m_nCommitted > snapshot; });
        } else if (!failure.empty()) {
            m_sendWake.wait_for(lock, SERVER_RETRY, [&] { return m_bSenderStop; });
        }
    }
}
