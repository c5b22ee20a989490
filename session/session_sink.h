#pragma once
// ISessionSink: what a front end gives the port sessions it runs (CPortSession). A session
// reports every event of its port here, reads the front end's clock for their times, and tells
// when its line opens, is released and ends, so that the front end's own last word on the lines
// (a second Ctrl-C, a closing console) finds each one as it is.
//
// Thread contract: Report, Micros, LineEnded and TerminateSent come from the engine's worker,
// the link's tap and the front end's thread alike; none may wait for output or for another
// thread. LineOpened, LineReleased and LineLock come from the front end's thread, which drives
// the session.

#include <cstdint>
#include <mutex>

#include "transfer_event.h"

class ISessionSink {
public:
    virtual ~ISessionSink() = default;

    // One event of port nIndex; an nMicros of 0 means now.
    virtual void Report(int nIndex, TransferEvent event) = 0;
    // Microseconds on the front end's clock: the events' time stamps.
    virtual std::int64_t Micros() const = 0;
    // Line nIndex is open on handle (CComPort::NativeHandle) from now on.
    virtual void LineOpened(int nIndex, std::intptr_t handle) = 0;
    // Line nIndex carries no transfer any more (it ended, or its port is about to close).
    virtual void LineReleased(int nIndex) = 0;
    // A transfer on line nIndex ended, or the line hung up: the front end is to look now.
    virtual void LineEnded(int nIndex) = 0;
    // The terminate byte went out on line nIndex.
    virtual void TerminateSent(int nIndex) = 0;
    // Held by the session around whatever opens, starts or cancels line nIndex, and by the
    // front end around its own last word on that line, so that neither meets a handle in change
    // nor a second terminate byte beside the first.
    virtual std::timed_mutex& LineLock(int nIndex) = 0;
};
