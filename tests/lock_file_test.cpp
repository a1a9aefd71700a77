// The lock file that serialises ZR4_DIDO commands, in a private folder.
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lock_file.h"
#include "vboard_runner.h"

namespace {

class PortLock : public ::testing::Test {
protected:
    // Each test gets its own temporary folder from the fixture, so the lock files, links and fifos
    // made here never meet those of another test.
    std::string Path(const char* name) const { return folder.Path() + "/" + name; }

    // True when another open file description cannot take the lock now.
    static bool Held(const std::string& path)
    {
        // A fresh open gives a separate open file description; flock locks belong to the
        // description, so a duplicate of the holder's descriptor would share its lock and never
        // see it as held.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        // Only EWOULDBLOCK counts as held, so any other flock failure reads as not held; if the
        // lock was taken here, the close below lets it go again.
        const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(fd);
        return held;
    }

    Temp_Folder folder;
};

TEST_F(PortLock, CreatesAPrivateFileAndHoldsTheLock)
{
    const std::string path = Path("ZR4_DIDO.lock");
    const int fd = Hold_Port_Lock(path.c_str());
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // Only the owner may read and write the file.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_TRUE(Held(path));
    // The lock descriptor is not passed on to programs started through exec.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
    // Closing the only description that held the lock releases it.
    EXPECT_FALSE(Held(path));
}

TEST_F(PortLock, FollowsNoLinkAndCreatesNothingBehindIt)
{
    const std::string target = Path("target");
    const std::string link = Path("ZR4_DIDO.lock");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(Hold_Port_Lock(link.c_str()), -1);
    // The link is refused without creating the file it points to.
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST_F(PortLock, RefusesWhatIsNotARegularFile)
{
    const std::string fifo = Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(Hold_Port_Lock(fifo.c_str()), -1); // and does not hang
    // A directory is refused as well.
    EXPECT_EQ(Hold_Port_Lock(folder.Path().c_str()), -1);
}

TEST_F(PortLock, MissingFolderMeansUnserialised)
{
    // Without its folder the lock file cannot be created, and -1 is returned.
    EXPECT_EQ(Hold_Port_Lock(Path("no-such-folder/ZR4_DIDO.lock").c_str()), -1);
}

TEST_F(PortLock, SecondHolderWaitsForTheFirst)
{
    const std::string path = Path("ZR4_DIDO.lock");
    const int first = Hold_Port_Lock(path.c_str());
    ASSERT_GE(first, 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // fork copies the parent's descriptors, and the child's copy shares the first description and
    // its lock, so the child must close it or the lock would stay held after the parent closes its
    // own.
    if (child == 0) {
        close(first); // the copy of the first holder's description
        close(ready[0]);
        const int fd = Hold_Port_Lock(path.c_str());
        const char c = fd >= 0 ? 'y' : 'n';
        // _exit ends the child without running exit handlers or flushing the stdio buffers it
        // copied from the parent.
        _exit(write(ready[1], &c, 1) == 1 ? 0 : 1);
    }
    close(ready[1]);
    pollfd waiting{ready[0], POLLIN, 0};
    // poll returns 0 when nothing is written within 300 ms, which shows the child is still blocked
    // on the lock.
    EXPECT_EQ(poll(&waiting, 1, 300), 0) << "the second holder did not wait";
    // With the child's copy already closed, this close frees the lock, and the blocked child takes
    // it and writes 'y'.
    close(first);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    close(ready[0]);
    int status = 0;
    // The child is reaped so it is not left as a zombie.
    waitpid(child, &status, 0);
}

} // namespace
