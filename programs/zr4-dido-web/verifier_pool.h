// zr4-dido-web's password checks, off the program's one loop: a few threads
// run crypt(3) while the loop goes on; an eventfd the loop polls says when
// checks are done, and Collect hands their results back on the loop.
//
// What one client address (IPv4, or an IPv6 /64) can cause is bounded:
// MAX_CHECKS_PER_ADDRESS of its checks are with the threads at once and
// MAX_WAITING_PER_ADDRESS more wait their turn; after FREE_FAILURES failed
// checks in a row it is refused without a check for FIRST_WAIT_MS, and each
// failure after that waits twice as long, up to LONGEST_WAIT_MS. A success
// starts the count again, and so does FORGET_AFTER_MS without a check.
// VERIFIER_THREADS threads check for everybody, strangers first; one more
// is kept for addresses whose last check succeeded, so that a flood of
// strangers does not hold up those who have logged in.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"
#include "users.h"

namespace zr4::web {

using protocol::Millis;

constexpr int VERIFIER_THREADS = 2; // and the one kept for known addresses
constexpr int MAX_CHECKS_PER_ADDRESS = 2;
constexpr std::size_t MAX_WAITING_PER_ADDRESS = 8;
constexpr int FREE_FAILURES = 5;
constexpr Millis FIRST_WAIT_MS = 1000;
constexpr Millis LONGEST_WAIT_MS = 60000;
constexpr Millis FORGET_AFTER_MS = Millis{10} * 60000;
// Addresses remembered at once; beyond, the one quiet for longest goes.
constexpr std::size_t MAX_ADDRESSES = 4096;

// The address a connection's limits are kept under: IPv4 as it is, IPv6 by
// its /64 (one site's share).
std::string Address_Key(const sockaddr* address);

class Verifier_Pool {
public:
    enum class Verdict {
        good,
        bad,
        wait,    // the address has to wait (retry_after_s) before a check
        stopped, // the pool stopped before the check was done
    };
    struct Outcome {
        Verdict verdict;
        int retry_after_s;
    };
    using Done = std::function<void(const Outcome&)>;

    explicit Verifier_Pool(std::shared_ptr<const Users> users) : users_(std::move(users)) {}
    ~Verifier_Pool();
    Verifier_Pool(const Verifier_Pool&) = delete;
    Verifier_Pool& operator=(const Verifier_Pool&) = delete;

    // Starts the threads; false and `error` when it cannot.
    bool Start(std::string& error);
    // Ends the threads (after the checks they are running) and calls every
    // check's `done` not yet called with Verdict::stopped.
    void Stop();

    // For the loop's poll(2): readable when checks are done.
    int Fd() const { return wake_fd_; }

    // The seconds `address` has to wait before its next check (0: none).
    int Wait_For(const std::string& address, Millis now) const;
    // Credentials from `address` that could not be checked: a failure.
    void Failed(const std::string& address, Millis now);
    // Checks the credentials on a thread, or queues them behind the
    // address's others; `done` is called from Collect. False (and `done`
    // never called) when the address has too many checks under way.
    bool Submit(const std::string& address, std::unique_ptr<Credentials> credentials, Done done,
                Millis now);
    // Checks handed over from now on are against `users` (a reload); those
    // under way finish against the users they started with.
    void Replace_Users(std::shared_ptr<const Users> users);
    // Calls `done` for every check finished. On the loop, when Fd() is
    // readable (at any other time too).
    void Collect(Millis now);

private:
    struct Job {
        std::string address;
        std::unique_ptr<Credentials> credentials;
        Done done;
        bool trusted = false; // from an address whose last check succeeded
        bool good = false;
    };
    struct Address {
        int failures = 0; // in a row
        Millis wait_ms = FIRST_WAIT_MS;
        Millis blocked_until = 0;
        Millis last_check = 0;
        bool trusted = false;
        int with_threads = 0;
        std::deque<std::unique_ptr<Job>> waiting;
    };

    Address& Find_Or_Add(const std::string& address, Millis now);
    void Count(Address& state, bool good, Millis now);
    void Hand_Over(std::unique_ptr<Job> job);
    void Work(bool kept);

    int wake_fd_ = -1;
    std::vector<std::thread> threads_;
    std::map<std::string, Address> addresses_; // the loop's alone

    // Shared with the threads, under mutex_.
    std::mutex mutex_;
    std::shared_ptr<const Users> users_;
    std::condition_variable work_;
    std::deque<std::unique_ptr<Job>> trusted_queue_;
    std::deque<std::unique_ptr<Job>> queue_;
    std::deque<std::unique_ptr<Job>> done_;
    bool stopping_ = false;
};

} // namespace zr4::web
