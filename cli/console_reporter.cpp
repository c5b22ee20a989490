#include "console_reporter.h"

#include <utility>

CConsoleReporter::CConsoleReporter(ReportMode mode, std::vector<std::string> ports, std::FILE* out,
                                   std::FILE* err, Extras extras, std::string strVersion)
    : m_start(std::chrono::steady_clock::now()),
      m_nWallStartMicros(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count()),
      m_out(out),
      m_err(err),
      m_trace(extras.trace),
      m_log(extras.log) {
    for (std::string& port : ports) m_views.emplace_back(std::move(port));
    m_shown = m_views;
    m_setup.strVersion = std::move(strVersion);
    m_setup.nWallStartMicros = m_nWallStartMicros;
    m_formatters.push_back(IReportFormatter::Make(mode, m_setup, m_shown, m_out, m_err));
    if (extras.trace != nullptr)
        m_formatters.push_back(IReportFormatter::MakeTrace(m_shown, m_trace));
    if (extras.log != nullptr)
        m_formatters.push_back(IReportFormatter::MakeLog(m_setup, m_shown, m_log));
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

void CConsoleReporter::Report(int nIndex, TransferEvent event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= m_views.size() || m_bClosing) return;
    if (event.nMicros == 0) event.nMicros = Micros();
    CPortView& view = m_views[static_cast<size_t>(nIndex)];
    view.Update(event);
    const bool bProgress = IsProgress(event);
    if (bProgress && m_nQueuedProgress >= QUEUE_CAPACITY) {
        ++m_nDropped;
        return;
    }
    Item item;
    item.nIndex = nIndex;
    item.event = std::move(event);
    item.view = view;
    if (bProgress) ++m_nQueuedProgress;
    m_queue.push_back(std::move(item));
    m_cv.notify_one();
}

void CConsoleReporter::Tick() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bClosing || m_nQueuedProgress >= QUEUE_CAPACITY) return;
    Item item;
    item.nKind = Item::Tick;
    item.event.nMicros = Micros();
    ++m_nQueuedProgress;
    m_queue.push_back(std::move(item));
    m_cv.notify_one();
}

void CConsoleReporter::Close() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bClosing) {
            m_bClosing = true;
            Item item;
            item.nKind = Item::Close;
            item.event.nMicros = Micros();
            m_queue.push_back(std::move(item));
            m_cv.notify_one();
        }
    }
    if (m_writer.joinable()) m_writer.join();
}

std::uint64_t CConsoleReporter::Dropped() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nDropped;
}

void CConsoleReporter::Writer() {
    std::uint64_t nDroppedSaid = 0;
    for (;;) {
        Item item;
        std::uint64_t nDropped = 0;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait(lock, [this] { return !m_queue.empty(); });
            item = std::move(m_queue.front());
            m_queue.pop_front();
            if (item.nKind == Item::Tick || (item.nKind == Item::Event && IsProgress(item.event)))
                --m_nQueuedProgress;
            nDropped = m_nDropped;
        }
        if (nDropped != nDroppedSaid) {
            nDroppedSaid = nDropped;
            for (const auto& formatter : m_formatters)
                formatter->Dropped(nDropped, item.event.nMicros);
        }
        switch (item.nKind) {
            case Item::Event:
                m_shown[static_cast<size_t>(item.nIndex)] = std::move(item.view);
                for (const auto& formatter : m_formatters)
                    formatter->Event(item.nIndex, item.event);
                break;
            case Item::Tick:
                for (const auto& formatter : m_formatters) formatter->Tick(item.event.nMicros);
                break;
            case Item::Close:
                for (const auto& formatter : m_formatters) formatter->Close(item.event.nMicros);
                return;
        }
    }
}
