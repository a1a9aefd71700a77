// Keeps the signals that end or stop a process from cutting a configuration
// session short: a controller left in configuration mode, or a pin whose
// direction was written but not its level.
#pragma once

#include <csignal>

// Blocks SIGHUP, SIGINT, SIGQUIT, SIGTERM and SIGTSTP in the calling thread
// and stores the mask they replace in `saved`. A signal that arrives
// meanwhile stays pending and takes its effect once the mask is restored.
void Block_Stop_Signals(sigset_t& saved);

// Puts back the mask Block_Stop_Signals() replaced.
void Restore_Signals(const sigset_t& saved);
