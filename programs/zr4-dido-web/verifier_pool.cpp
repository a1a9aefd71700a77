/*
 * Runs password checks on worker threads while the loop keeps, unlocked, each client address's
 * limits and back-off. Submit finds or adds the address's state and either hands the job to a
 * queue under mutex_ or parks it in that address's waiting list. Work threads take jobs from
 * trusted_queue_ or queue_, call Users::Check with the lock released, push the result to done_ and
 * bump the eventfd. Collect drains the eventfd and done_, counts each result, calls its done, then
 * releases that address's parked jobs. addresses_ has no lock, so Submit, Failed, Wait_For,
 * Collect and Stop must all run on one thread.
 */
#include "verifier_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace zr4::web {

// An IPv6 key keeps the first 8 bytes and zeroes the rest, so 2001:db8:1:2:a:b:c:d and
// 2001:db8:1:2::5 both give "2001:db8:1:2::/64". A null pointer or any other family gives "", one
// key shared by all such connections.
std::string Address_Key(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address == nullptr) {
        return "";
    }
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return text;
    }
    if (address->sa_family == AF_INET6) {
        in6_addr prefix = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        std::memset(&prefix.s6_addr[8], 0, 8);
        inet_ntop(AF_INET6, &prefix, text, sizeof text);
        return std::string(text) + "/64";
    }
    return "";
}

Verifier_Pool::~Verifier_Pool()
{
    // Stop comes first, so no thread can still be writing to wake_fd_ when it is closed.
    Stop();
    if (wake_fd_ >= 0) {
        close(wake_fd_);
    }
}

bool Verifier_Pool::Start(std::string& error)
{
    // Nonblocking, so that Collect's read loop ends on EAGAIN once the counter has been read
    // instead of blocking the loop.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    // VERIFIER_THREADS + 1 threads: with 2, indexes 0 and 1 serve both queues and index 2 is the
    // kept one, which serves trusted_queue_ only.
    for (int i = 0; i <= VERIFIER_THREADS; ++i) {
        threads_.emplace_back(&Verifier_Pool::Work, this, i == VERIFIER_THREADS);
    }
    return true;
}

void Verifier_Pool::Stop()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock, so a thread between its predicate check and its wait cannot miss the
        // notify.
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) {
        // Each thread finishes the check it is running and returns at its next wait; that result
        // lands in done_.
        thread.join();
    }
    threads_.clear();
    // Queued jobs, finished ones not yet collected in done_, and parked ones all get
    // Verdict::stopped; callbacks run only after every thread is joined.
    std::vector<std::unique_ptr<Job>> left;
    for (auto* queue : {&trusted_queue_, &queue_, &done_}) {
        std::move(queue->begin(), queue->end(), std::back_inserter(left));
        queue->clear();
    }
    for (auto& [address, state] : addresses_) {
        std::move(state.waiting.begin(), state.waiting.end(), std::back_inserter(left));
        state.waiting.clear();
        state.with_threads = 0;
    }
    for (const auto& job : left) {
        job->done({Verdict::stopped, 0});
    }
}

int Verifier_Pool::Wait_For(const std::string& address, Millis now) const
{
    const auto found = addresses_.find(address);
    if (found == addresses_.end() || found->second.blocked_until <= now) {
        return 0;
    }
    // Rounds up: 1001 ms left gives (1001 + 999) / 1000 = 2 s, so a blocked address is never told
    // 0. An unknown address gives 0 and is not added.
    return static_cast<int>((found->second.blocked_until - now + 999) / 1000);
}

void Verifier_Pool::Failed(const std::string& address, Millis now)
{
    // Counts as a failed check without taking a thread slot; a new address is added first.
    Count(Find_Or_Add(address, now), false, now);
}

bool Verifier_Pool::Submit(const std::string& address, std::unique_ptr<Credentials> credentials,
                           Done done, Millis now)
{
    Address& state = Find_Or_Add(address, now);
    auto job = std::make_unique<Job>();
    job->address = address;
    job->credentials = std::move(credentials);
    job->done = std::move(done);
    // Two checks run at once, eight more park, and the eleventh is refused; its done goes away
    // with the job, uncalled. Blocking is not checked here: the caller asks Wait_For first.
    if (state.with_threads < MAX_CHECKS_PER_ADDRESS) {
        ++state.with_threads;
        job->trusted = state.trusted;
        Hand_Over(std::move(job));
    } else if (state.waiting.size() < MAX_WAITING_PER_ADDRESS) {
        state.waiting.push_back(std::move(job));
    } else {
        return false;
    }
    return true;
}

void Verifier_Pool::Collect(Millis now)
{
    std::uint64_t count = 0;
    // Reads until the counter is empty; the results are in done_ whatever the count, which only
    // serves to wake poll.
    while (read(wake_fd_, &count, sizeof count) > 0) {
    }
    std::deque<std::unique_ptr<Job>> done;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Swapped out under the lock, so the callbacks run without mutex_ while the threads keep
        // pushing.
        done.swap(done_);
    }
    for (const auto& job : done) {
        // The entry is still there: Find_Or_Add erases only idle addresses, and this one has
        // with_threads above zero.
        Address& state = addresses_[job->address];
        --state.with_threads;
        Count(state, job->good, now);
        job->done({job->good ? Verdict::good : Verdict::bad, 0});
        // The address's next checks: to the threads, or told to wait.
        while (!state.waiting.empty() && state.with_threads < MAX_CHECKS_PER_ADDRESS) {
            std::unique_ptr<Job> next = std::move(state.waiting.front());
            state.waiting.pop_front();
            // A failure just counted may have blocked the address. Blocked jobs take no slot, so
            // the loop answers every parked job with wait.
            if (state.blocked_until > now) {
                next->done({Verdict::wait, Wait_For(next->address, now)});
                continue;
            }
            ++state.with_threads;
            next->trusted = state.trusted;
            Hand_Over(std::move(next));
        }
    }
}

// Finding an existing address leaves last_check as it is. When the map is full, idle entries that
// are unblocked and quiet for FORGET_AFTER_MS go first. If it is still full, the idle entry with
// the oldest last_check goes. If none is idle, the map grows past MAX_ADDRESSES.
Verifier_Pool::Address& Verifier_Pool::Find_Or_Add(const std::string& address, Millis now)
{
    if (const auto found = addresses_.find(address); found != addresses_.end()) {
        return found->second;
    }
    const auto idle = [](const Address& state) {
        return state.with_threads == 0 && state.waiting.empty();
    };
    if (addresses_.size() >= MAX_ADDRESSES) {
        std::erase_if(addresses_, [&](const auto& entry) {
            return idle(entry.second) && now - entry.second.last_check >= FORGET_AFTER_MS &&
                   entry.second.blocked_until <= now;
        });
    }
    if (addresses_.size() >= MAX_ADDRESSES) {
        auto oldest = addresses_.end();
        for (auto it = addresses_.begin(); it != addresses_.end(); ++it) {
            if (idle(it->second) &&
                (oldest == addresses_.end() || it->second.last_check < oldest->second.last_check)) {
                oldest = it;
            }
        }
        if (oldest != addresses_.end()) {
            addresses_.erase(oldest);
        }
    }
    Address& state = addresses_[address];
    state.last_check = now;
    return state;
}

void Verifier_Pool::Count(Address& state, bool good, Millis now)
{
    // Ten minutes since the last counted check clears the run of failures and the back-off before
    // this result is counted.
    if (now - state.last_check >= FORGET_AFTER_MS) {
        state.failures = 0;
        state.wait_ms = FIRST_WAIT_MS;
    }
    state.last_check = now;
    // trusted follows the latest result, so one failure sends the address's later checks back to
    // the shared queue.
    state.trusted = good;
    if (good) {
        state.failures = 0;
        state.wait_ms = FIRST_WAIT_MS;
        state.blocked_until = 0;
        return;
    }
    // The 5th failure in a row blocks for 1 s, then 2, 4, 8, 16 and 32 s; from the 12th on, each
    // blocks for the 60 s cap.
    if (++state.failures >= FREE_FAILURES) {
        state.blocked_until = now + state.wait_ms;
        state.wait_ms = std::min(2 * state.wait_ms, LONGEST_WAIT_MS);
    }
}

void Verifier_Pool::Hand_Over(std::unique_ptr<Job> job)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        (job->trusted ? trusted_queue_ : queue_).push_back(std::move(job));
    }
    work_.notify_all(); // the kept thread does not take every check
}

void Verifier_Pool::Replace_Users(std::shared_ptr<const Users> users)
{
    // Jobs already taken keep their own copy of the pointer, so the old Users lives until their
    // checks end.
    const std::lock_guard<std::mutex> lock(mutex_);
    users_ = std::move(users);
}

void Verifier_Pool::Work(bool kept)
{
    // Each thread owns one work area for its whole life, as Check needs a separate one per
    // concurrent caller.
    Users::Work_Area area;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this, kept] {
            return stopping_ || !trusted_queue_.empty() || (!kept && !queue_.empty());
        });
        // Stopping wins over queued jobs; Stop answers those itself.
        if (stopping_) {
            return;
        }
        // The kept thread checks for known addresses alone; the others for
        // strangers first.
        auto& queue = kept || queue_.empty() ? trusted_queue_ : queue_;
        std::unique_ptr<Job> job = std::move(queue.front());
        queue.pop_front();
        // Copied under the lock, so Replace_Users can swap users_ while Check runs on this copy.
        const std::shared_ptr<const Users> users = users_;
        lock.unlock();
        job->good = users->Check(job->credentials->user, job->credentials->password, area);
        // Dropped here on the thread, so the password is wiped as soon as it has been checked
        // rather than at Collect.
        job->credentials.reset();
        lock.lock();
        done_.push_back(std::move(job));
        const std::uint64_t one = 1;
        if (write(wake_fd_, &one, sizeof one) < 0) {
            // Only a full counter fails, and then the loop has been woken.
        }
    }
}

} // namespace zr4::web
