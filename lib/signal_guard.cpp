/*
 * Blocks SIGHUP, SIGINT, SIGQUIT, SIGTERM and SIGTSTP in the calling thread only, saving its
 * former mask, and Restore_Signals() puts that exact mask back.
 */
#include "signal_guard.h"

#include <pthread.h>

namespace {

constexpr int STOP_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP};

} // namespace

void Block_Stop_Signals(sigset_t& saved)
{
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (const int sig : STOP_SIGNALS) {
        sigaddset(&stop_signals, sig);
    }
    pthread_sigmask(SIG_BLOCK, &stop_signals, &saved);
}

void Restore_Signals(const sigset_t& saved)
{
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}
