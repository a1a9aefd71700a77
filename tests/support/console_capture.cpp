/*
 * Runs a callback either with standard output and error sent into temporary files, returning the
 * bytes they received, or with descriptors 0 to 2 closed. Redirect keeps a duplicate of the
 * original descriptor, points the descriptor at an anonymous temporary file, and puts the original
 * back before reading that file from its start. Capture_Console flushes stdio around the body so
 * buffered text lands on the right side of the switch. Without_Standard_Streams parks the three
 * descriptors above 9, closes them, and puts them back afterwards.
 */
#include "console_capture.h"

#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace {

class Redirect {
public:
    // saved_ is a duplicate of the original descriptor, so the original survives the dup2 that
    // follows.
    explicit Redirect(int fd) : fd_(fd), file_(std::tmpfile()), saved_(dup(fd))
    {
        if (file_ == nullptr || saved_ < 0 || dup2(fileno(file_), fd_) < 0) {
            throw std::runtime_error("cannot redirect the console");
        }
    }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;
    ~Redirect()
    {
        Restore();
        std::fclose(file_);
    }

    std::string Finish()
    {
        // Restore sets saved_ to -1, so the destructor's later Restore does nothing after Finish.
        Restore();
        std::string text;
        // The descriptor shares the file's offset, which the body's writes left at the end.
        std::rewind(file_);
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
            text.append(buffer, n);
        }
        return text;
    }

private:
    void Restore()
    {
        if (saved_ >= 0) {
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
        }
    }

    int fd_;
    std::FILE* file_;
    int saved_;
};

} // namespace

Console Capture_Console(const std::function<void()>& body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    Redirect out(STDOUT_FILENO);
    Redirect err(STDERR_FILENO);
    body();
    // Flushing before Finish sends text the body buffered into the files while they are still
    // attached.
    std::fflush(stdout);
    std::fflush(stderr);
    Console console;
    console.out = out.Finish();
    console.err = err.Finish();
    return console;
}

void Without_Standard_Streams(const std::function<void()>& body)
{
    constexpr int STREAMS = 3;
    constexpr int OUT_OF_THE_WAY = 10;
    int saved[STREAMS];
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd = 0; fd < STREAMS; ++fd) {
        // Copies go to the lowest free descriptor from 10 up, so none lands on 0 to 2, which the
        // body must find closed.
        saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, OUT_OF_THE_WAY);
        if (saved[fd] < 0) {
            throw std::runtime_error("cannot set the standard streams aside");
        }
    }
    for (int fd = 0; fd < STREAMS; ++fd) {
        close(fd);
    }
    body();
    for (int fd = 0; fd < STREAMS; ++fd) {
        dup2(saved[fd], fd);
        close(saved[fd]);
    }
}
