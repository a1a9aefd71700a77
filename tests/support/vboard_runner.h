// Runs a program under vboard in a private temporary folder and collects
// everything it left: status, standard output and error, trace and dump.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "test_files.h"

struct Vboard_Result {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<std::string> trace; // lines of --trace
    std::vector<std::string> dump;  // lines of --dump
};

// Runs `vboard --trace T --dump D OPTIONS... -- PROGRAM...` with the
// working folder `folder` (a fresh temporary one when empty).
// `input` is the file that becomes the program's standard input.
Vboard_Result Run_Vboard(const std::vector<std::string>& options,
                         const std::vector<std::string>& program, const std::string& folder = "",
                         const std::string& input = "/dev/null");

// The command line `vboard OPTIONS... -- PROGRAM...` (without `--` when
// there is no program: vboard then changes or shows its state file), the
// one way the tests put vboard in front of a program.
std::vector<std::string> Vboard_Command(const std::vector<std::string>& options,
                                        const std::vector<std::string>& program = {});

// Runs vboard with exactly these arguments, nothing added.
Vboard_Result Run_Vboard_Raw(const std::vector<std::string>& arguments);

// Starts vboard with exactly these arguments in `folder`, with `input` as
// standard input and standard output and error going to folder/stdout and
// folder/stderr; returns its pid.
pid_t Start_Vboard(const std::vector<std::string>& arguments, const std::string& folder,
                   const std::string& input = "/dev/null");

// Waits at most `seconds` for the child `pid` to end; its status as a shell
// reports it, or -1 when it is still running.
int Wait_Status(pid_t pid, double seconds);

// Starts `command` (looked up on PATH) with descriptor `discarded_fd` sent
// to /dev/null. Returns its process id, or -1.
pid_t Start_Program(const std::vector<std::string>& command, int discarded_fd);

// The start of a command line that runs the rest of it with `folder`
// bind-mounted over /run (read-only when `read_only`), in a mount namespace
// of its own: ZR4_DIDO's lock file /run/ZR4_DIDO.lock is then a file the
// test owns, and nothing else on the machine sees the mount.
std::vector<std::string> Private_Run(const std::string& folder, bool read_only);

// True when this process may make such a namespace (it needs privilege).
bool Private_Run_Available();
