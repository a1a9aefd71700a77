// The lock file that serialises the users of the ports, in a private folder.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "console_capture.h"
#include "lock_file.h"
#include "test_files.h"

namespace {

class LockFile : public ::testing::Test {
protected:
    std::string Path(const char* name) const { return folder.Path() + "/" + name; }

    // Opens `path` and waits for the lock, as a user of the ports does: the
    // descriptor, or -1 when the file cannot be had.
    static int Hold(const std::string& path)
    {
        const int fd = Open_Lock_File(path.c_str());
        if (fd < 0) {
            return -1;
        }
        EXPECT_EQ(Lock_File(fd, LOCK_EX), 0);
        return fd;
    }

    // True when another open file description cannot take the lock now.
    static bool Held(const std::string& path)
    {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(fd);
        return held;
    }

    Temp_Folder folder;
};

TEST_F(LockFile, CreatesAPrivateFileAndHoldsTheLock)
{
    const std::string path = Path("ZR4_DIDO.lock");
    const int fd = Hold(path);
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_TRUE(Held(path));
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(Lock_File(fd, LOCK_UN), 0);
    EXPECT_FALSE(Held(path));
    close(fd);
}

TEST_F(LockFile, FollowsNoLinkAndCreatesNothingBehindIt)
{
    const std::string target = Path("target");
    const std::string link = Path("ZR4_DIDO.lock");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(Hold(link), -1);
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST_F(LockFile, RefusesWhatIsNotARegularFile)
{
    const std::string fifo = Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(Hold(fifo), -1); // and does not hang
    EXPECT_EQ(Hold(folder.Path()), -1);
}

TEST_F(LockFile, MissingFolderMeansUnserialised)
{
    EXPECT_EQ(Hold(Path("no-such-folder/ZR4_DIDO.lock")), -1);
}

TEST_F(LockFile, SecondHolderWaitsForTheFirst)
{
    const std::string path = Path("ZR4_DIDO.lock");
    const int first = Hold(path);
    ASSERT_GE(first, 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(first); // the copy of the first holder's description
        close(ready[0]);
        const int fd = Hold(path);
        const char c = fd >= 0 ? 'y' : 'n';
        _exit(write(ready[1], &c, 1) == 1 ? 0 : 1);
    }
    close(ready[1]);
    pollfd waiting{ready[0], POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 300), 0) << "the second holder did not wait";
    close(first);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    close(ready[0]);
    int status = 0;
    waitpid(child, &status, 0);
}

// Started with standard input, output and error closed, a program must not
// get its lock file as one of them: what it prints would land in the file.
TEST_F(LockFile, IsNeverAStandardStream)
{
    const std::string path = Path("ZR4_DIDO.lock");
    int fd = -1;
    bool standard_still_closed = true;
    Without_Standard_Streams([&] {
        fd = Open_Lock_File(path.c_str());
        for (int i = 0; i < 3; ++i) {
            standard_still_closed = standard_still_closed && fcntl(i, F_GETFD) == -1;
        }
    });
    EXPECT_GE(fd, 3);
    EXPECT_TRUE(standard_still_closed) << "a descriptor 0-2 was left open";
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
}

// A lock file on a read-only file system, or one the process may not write:
// opened read-only, it still locks out other holders.
TEST_F(LockFile, UnwritableFileIsLockedReadOnly)
{
    const std::string path = Path("ZR4_DIDO.lock");
    const int create = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(create, 0);
    close(create);
    // Root writes whatever the mode says, so the holder gives up root.
    ASSERT_EQ(chmod(folder.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    int ready[2];
    int done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        close(done[1]);
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) {
            _exit(2);
        }
        const int fd = Hold(path);
        const bool read_only = fd >= 0 && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY;
        const char c = read_only ? 'y' : 'n';
        char go = 0;
        _exit(write(ready[1], &c, 1) == 1 && read(done[0], &go, 1) >= 0 ? 0 : 1);
    }
    close(ready[1]);
    close(done[0]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y') << "not opened read-only and locked";
    EXPECT_TRUE(Held(path));
    close(done[1]);
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(Held(path));
}

void Ignore_Alarm(int /*signal*/) {}

// A signal whose handler does not ask for restarted system calls interrupts
// the wait for the lock; the wait must go on until the lock is had.
TEST_F(LockFile, WaitGoesOnThroughSignals)
{
    const std::string path = Path("ZR4_DIDO.lock");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        const int fd = Hold(path);
        const char c = 'y';
        if (fd < 0 || write(ready[1], &c, 1) != 1) {
            _exit(1);
        }
        usleep(300 * 1000);
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    struct sigaction action {};
    struct sigaction old {};
    action.sa_handler = Ignore_Alarm; // no SA_RESTART
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
    itimerval every_20ms{{0, 20000}, {0, 20000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_20ms, nullptr), 0);

    const int fd = Open_Lock_File(path.c_str());
    const int result = Lock_File(fd, LOCK_EX);
    const int error = errno;

    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(result, 0) << "errno " << error;
    close(fd);
    int status = 0;
    waitpid(holder, &status, 0);
}

} // namespace
