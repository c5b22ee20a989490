/*
 * Threads that report fold each event into its port's view under one mutex and queue it with a
 * copy of that view; a single writer thread swaps the whole queue out and runs the formatters with
 * the mutex released. Push settles whether a new item must wake the writer, and Write installs the
 * item's view in m_shown before any formatter sees the event. When the queue is full, progress
 * changes only the live views, and m_queuedViews keeps the older state for ticks and the close.
 * Close queues the last item, whose handling ends the writer, and then joins it.
 */
#include "console_reporter.h"

#include <utility>

#include "sender_timings.h"

CConsoleReporter::CConsoleReporter(ReportMode mode, std::vector<std::string> ports, std::FILE* out,
                                   std::FILE* err, Extras extras, std::string strVersion)
    : m_start(std::chrono::steady_clock::now()),
      m_nWallStartMicros(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count()),
      m_out(out, &m_pLastWritten),
      m_err(err, &m_pLastWritten),
      m_trace(extras.trace, &m_pLastWritten),
      m_log(extras.log, &m_pLastWritten) {
    for (std::string& port : ports) m_views.emplace_back(std::move(port));
    // Filled before the formatters are made, since they are handed m_shown and read the ports
    // through it.
    m_shown = m_views;
    m_setup.strVersion = std::move(strVersion);
    m_setup.nWallStartMicros = m_nWallStartMicros;
    m_setup.strSending = extras.strSending;
    m_setup.strKindWarning = extras.strKindWarning;
    m_awaitImage = std::move(extras.awaitImage);
    m_formatters.push_back(IReportFormatter::Make(mode, m_setup, m_shown, m_out, m_err));
    if (extras.trace != nullptr)
        m_formatters.push_back(IReportFormatter::MakeTrace(m_shown, m_trace));
    if (extras.log != nullptr)
        m_formatters.push_back(IReportFormatter::MakeLog(m_setup, m_shown, m_log));
    m_queuedViews = m_views;
    m_queuedIsCurrent.assign(m_views.size(), 1);
    // The shortest interval above zero wins: 0, 1000 and 250 ms give 250. If all are zero the
    // result stays zero and Tick returns at once.
    for (const auto& formatter : m_formatters) {
        const std::chrono::milliseconds interval = formatter->TickInterval();
        if (interval.count() > 0 && (m_tickInterval.count() == 0 || interval < m_tickInterval))
            m_tickInterval = interval;
    }
    // Started last, because the writer uses the formatters, the streams and m_awaitImage without
    // the lock.
    m_writer = std::thread(&CConsoleReporter::Writer, this);
}

CConsoleReporter::~CConsoleReporter() {
    Close();
}

std::int64_t CConsoleReporter::Micros() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 m_start)
        .count();
}

// Decides what may be left out when the queue is full and what wakes the writer at once. A kind
// not listed here counts as progress, so a new one that must not be lost has to be added.
bool CConsoleReporter::IsProgress(const TransferEvent& event) {
    switch (event.nKind) {
        case TransferEvent::EVENT_START:
        case TransferEvent::EVENT_TOTALS:
        case TransferEvent::EVENT_MESSAGE:
        case TransferEvent::EVENT_OUTCOME:
            return false;
        default:
            return true;
    }
}

// Runs on the reporting thread while the writer may be inside the same formatter, so Wants must
// not depend on state that the writer changes.
bool CConsoleReporter::Wanted(const TransferEvent& event, const CPortView& view) const {
    for (const auto& formatter : m_formatters)
        if (formatter->Wants(event, view)) return true;
    return false;
}

bool CConsoleReporter::Push(Item item, bool bUrgent) {
    const bool bWasEmpty = m_queue.empty();
    m_queue.push_back(std::move(item));
    // A queue half full is taken at once: a batch must not grow into the bound on its own.
    if (m_nQueuedProgress >= QUEUE_CAPACITY / 2) bUrgent = true;
    // One wake-up is enough: for the first item while the writer sleeps, or when urgency first
    // sets in. With a capacity of 4096 the 2048th queued progress item turns urgent; those after
    // it return false until the writer clears m_bUrgent.
    const bool bWake = (bWasEmpty && m_bWriterIdle) || (bUrgent && !m_bUrgent);
    if (bUrgent) m_bUrgent = true;
    return bWake;
}

std::vector<CPortView> CConsoleReporter::QueuedViews() const {
    std::vector<CPortView> views = m_queuedViews;
    for (size_t i = 0; i < views.size(); ++i)
        if (m_queuedIsCurrent[i]) views[i] = m_views[i];
    return views;
}

void CConsoleReporter::Report(int nIndex, TransferEvent event) {
    bool bWake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (nIndex < 0 || static_cast<size_t>(nIndex) >= m_views.size() || m_bClosing) return;
        const size_t i = static_cast<size_t>(nIndex);
        // Zero means not stamped yet. Stamping under the lock keeps these times in queue order
        // even when several ports report at once.
        if (event.nMicros == 0) event.nMicros = Micros();
        CPortView& view = m_views[i];
        const bool bProgress = IsProgress(event);
        if (bProgress && m_nQueuedProgress >= QUEUE_CAPACITY) {
            // The writer keeps the view without this event: from now on it is kept apart.
            if (m_queuedIsCurrent[i]) {
                // Copied before the Update below, so the copy lacks the event left out. Further
                // events left out find the flag at 0 and leave the copy alone.
                m_queuedViews[i] = view;
                m_queuedIsCurrent[i] = 0;
            }
            view.Update(event);
            ++m_nDropped;
            return;
        }
        view.Update(event);
        // This view also contains whatever was left out earlier, so the port has caught up and
        // needs no separate copy, even if no formatter wants the event.
        m_queuedIsCurrent[i] = 1;
        if (!Wanted(event, view)) return;
        Item item;
        item.nIndex = nIndex;
        item.event = std::move(event);
        item.view = view;
        // Counted before Push, which compares the count with half the capacity.
        if (bProgress) ++m_nQueuedProgress;
        bWake = Push(std::move(item), !bProgress);
    }
    // Outside the lock: the writer woken does not run into it at once.
    if (bWake) m_cv.notify_one();
}

void CConsoleReporter::Tick() {
    if (!WantsTicks()) return;
    bool bWake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A tick takes a progress place, so ticks cannot pile up behind a stalled reader. One
        // skipped here is not added to m_nDropped.
        if (m_bClosing || m_nQueuedProgress >= QUEUE_CAPACITY) return;
        Item item;
        item.nKind = Item::ITEM_TICK;
        item.event.nMicros = Micros();
        item.views = QueuedViews();
        ++m_nQueuedProgress;
        bWake = Push(std::move(item), false);
    }
    if (bWake) m_cv.notify_one();
}

void CConsoleReporter::Close() {
    bool bWake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bClosing) {
            // From here Report and Tick queue nothing more, which makes the close item the last
            // one.
            m_bClosing = true;
            Item item;
            item.nKind = Item::ITEM_CLOSE;
            item.event.nMicros = Micros();
            item.views = QueuedViews();
            bWake = Push(std::move(item), true);
        }
    }
    if (bWake) m_cv.notify_one();
    // Joined outside the lock, as the writer needs m_mutex to take the close item. A second call,
    // such as the destructor's, finds nothing to join.
    if (m_writer.joinable()) m_writer.join();
}

CPortView CConsoleReporter::View(int nIndex) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= m_views.size()) return CPortView();
    return m_views[static_cast<size_t>(nIndex)];
}

std::uint64_t CConsoleReporter::Dropped() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nDropped;
}

// Takes no lock and relies on the join in Close. When two streams share a file, the first in the
// list gives the errno.
std::vector<std::pair<std::FILE*, int>> CConsoleReporter::WriteFailures() const {
    std::vector<std::pair<std::FILE*, int>> failures;
    for (const CReportStream* stream : {&m_out, &m_err, &m_trace, &m_log}) {
        if (stream->File() == nullptr || stream->Failure() == 0) continue;
        bool bSeen = false;
        for (const auto& failure : failures) bSeen = bSeen || failure.first == stream->File();
        if (!bSeen) failures.emplace_back(stream->File(), stream->Failure());
    }
    return failures;
}

std::uint64_t CConsoleReporter::WriterWakes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nWriterWakes;
}

void CConsoleReporter::Writer() {
    using Clock = std::chrono::steady_clock;
    std::uint64_t nDroppedSaid = 0;
    // When the writer last took the queue: progress waits until a batch interval has passed.
    Clock::time_point taken = Clock::now() - WRITER_BATCH_INTERVAL;
    std::deque<Item> batch;
    // The formatters read m_setup only on this thread, and only from the first item on.
    if (m_awaitImage) m_awaitImage(m_strDigest, m_setup.strSending);
    for (;;) {
        std::uint64_t nDropped = 0;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            const auto urgent = [this] { return m_bUrgent; };
            if (m_queue.empty()) {
                // Right after a batch more is likely on its way: looked for at the interval's
                // end without a wake-up for each item; only a quiet interval lets it sleep.
                m_cv.wait_until(lock, taken + WRITER_BATCH_INTERVAL, urgent);
                if (m_queue.empty()) {
                    m_bWriterIdle = true;
                    m_cv.wait(lock, [this] { return !m_queue.empty(); });
                    m_bWriterIdle = false;
                }
            }
            // After a longer quiet spell this deadline has already passed, so a lone item goes out
            // without delay.
            if (!m_bUrgent) m_cv.wait_until(lock, taken + WRITER_BATCH_INTERVAL, urgent);
            // The queue holds at least one item here, which the use of batch.front() below depends
            // on.
            batch.swap(m_queue);
            m_nQueuedProgress = 0;
            m_bUrgent = false;
            ++m_nWriterWakes;
            nDropped = m_nDropped;
        }
        taken = Clock::now();
        // Formatters get the running total, not the increase: totals of 0, 5 and 5 over three
        // batches make one call, with 5.
        if (nDropped != nDroppedSaid) {
            nDroppedSaid = nDropped;
            for (const auto& formatter : m_formatters)
                formatter->Dropped(nDropped, batch.front().event.nMicros);
        }
        for (Item& item : batch) {
            if (!Write(item)) {
                // The summary written by the close item still has to be flushed, since the loop's
                // own flush is not reached.
                FlushStreams();
                return;
            }
        }
        batch.clear();
        FlushStreams();
    }
}

void CConsoleReporter::FlushStreams() {
    // The one written last goes last: the others were handed over before it took its turn.
    for (CReportStream* stream : {&m_out, &m_err, &m_trace, &m_log})
        if (stream != m_pLastWritten) stream->Flush();
    if (m_pLastWritten != nullptr) m_pLastWritten->Flush();
}

bool CConsoleReporter::Write(Item& item) {
    switch (item.nKind) {
        case Item::ITEM_EVENT:
            m_shown[static_cast<size_t>(item.nIndex)] = std::move(item.view);
            // A start record that brings its own digest keeps it; without m_awaitImage the digest
            // is empty and nothing changes.
            if (item.event.nKind == TransferEvent::EVENT_START && item.event.strDetail.empty())
                item.event.strDetail = m_strDigest;
            for (const auto& formatter : m_formatters) formatter->Event(item.nIndex, item.event);
            break;
        case Item::ITEM_TICK:
            m_shown = std::move(item.views);
            for (const auto& formatter : m_formatters) formatter->Tick(item.event.nMicros);
            break;
        case Item::ITEM_CLOSE:
            m_shown = std::move(item.views);
            for (const auto& formatter : m_formatters) formatter->Close(item.event.nMicros);
            return false;
    }
    return true;
}
