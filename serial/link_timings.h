#pragma once
// The link's own times, the same on every platform: how long a reply may take, when a write
// has failed, how long the last bytes get before a closing purge.

#include <chrono>

// The receiver's reply to a code is allowed this long: ReadChar's immediate try, then 50 polls
// after waits of 1 ms (one wait for the whole window where the port itself can be waited on).
constexpr int READ_POLLS = 50;
constexpr std::chrono::milliseconds READ_POLL_WAIT{1};
constexpr std::chrono::milliseconds READ_WINDOW = READ_POLLS * READ_POLL_WAIT;

// A write that makes no progress at all for this long has failed: without flow control a real
// line always drains, so only a far end that stopped reading (a pty, a wedged adapter) gets
// here, and the worker must not be held forever by it.
constexpr std::chrono::milliseconds WRITE_STALL{1000};

// After the line reports its output sent, the last bytes may still sit in a pty's flip buffer
// or a USB adapter's FIFO, where a closing purge would drop them. Measured on a pty: about 3 in
// 1000 single bytes lost when the purge follows the write directly, none in 24000 with a pause
// of 100 us or more, under load too.
constexpr std::chrono::milliseconds DRAIN_SETTLE{5};

// A port whose device has gone for this long (an unplugged adapter) ends the transfer: a node
// back within it (a loose plug, udev renaming) lets the transfer go on.
constexpr std::chrono::milliseconds PORT_GONE_GRACE{5000};
// How often the device is looked for: often once the line hung up, rarely while it works.
constexpr std::chrono::milliseconds GONE_LOOK_HUNG{100};
constexpr std::chrono::milliseconds GONE_LOOK_IDLE{1000};
