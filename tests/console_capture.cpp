/*
 * Runs a callable with standard output and standard error sent to temporary files, and returns the
 * text each one received. Redirect puts a tmpfile onto a descriptor with dup2 and keeps a
 * duplicate of the original. Finish restores the original and reads the file back. The destructor
 * restores it as well if Finish never ran, for example when body throws.
 */
#include "console_capture.h"

#include <cstdio>
#include <stdexcept>
#include <unistd.h>

namespace {

class Redirect {
public:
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
        Restore();
        std::string text;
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
    // Flushing before and after the swap keeps stdio-buffered text from landing on the wrong side
    // of the redirection.
    std::fflush(stdout);
    std::fflush(stderr);
    Redirect out(STDOUT_FILENO);
    Redirect err(STDERR_FILENO);
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    Console console;
    console.out = out.Finish();
    console.err = err.Finish();
    return console;
}
