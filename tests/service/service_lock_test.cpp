// zr4-didod and the board lock's path, each daemon in a /run of its own: a
// lock file removed and then taken by a script while the daemon runs, and
// a lock path that is not a regular file.
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "service_harness.h"

namespace {

using namespace service_test;

const char* const PIN_01 = "[pin 01]\ndirection = out\ninitial = 0\n";

class Lock_Path_Test : public Service_Test {
protected:
    void SetUp() override
    {
        Service_Test::SetUp();
        if (!Private_Lock()) {
            GTEST_SKIP() << "no mount namespace here for a /run of the daemon's own";
        }
        lock_ = lock_path_; // the daemon's /run/ZR4_DIDO.lock
    }

    // How many times the log holds `text`.
    std::size_t Logged(const std::string& text) const
    {
        const std::string log = Log();
        std::size_t count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos;
             at = log.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    // Waits (bounded) until the daemon has polled `more` times from now.
    void Await_Polls(long long more)
    {
        const long long first = Json::parse(Ctl({"status", "--json"}).out)["polls"];
        long long now = first;
        for (int i = 0; i < 500 && now < first + more; ++i) {
            usleep(10000);
            now = Json::parse(Ctl({"status", "--json"}).out)["polls"];
        }
        EXPECT_GE(now, first + more) << "the daemon stopped polling";
    }

    std::string lock_;
};

// An administrator removes the lock file ("a stale lock") and a script
// then takes the one at the path with flock(1): the daemon's write waits
// for the script, as it would have without the removal.
TEST_F(Lock_Path_Test, AWriteWaitsForAScriptHoldingANewLockFile)
{
    Configure(PIN_01);
    Start();
    ASSERT_EQ(Ctl({"get", "01"}).out, "01 - out 0\n");
    ASSERT_EQ(access(lock_.c_str(), F_OK), 0) << "the daemon did not lock in its own /run";
    ASSERT_EQ(unlink(lock_.c_str()), 0);
    const std::string released = folder_ + "/released";
    Process holder = Hold_Lock(3, released);

    const Millis start = Now_Ms();
    const Outcome set = Ctl({"set", "01=1"});
    const Millis waited = Now_Ms() - start;
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(access(released.c_str(), F_OK), 0)
        << "the write went through after " << waited << " ms, while the script held the lock";
    EXPECT_EQ(Ctl({"get", "01"}).out, "01 - out 1\n");
    EXPECT_EQ(holder.Wait(10000).status, 0);
    std::printf("the set waited %lld ms for the script on the new lock file\n", waited);
    RecordProperty("set_waited_ms", std::to_string(waited));
    EXPECT_EQ(Stop().status, 0);
}

struct Not_A_File_Case {
    const char* name;
    int (*make)(const char* path);
    int (*remove)(const char* path);
};

int Make_Folder(const char* path)
{
    return mkdir(path, 0700);
}

int Make_Fifo(const char* path)
{
    return mkfifo(path, 0600);
}

class Not_A_File_Test : public Lock_Path_Test,
                        public ::testing::WithParamInterface<Not_A_File_Case> {};

// The daemon serves unserialised, as documented, and says so once at start;
// when a lock file can be had again, it takes it and says that once too.
TEST_P(Not_A_File_Test, IsLoggedAtStartAndWhenItChanges)
{
    ASSERT_EQ(GetParam().make(lock_.c_str()), 0);
    Configure(PIN_01);
    Start();
    const std::string without =
        "board lock /run/ZR4_DIDO.lock: not a regular file; going on without the lock";
    const std::string again = "board lock /run/ZR4_DIDO.lock: in use again";
    EXPECT_TRUE(Await_Log(without)) << Log();
    EXPECT_EQ(Ctl({"set", "01=1"}).status, 0);
    EXPECT_EQ(Ctl({"get", "01"}).out, "01 - out 1\n");
    Await_Polls(20);
    EXPECT_EQ(Logged(without), 1U) << Log();
    EXPECT_EQ(Logged(again), 0U) << Log();

    ASSERT_EQ(GetParam().remove(lock_.c_str()), 0);
    EXPECT_TRUE(Await_Log(again)) << Log();
    struct stat made {};
    EXPECT_EQ(lstat(lock_.c_str(), &made), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode)) << "the daemon made no lock file";
    Await_Polls(20);
    EXPECT_EQ(Stop().status, 0);
    EXPECT_EQ(Logged(without), 1U) << Log();
    EXPECT_EQ(Logged(again), 1U) << Log();
}

INSTANTIATE_TEST_SUITE_P(Kinds, Not_A_File_Test,
                         ::testing::Values(Not_A_File_Case{"Folder", Make_Folder, rmdir},
                                           Not_A_File_Case{"Fifo", Make_Fifo, unlink}),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
