// Concurrent ZR4_DIDO commands on one shared virtual controller: with the
// commands serialised, every pin ends as its own last command left it.
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "vboard_runner.h"

extern char** environ;

namespace {

constexpr int PINS[] = {1, 2, 3, 4, 11, 12, 13, 14}; // report order
constexpr int PIN_COUNT = sizeof PINS / sizeof PINS[0];
constexpr int SETS = 20;
constexpr int ROUNDS = 3;

// Each worker drives its own pin: SETS sets alternating between a high
// output and an input, then a final set.
const char* const WORKER = "i=0; while [ $i -lt $3 ]; do "
                           "  if [ $((i % 2)) -eq 0 ]; then \"$0\" -set \"$1\" out 1 || exit 1; "
                           "  else \"$0\" -set \"$1\" in || exit 1; fi; "
                           "  i=$((i + 1)); "
                           "done; "
                           "if [ \"$2\" = in ]; then exec \"$0\" -set \"$1\" in; else exec \"$0\" "
                           "-set \"$1\" out \"$2\"; fi";

struct Final {
    const char* word; // "in", "1" or "0"
    char dir;         // report characters
    char level;
};

const Final FINALS[] = {{"in", 'I', '0'}, {"1", 'O', '1'}, {"0", 'O', '0'}};

// Starts a worker under vboard; `prefix` is a command that runs vboard
// (empty: vboard is started directly).
pid_t Start_Worker(const std::vector<std::string>& prefix, const std::string& state, int pin,
                   const Final& final)
{
    std::vector<std::string> command = prefix;
    const std::vector<std::string> worker =
        Vboard_Command({"--state", state}, {"/bin/sh", "-c", WORKER, ZR4_DIDO_PATH,
                                            std::to_string(pin), final.word, std::to_string(SETS)});
    command.insert(command.end(), worker.begin(), worker.end());
    return Start_Program(command, 1);
}

// Rounds of eight workers, each driving its own pin, on one shared virtual
// controller; then checks that every pin ended as its last command left it.
void Expect_No_Update_Lost(const std::vector<std::string>& prefix)
{
    int wrong = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        Temp_Folder folder;
        const std::string state = folder.Path() + "/board.state";
        std::vector<pid_t> workers;
        for (int k = 0; k < PIN_COUNT; ++k) {
            workers.push_back(Start_Worker(prefix, state, PINS[k], FINALS[(k + round) % 3]));
            ASSERT_GT(workers.back(), 0);
        }
        for (pid_t w : workers) {
            int status = 0;
            ASSERT_EQ(waitpid(w, &status, 0), w);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "worker status " << status;
        }

        const Vboard_Result all = Run_Vboard({"--state", state}, {ZR4_DIDO_PATH, "-all"});
        ASSERT_EQ(all.status, 0);
        const std::string dir_row = "     In/Out: ";
        const auto dirs = all.out.find(dir_row);
        const auto levels = all.out.find("     Level : ");
        ASSERT_NE(dirs, std::string::npos);
        ASSERT_NE(levels, std::string::npos);
        for (int k = 0; k < PIN_COUNT; ++k) {
            const std::size_t column =
                dir_row.size() + static_cast<std::size_t>(k) + (k >= 4 ? 1 : 0);
            const Final& expected = FINALS[(k + round) % 3];
            const bool right = all.out[dirs + column] == expected.dir &&
                               all.out[levels + column] == expected.level;
            if (!right) {
                ++wrong;
                ADD_FAILURE() << "round " << round << ": pin " << PINS[k] << " ended as "
                              << all.out[dirs + column] << all.out[levels + column] << ", not "
                              << expected.dir << expected.level;
            }
        }
    }
    std::printf("%d processes x %d sets + 1, %d rounds: %d of %d final pin values wrong\n",
                PIN_COUNT, SETS, ROUNDS, wrong, PIN_COUNT * ROUNDS);
    EXPECT_EQ(wrong, 0);
}

TEST(Concurrency, CommandsOfConcurrentProcessesLoseNoUpdate)
{
    if (access("/run", W_OK) != 0) {
        GTEST_SKIP() << "/run is not writable here, so ZR4_DIDO cannot create its lock "
                        "/run/ZR4_DIDO.lock and commands run unserialised";
    }
    Expect_No_Update_Lost({});
}

// Where /run is read-only (a read-only file system or bind mount) and the
// lock file exists, the commands lock it read-only: still serialised.
TEST(Concurrency, ReadOnlyRunWithALockFileLosesNoUpdate)
{
    if (!Private_Run_Available()) {
        GTEST_SKIP() << "no mount namespace here for a read-only /run of the test's own";
    }
    Temp_Folder run;
    const std::string lock = run.Path() + "/ZR4_DIDO.lock";
    const int fd = open(lock.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    Expect_No_Update_Lost(Private_Run(run.Path(), true));
}

} // namespace
