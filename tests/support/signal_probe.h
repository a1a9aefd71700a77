// Signals raised at a chosen port access of the platform double, and a
// record of where they were delivered: to show that no signal can cut a
// configuration session short.
#pragma once

#include <csignal>
#include <cstddef>
#include <sys/types.h>

// What the process looked like when a recorded signal was delivered.
struct Signal_Delivery {
    int deliveries = 0;       // how often the handler ran
    std::size_t accesses = 0; // port accesses made by then
    std::size_t permission_calls = 0;
    bool config_mode = false; // a controller was in configuration mode
    off_t stdout_bytes = -1;  // bytes that had reached descriptor 1
};

// Installs a handler for `sig` that fills a Signal_Delivery; the old action
// comes back at the end of its scope. One at a time.
class Signal_Recorder {
public:
    explicit Signal_Recorder(int sig);
    ~Signal_Recorder();
    Signal_Recorder(const Signal_Recorder&) = delete;
    Signal_Recorder& operator=(const Signal_Recorder&) = delete;

    const Signal_Delivery& Delivery() const;

private:
    int sig_;
    struct sigaction old_ {};
};

// From inside access number `at` (counted from 1 since the last
// fake_hw::Reset), notes whether `sig` is blocked there and raises it.
// The hook stays until the next Reset.
void Raise_At_Access(int sig, std::size_t at);

// Whether `sig` was blocked at the access Raise_At_Access() chose; false
// while it has not been reached.
bool Blocked_When_Raised();

// True when `sig` is blocked in the calling thread.
bool Is_Blocked(int sig);
