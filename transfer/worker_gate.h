#pragma once
// CWorkerGate: where the engine's worker parks between transfers and rests while the
// user-interface thread acts on a running transfer. One state under one lock, so a release, a
// rest and a park can never leave the worker running with nothing to do.
//
// Thread contract: Release, Rest, Resume, Park and Quit come from the user-interface thread;
// Pass and ParkSelf from the worker. Rest may block until the worker has completed its step.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class CWorkerGate {
public:
    enum class State {
        Parked,         // waits for a release; no transfer runs
        Released,       // a release the worker has not taken yet
        Running,        // the worker runs steps
        RestRequested,  // the worker completes its step, then rests
        AtRest,         // the worker waits, mid-transfer, until Resume or Park
        Quit,           // the worker ends
    };

    // A transfer was started: the worker may run. A release that comes while the worker is
    // still on its way to park is kept.
    void Release();
    // Asks a running worker to stop after its step. true once it runs no step (at rest, parked
    // or not yet released); false when the wait ran out first (call again).
    bool Rest(std::chrono::milliseconds wait);
    // Lets a worker at rest go on with the transfer.
    void Resume();
    // The transfer ended on the user-interface thread: the worker stays still until the next
    // Release. Any release not yet taken is void: it belonged to the transfer just ended.
    void Park();
    // The worker ends at its next Pass.
    void Quit();

    // The worker, before each step: false when it must end. Waits while parked or at rest.
    bool Pass();
    // The worker ended the transfer itself: park unless a new release already came.
    void ParkSelf();

    State Current() const;

private:
    void Set(State state);  // under m_mutex

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    State m_state = State::Parked;
    // m_state as last set, for the worker's look before each step: a running worker takes no
    // lock between a code read and its answer.
    std::atomic<State> m_seen{State::Parked};
};
