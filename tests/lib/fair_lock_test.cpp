// Taking turns for the lock file: first come, first served among processes
// however busy one of them is, nothing left held by a process killed at any
// step, flock(1) still serialising with us, the non-blocking turn of
// zr4dido_lock_begin() and its wait in a thread, and a forked child's close. Real processes on a
// lock file in a private folder; the ports are the platform double's.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "handle.h"
#include "lock_file.h"
#include "test_files.h"
#include "zr4dido.h"

namespace {

using namespace std::chrono_literals;

// True when another open file description cannot take the flock now.
bool Flock_Held(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

// True when another open file description holds a byte lock at or after
// `from` (0: the join byte and every place in line).
bool Bytes_Held(const std::string& path, off_t from)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = from;
    range.l_len = 0;
    EXPECT_EQ(fcntl(fd, F_OFD_GETLK, &range), 0);
    close(fd);
    return range.l_type != F_UNLCK;
}

// Polls `condition` for up to two seconds.
bool Eventually(const std::function<bool()>& condition)
{
    for (int i = 0; i < 400; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// A forked process running `body`; its exit status is what `body` returns.
pid_t Fork(const std::function<int()>& body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    return pid;
}

int Exit_Status(pid_t pid)
{
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Put(int fd, char c)
{
    EXPECT_EQ(write(fd, &c, 1), 1);
}

// Takes the turn on `h` by polling, as an event loop would; false when it
// did not come within two seconds.
bool Poll_Turn(zr4dido* h)
{
    int result = zr4dido_lock_begin(h);
    for (int i = 0; i < 2000 && result == -EAGAIN; ++i) {
        std::this_thread::sleep_for(1ms);
        result = zr4dido_lock_poll(h);
    }
    return result == 0;
}

class FairLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_hw::Reset();
        ASSERT_EQ(pipe2(order, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    }
    void TearDown() override
    {
        for (const int fd : {order[0], order[1], go[0], go[1]}) {
            close(fd);
        }
    }

    // In a child: waits for the parent's go (false when it never came).
    bool Await_Go() const
    {
        char c = 0;
        return read(go[0], &c, 1) == 1;
    }
    void Go(std::size_t children) const
    {
        for (std::size_t k = 0; k < children; ++k) {
            Put(go[1], 'g');
        }
    }

    zr4dido* Open(unsigned flags = 0)
    {
        const zr4dido_options options{path.c_str(), flags};
        return zr4dido_open_with(&options);
    }

    // What the processes wrote into the order pipe, once `count` bytes are in.
    std::string Order(std::size_t count)
    {
        std::string got;
        while (got.size() < count) {
            pollfd ready{order[0], POLLIN, 0};
            if (poll(&ready, 1, 5000) != 1) {
                break;
            }
            char c = 0;
            if (read(order[0], &c, 1) != 1) {
                break;
            }
            got += c;
        }
        return got;
    }

    Temp_Folder folder;
    std::string path = folder.Path() + "/ZR4_DIDO.lock";
    int order[2]{};
    int go[2]{}; // the parent's go to its children, one byte each
};

// The holder lets go and at once calls again, as a tight loop does. A
// process already waiting must get its turn first: with flock alone the
// releasing process takes the lock straight back.
TEST_F(FairLock, ABusyUserCannotOvertakeAWaiter)
{
    zr4dido* busy = Open();
    ASSERT_NE(busy, nullptr);
    const pid_t waiter = Fork([&] {
        zr4dido* h = Open();
        Put(order[1], 'o');
        if (h == nullptr || !Await_Go() || !Poll_Turn(h)) {
            return 1;
        }
        Put(order[1], 'W');
        std::this_thread::sleep_for(50ms); // long enough for the busy one to try
        zr4dido_lock_end(h);
        zr4dido_close(h);
        return 0;
    });
    ASSERT_EQ(Order(1), "o");
    ASSERT_EQ(zr4dido_lock_begin(busy), 0);
    Go(1);
    ASSERT_TRUE(Eventually([&] { return Bytes_Held(path, 2); })) << "the waiter never queued";

    EXPECT_EQ(zr4dido_lock_end(busy), 0);
    zr4dido_snapshot snapshot{};
    for (int call = 0; call < 20; ++call) {
        EXPECT_EQ(zr4dido_read_snapshot(busy, &snapshot), 0);
        if (call == 0) {
            Put(order[1], 'B');
        }
    }
    EXPECT_EQ(Order(2), "WB");
    EXPECT_EQ(Exit_Status(waiter), 0);
    zr4dido_close(busy);
    EXPECT_FALSE(Flock_Held(path));
    EXPECT_FALSE(Bytes_Held(path, 0));
}

// Waiters that join one after another get the lock in that order, each
// after exactly the turns ahead of it.
TEST_F(FairLock, WaitersGetTheLockInTheOrderTheyCame)
{
    zr4dido* first = Open();
    ASSERT_NE(first, nullptr);
    const std::string names = "abcd";
    std::vector<pid_t> waiters;
    for (std::size_t k = 0; k < names.size(); ++k) {
        waiters.push_back(Fork([&, k] {
            zr4dido* h = Open();
            Put(order[1], 'o');
            // Joins once the one before it is in line (place k + 1).
            const auto ahead = static_cast<off_t>(k) + 1;
            zr4dido_snapshot snapshot{};
            if (h == nullptr || !Await_Go() ||
                !Eventually([&] { return Bytes_Held(path, ahead); }) ||
                zr4dido_lock_begin(h) != -EAGAIN || zr4dido_read_snapshot(h, &snapshot) != 0) {
                return 1;
            }
            Put(order[1], names[k]); // still holding the lock
            zr4dido_lock_end(h);
            zr4dido_close(h);
            return 0;
        }));
    }
    // Every child's open (a turn of its own) is over before the first turn.
    ASSERT_EQ(Order(names.size()), std::string(names.size(), 'o'));
    ASSERT_EQ(zr4dido_lock_begin(first), 0);
    Go(names.size());
    ASSERT_TRUE(Eventually([&] { return Bytes_Held(path, static_cast<off_t>(names.size()) + 1); }));
    EXPECT_EQ(zr4dido_lock_end(first), 0);
    EXPECT_EQ(Order(names.size()), names);
    for (const pid_t pid : waiters) {
        EXPECT_EQ(Exit_Status(pid), 0);
    }
    zr4dido_close(first);
    EXPECT_FALSE(Bytes_Held(path, 0));
}

// A process killed at any step of taking or holding its turn leaves
// nothing that keeps the next one waiting.
struct Kill_Case {
    const char* name;
    // Whether a live handle holds the lock while the victim is killed (it
    // lets go afterwards).
    bool live_holder;
    Turn_Stage killed_at;
};

class KilledAtEachStep : public FairLock, public ::testing::WithParamInterface<Kill_Case> {};

TEST_P(KilledAtEachStep, LeavesNothingStuck)
{
    const Kill_Case& c = GetParam();
    zr4dido* holder = nullptr;
    int script_fd = -1;
    if (c.live_holder) {
        holder = Open();
        ASSERT_NE(holder, nullptr);
        ASSERT_EQ(zr4dido_lock_begin(holder), 0);
    }
    if (c.killed_at == Turn_Stage::locking) {
        // A flock(1)-style holder without a place in line: the victim is
        // first in line and waits for the flock itself.
        script_fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(flock(script_fd, LOCK_EX), 0);
    }
    const pid_t victim = Fork([&] {
        const int fd = Open_Lock_File(path.c_str());
        Lock_Turn turn;
        if (c.killed_at == Turn_Stage::joining) {
            struct flock join {};
            join.l_type = F_WRLCK;
            join.l_whence = SEEK_SET;
            join.l_len = 1;
            if (fcntl(fd, F_OFD_SETLK, &join) != 0) {
                return 1;
            }
        } else {
            const int result = Turn_Advance(fd, turn, false, Lock_File);
            if (turn.stage != c.killed_at || (result == 0) != (c.killed_at == Turn_Stage::held)) {
                return 1;
            }
        }
        Put(order[1], 'r');
        pause();
        return 0;
    });
    ASSERT_EQ(Order(1), "r");
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    EXPECT_EQ(Exit_Status(victim), 128 + SIGKILL);
    if (holder != nullptr) {
        EXPECT_EQ(zr4dido_lock_end(holder), 0);
    }
    if (script_fd >= 0) {
        close(script_fd);
    }

    zr4dido* next = Open();
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(Poll_Turn(next)) << "the next user is stuck behind the killed one";
    EXPECT_EQ(zr4dido_lock_end(next), 0);
    zr4dido_close(next);
    zr4dido_close(holder);
    EXPECT_FALSE(Flock_Held(path));
    EXPECT_FALSE(Bytes_Held(path, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, KilledAtEachStep,
    ::testing::Values(Kill_Case{"WhileJoining", false, Turn_Stage::joining},
                      Kill_Case{"InLineBehindALiveHolder", true, Turn_Stage::queued},
                      Kill_Case{"WaitingForAScriptsFlock", false, Turn_Stage::locking},
                      Kill_Case{"HoldingTheLock", false, Turn_Stage::held}),
    [](const auto& p) { return std::string(p.param.name); });

// The kernel keeps a byte lock while any descriptor of its open file
// description is open, and drops it with the last one: what a process's
// death (or a child's close of an inherited copy) relies on.
TEST_F(FairLock, ByteLocksGoWithTheLastDescriptor)
{
    const int fd = Open_Lock_File(path.c_str());
    ASSERT_GE(fd, 0);
    Lock_Turn turn;
    ASSERT_EQ(Turn_Advance(fd, turn, true, Lock_File), 0);
    const int copy = dup(fd);
    close(fd);
    EXPECT_TRUE(Bytes_Held(path, 1));
    EXPECT_TRUE(Flock_Held(path));
    close(copy);
    EXPECT_FALSE(Bytes_Held(path, 0));
    EXPECT_FALSE(Flock_Held(path));
}

// Scripts that take the file with flock(1) keep serialising with the
// library, both ways.
TEST_F(FairLock, FlockFromAShellStillSerialises)
{
    zr4dido* h = Open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zr4dido_lock_begin(h), 0);
    const std::string try_lock = "flock -n -E 7 '" + path + "' true";
    EXPECT_EQ(WEXITSTATUS(system(try_lock.c_str())), 7) << "flock(1) got in beside the library";
    EXPECT_EQ(zr4dido_lock_end(h), 0);
    EXPECT_EQ(WEXITSTATUS(system(try_lock.c_str())), 0);

    // A script holds it for a while: the library's turn waits for it.
    const std::string hold = "exec flock '" + path + "' sh -c 'echo held; exec sleep 1'";
    FILE* script = popen(hold.c_str(), "r");
    ASSERT_NE(script, nullptr);
    char line[16] = {};
    ASSERT_NE(fgets(line, sizeof line, script), nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zr4dido_lock_begin(h), -EAGAIN);
    EXPECT_EQ(zr4dido_lock_poll(h), -EAGAIN);
    EXPECT_TRUE(Poll_Turn(h));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(pclose(script), 0);
    EXPECT_EQ(zr4dido_lock_end(h), 0);
    zr4dido_close(h);
}

// The non-blocking turn: calls made while it is held do not take the lock
// again, and the lock goes with zr4dido_lock_end().
TEST_F(FairLock, CallsInsideATurnUseItsLock)
{
    zr4dido* h = Open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zr4dido_lock_poll(h), -EINVAL) << "no turn begun";
    EXPECT_EQ(zr4dido_lock_end(h), -EINVAL);
    ASSERT_EQ(zr4dido_lock_begin(h), 0);
    const std::size_t events = fake_hw::Lock_Events().size();
    zr4dido_snapshot snapshot{};
    EXPECT_EQ(zr4dido_read_snapshot(h, &snapshot), 0);
    EXPECT_EQ(zr4dido_set_output(h, 2, 1), 0);
    EXPECT_EQ(zr4dido_lock_poll(h), 0);
    EXPECT_EQ(fake_hw::Lock_Events().size(), events) << "a call took or let go the lock";
    EXPECT_TRUE(Flock_Held(path));
    EXPECT_EQ(zr4dido_lock_end(h), 0);
    EXPECT_FALSE(Flock_Held(path));
    EXPECT_FALSE(Bytes_Held(path, 0));
    zr4dido_close(h);

    zr4dido* held = Open(ZR4DIDO_HOLD_LOCK);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(zr4dido_lock_begin(held), 0);
    EXPECT_EQ(zr4dido_lock_end(held), 0);
    EXPECT_TRUE(Flock_Held(path)) << "the end of a turn let a held handle's lock go";
    zr4dido_close(held);
    EXPECT_FALSE(Flock_Held(path));
    EXPECT_EQ(zr4dido_lock_begin(nullptr), -EINVAL);
    EXPECT_EQ(zr4dido_lock_poll(nullptr), -EINVAL);
    EXPECT_EQ(zr4dido_lock_end(nullptr), -EINVAL);
}

// zr4dido_lock_wait() in a thread of its own, as an event loop uses it:
// it returns only once the turn has come, in the order of the line, and
// tells the loop through a pipe.
TEST_F(FairLock, ATurnWaitedForInAThreadComesInItsPlace)
{
    zr4dido* holder = Open();
    zr4dido* waiter = Open();
    zr4dido* later = Open();
    ASSERT_TRUE(holder != nullptr && waiter != nullptr && later != nullptr);
    EXPECT_EQ(zr4dido_lock_wait(waiter), -EINVAL) << "no turn begun";
    EXPECT_EQ(zr4dido_lock_wait(nullptr), -EINVAL);
    ASSERT_EQ(zr4dido_lock_begin(holder), 0);
    ASSERT_EQ(zr4dido_lock_begin(waiter), -EAGAIN);
    ASSERT_EQ(zr4dido_lock_begin(later), -EAGAIN);
    int wake[2] = {-1, -1};
    ASSERT_EQ(pipe2(wake, O_CLOEXEC), 0);
    int result = 1;
    std::thread thread([&] {
        result = zr4dido_lock_wait(waiter);
        Put(wake[1], 'x');
    });
    pollfd woken{.fd = wake[0], .events = POLLIN, .revents = 0};
    EXPECT_EQ(poll(&woken, 1, 300), 0) << "the wait returned while another handle held the lock";
    EXPECT_EQ(zr4dido_lock_end(holder), 0);
    EXPECT_EQ(poll(&woken, 1, 10000), 1) << "the wait did not return once the lock was free";
    thread.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(Flock_Held(path));
    EXPECT_EQ(zr4dido_lock_poll(later), -EAGAIN) << "the one behind got in first";
    EXPECT_EQ(zr4dido_lock_end(waiter), 0);
    EXPECT_TRUE(Eventually([&] { return zr4dido_lock_poll(later) == 0; }));
    EXPECT_EQ(zr4dido_lock_end(later), 0);
    for (zr4dido* h : {holder, waiter, later}) {
        zr4dido_close(h);
    }
    close(wake[0]);
    close(wake[1]);
    EXPECT_FALSE(Bytes_Held(path, 0));
}

// A turn given up before it came leaves the line: the one behind it does
// not wait for it.
TEST_F(FairLock, EndingATurnThatHasNotComeLeavesTheLine)
{
    zr4dido* holder = Open();
    zr4dido* quitter = Open();
    zr4dido* last = Open();
    ASSERT_TRUE(holder != nullptr && quitter != nullptr && last != nullptr);
    ASSERT_EQ(zr4dido_lock_begin(holder), 0);
    EXPECT_EQ(zr4dido_lock_begin(quitter), -EAGAIN);
    EXPECT_EQ(zr4dido_lock_begin(last), -EAGAIN);
    EXPECT_EQ(zr4dido_lock_end(quitter), 0);
    EXPECT_EQ(zr4dido_lock_end(holder), 0);
    EXPECT_EQ(zr4dido_lock_poll(last), 0);
    EXPECT_EQ(zr4dido_lock_end(last), 0);
    for (zr4dido* h : {holder, quitter, last}) {
        zr4dido_close(h);
    }
    EXPECT_FALSE(Bytes_Held(path, 0));
}

// A child of fork() that closes its copy of the parent's handle must leave
// the parent's lock and place alone.
TEST_F(FairLock, AForkedChildsCloseKeepsTheParentsLock)
{
    zr4dido* h = Open(ZR4DIDO_HOLD_LOCK);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(Flock_Held(path));
    const pid_t child = Fork([&] {
        zr4dido_close(h);
        return 0;
    });
    EXPECT_EQ(Exit_Status(child), 0);
    EXPECT_TRUE(Flock_Held(path)) << "the child's close released the parent's lock";
    EXPECT_TRUE(Bytes_Held(path, 1));
    zr4dido_close(h);
    EXPECT_FALSE(Flock_Held(path));
    EXPECT_FALSE(Bytes_Held(path, 0));
}

// A lock file removed (an administrator clearing a "stale lock") or
// replaced while a handle is open: a script then takes the file now at the
// path, as flock(1) does. The handle's next use of the lock must wait for
// that script, whether it takes the lock per call, holds it for its whole
// life or takes its turn without waiting.
enum class Lock_Use : unsigned char { per_call, held_by_the_handle, caller_turn };

struct Replaced_Case {
    const char* name;
    Lock_Use use;
    bool renamed_over; // another file renamed onto the path, else removed
};

class AReplacedLockFile : public FairLock, public ::testing::WithParamInterface<Replaced_Case> {};

TEST_P(AReplacedLockFile, IsLeftForTheOneAtThePath)
{
    const Replaced_Case& c = GetParam();
    zr4dido* h = Open(c.use == Lock_Use::held_by_the_handle ? ZR4DIDO_HOLD_LOCK : 0U);
    ASSERT_NE(h, nullptr);
    zr4dido_snapshot snapshot{};
    ASSERT_EQ(zr4dido_read_snapshot(h, &snapshot), 0); // the old file, in use
    if (c.renamed_over) {
        const std::string other = folder.Path() + "/new.lock";
        close(open(other.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    } else {
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
    // The script: says when it holds the file at the path and, before it
    // lets go, that it is about to.
    const pid_t script = Fork([&] {
        const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) {
            return 1;
        }
        Put(order[1], 'h');
        std::this_thread::sleep_for(300ms);
        Put(order[1], 'r');
        return 0; // the lock goes with the process
    });
    ASSERT_EQ(Order(1), "h");

    if (c.use == Lock_Use::caller_turn) {
        EXPECT_EQ(zr4dido_lock_begin(h), -EAGAIN) << "the turn came on the removed file";
        EXPECT_TRUE(Poll_Turn(h));
        Put(order[1], 'c');
        EXPECT_TRUE(Flock_Held(path)) << "the turn holds no lock on the file at the path";
        EXPECT_EQ(zr4dido_lock_end(h), 0);
    } else {
        EXPECT_EQ(zr4dido_set_output(h, 2, 1), 0);
        Put(order[1], 'c');
        EXPECT_EQ(Flock_Held(path), c.use == Lock_Use::held_by_the_handle);
    }
    EXPECT_EQ(Order(2), "rc") << "the call did not wait for the script";
    EXPECT_EQ(Exit_Status(script), 0);
    EXPECT_EQ(zr4dido_lock_state(h), 0);
    zr4dido_close(h);
    EXPECT_FALSE(Flock_Held(path));
    EXPECT_FALSE(Bytes_Held(path, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Uses, AReplacedLockFile,
    ::testing::Values(Replaced_Case{"RemovedPerCall", Lock_Use::per_call, false},
                      Replaced_Case{"RenamedOverPerCall", Lock_Use::per_call, true},
                      Replaced_Case{"RemovedHeldByTheHandle", Lock_Use::held_by_the_handle, false},
                      Replaced_Case{"RemovedCallerTurn", Lock_Use::caller_turn, false},
                      Replaced_Case{"RenamedOverCallerTurn", Lock_Use::caller_turn, true}),
    [](const auto& p) { return std::string(p.param.name); });

// Where the lock file can only be read, the turn is the flock alone and
// still keeps two users apart.
TEST_F(FairLock, AReadOnlyLockFileFallsBackToTheFlock)
{
    close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    const int read_only = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    Lock_Turn first;
    ASSERT_EQ(Turn_Advance(read_only, first, true, Lock_File), 0);
    EXPECT_EQ(first.slot, 0);
    const int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Lock_Turn second;
    EXPECT_EQ(Turn_Advance(other, second, false, Lock_File), -EAGAIN);
    Lock_File(read_only, LOCK_UN);
    Turn_Leave(read_only, first);
    EXPECT_EQ(Turn_Advance(other, second, false, Lock_File), 0);
    close(other);
    close(read_only);
}

} // namespace
