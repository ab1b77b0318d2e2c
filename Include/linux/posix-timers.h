// Interval and POSIX timers, and the clocks of the clock calls. Every value is counted in
// jiffies with HZ 310; expiries run in the timer softirq and signal through preallocated
// queue entries.
#pragma once
#include "linux/types.h"

namespace tavro {

struct siginfo;
struct signal_struct;

// The signal of an interval timer was taken: re-arm it (called by dequeue_signal).
void do_schedule_next_timer(siginfo* info);
// Deletes every timer of a thread group whose signal state goes.
void exit_itimers(signal_struct* sig);

}  // namespace tavro
