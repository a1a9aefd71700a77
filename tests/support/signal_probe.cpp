/*
 * Records, from a signal handler, how far the platform double had got when a signal arrived, and
 * can raise a signal from inside a chosen port access. Signal_Recorder resets the shared record
 * and installs the handler; Raise_At_Access sets an access hook of the double that notes whether
 * the signal is blocked there and then raises it.
 */
#include "signal_probe.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fake_platform.h"

namespace {

Signal_Delivery delivery;
bool blocked_when_raised = false;

void Record(int /*signal*/)
{
    // Delivered synchronously, when a mask is restored or by raise(): the
    // double's records are not being changed meanwhile.
    ++delivery.deliveries;
    delivery.accesses = fake_hw::Accesses().size();
    delivery.permission_calls = fake_hw::Permission_Calls().size();
    delivery.config_mode = fake_hw::Board().state->chip[0].config_mode != 0 ||
                           fake_hw::Board().state->chip[1].config_mode != 0;
    struct stat info {};
    // For a regular file, st_size gives the bytes written to stdout so far; -1 when fstat fails.
    delivery.stdout_bytes = fstat(STDOUT_FILENO, &info) == 0 ? info.st_size : -1;
}

} // namespace

Signal_Recorder::Signal_Recorder(int sig) : sig_(sig)
{
    delivery = Signal_Delivery{};
    struct sigaction action {};
    action.sa_handler = Record;
    sigemptyset(&action.sa_mask);
    // The previous action is kept in old_ so that the destructor can put it back.
    sigaction(sig_, &action, &old_);
}

Signal_Recorder::~Signal_Recorder()
{
    sigaction(sig_, &old_, nullptr);
}

const Signal_Delivery& Signal_Recorder::Delivery() const
{
    return delivery;
}

bool Is_Blocked(int sig)
{
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, sig) == 1;
}

void Raise_At_Access(int sig, std::size_t at)
{
    blocked_when_raised = false;
    fake_hw::On_Access([sig, at](std::size_t accesses) {
        if (accesses == at) {
            blocked_when_raised = Is_Blocked(sig);
            raise(sig);
        }
    });
}

bool Blocked_When_Raised()
{
    return blocked_when_raised;
}
