/*
 * Builds vboard command lines and runs them as child processes. Each child takes standard input
 * from a given file and writes standard output and error into files in its working folder.
 * Run_Vboard and Run_Vboard_Raw wait for the child, then read those files, along with trace and
 * dump files kept in a temporary folder that lives until they are read. Start_Vboard and
 * Wait_Status split starting from waiting, for tests that act while vboard runs. Private_Run and
 * Start_Program build and start PATH commands that get a private /run.
 */
#include "vboard_runner.h"

#include <chrono>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

std::vector<std::string> Vboard_Command(const std::vector<std::string>& options,
                                        const std::vector<std::string>& program)
{
    // Example: options {"-x"} and program {"ls", "-l"} give {VBOARD_PATH, "-x", "--", "ls", "-l"},
    // while an empty program adds no "--".
    std::vector<std::string> command{VBOARD_PATH};
    command.insert(command.end(), options.begin(), options.end());
    if (!program.empty()) {
        command.emplace_back("--");
        command.insert(command.end(), program.begin(), program.end());
    }
    return command;
}

namespace {

pid_t Start_Command(std::vector<std::string> command, const std::string& folder,
                    const std::string& input)
{
    std::vector<char*> argv;
    for (std::string& a : command) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    const std::string out_path = folder + "/stdout";
    const std::string err_path = folder + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they are added, so the three opens come before the chdir. A
    // relative `input` or `folder` is therefore resolved against the test's own working folder.
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    // This is posix_spawn, not posix_spawnp, so argv[0] must be a path and is not looked up on
    // PATH.
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("cannot start vboard");
    }
    return pid;
}

} // namespace

pid_t Start_Vboard(const std::vector<std::string>& arguments, const std::string& folder,
                   const std::string& input)
{
    return Start_Command(Vboard_Command(arguments), folder, input);
}

int Wait_Status(pid_t pid, double seconds)
{
    // Polls instead of blocking so the wait can give up: every 5 ms it calls waitpid with WNOHANG,
    // which returns 0 while the child still runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return Shell_Status(status);
        }
        // A waitpid error reports -1 just as a timeout does, and the child is not killed in either
        // case.
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace {

// Runs `command` (vboard and its arguments) to its end in `folder`.
Vboard_Result Spawn(const std::vector<std::string>& command, const std::string& folder,
                    const std::string& input)
{
    const pid_t pid = Start_Command(command, folder, input);
    int status = 0;
    waitpid(pid, &status, 0);
    Vboard_Result r;
    r.status = Shell_Status(status);
    r.out = Read_File(folder + "/stdout");
    r.err = Read_File(folder + "/stderr");
    return r;
}

} // namespace

Vboard_Result Run_Vboard(const std::vector<std::string>& options,
                         const std::vector<std::string>& program, const std::string& folder,
                         const std::string& input)
{
    // Trace and dump always go into this temporary folder, even when the caller names a working
    // folder. The folder is removed on return, after both files have been read.
    Temp_Folder temp;
    const std::string& where = folder.empty() ? temp.Path() : folder;
    const std::string trace = temp.Path() + "/trace";
    const std::string dump = temp.Path() + "/dump";
    std::vector<std::string> options_with_files{"--trace", trace, "--dump", dump};
    options_with_files.insert(options_with_files.end(), options.begin(), options.end());
    Vboard_Result r = Spawn(Vboard_Command(options_with_files, program), where, input);
    r.trace = Read_Lines(trace);
    r.dump = Read_Lines(dump);
    return r;
}

Vboard_Result Run_Vboard_Raw(const std::vector<std::string>& arguments)
{
    Temp_Folder temp;
    return Spawn(Vboard_Command(arguments), temp.Path(), "/dev/null");
}

std::vector<std::string> Private_Run(const std::string& folder, bool read_only)
{
    // sh -c gets the folder as $0 and ro or rw as $1, and after shift "$@" is the command the
    // caller appends. Example: Private_Run("/tmp/x", true) plus {"prog", "a"} bind-mounts /tmp/x
    // over /run, remounts it read-only and execs prog a. A failed mount ends with 125.
    const char* script = "mount --bind \"$0\" /run || exit 125; "
                         "if [ \"$1\" = ro ]; then mount -o remount,bind,ro /run || exit 125; fi; "
                         "shift; exec \"$@\"";
    return {"unshare", "--mount", "--propagation",        "private", "/bin/sh", "-c",
            script,    folder,    read_only ? "ro" : "rw"};
}

bool Private_Run_Available()
{
    Temp_Folder folder;
    std::vector<std::string> command = Private_Run(folder.Path(), true);
    // The probe exits 0 only when touch fails, so success needs the namespace, the bind mount and
    // the read-only remount all to have worked.
    command.insert(command.end(), {"/bin/sh", "-c", "! touch /run/probe 2>/dev/null"});
    const pid_t pid = Start_Program(command, 2);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

pid_t Start_Program(const std::vector<std::string>& command, int discarded_fd)
{
    std::vector<char*> argv;
    for (const std::string& a : command) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, discarded_fd, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp looks argv[0] up on PATH, unlike Start_Command.
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}
