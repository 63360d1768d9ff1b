// The event loop: moves characters between the line and the link, on one
// thread, sleeping until the next character is due or something arrives.
#pragma once

#include <signal.h>

#include <csignal>
#include <functional>
#include <string>

#include "line.h"
#include "link.h"

namespace station {

struct ServeResult {
    int status = 0;              // 0, or 1 when the line failed
    std::string error;           // what failed
    unsigned long clients = 0;   // TCP clients served
};

// Serves until stop is set; note hears of clients that come and go.  When
// wake is set, it is cleared and the silent stations answer from then on.
// The loop waits with wait_mask in force, so the caller keeps the signals
// that set stop and wake blocked outside the wait and none is lost.
ServeResult serve(Line& line, Link& link, const volatile std::sig_atomic_t& stop, volatile std::sig_atomic_t& wake,
                  const sigset_t& wait_mask, const std::function<void(const std::string&)>& note);

}  // namespace station
