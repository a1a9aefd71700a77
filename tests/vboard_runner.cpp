/*
 * Starts vboard and other programs with posix_spawn and gathers what they leave behind. Run_Vboard
 * builds a vboard command line around a trace file and a dump file in a Temp_Folder. Spawn starts
 * it through Start_Vboard, waits without a time limit, and reads folder/stdout and folder/stderr;
 * Run_Vboard then reads the trace and dump lines before the folder is removed. Start_Vboard and
 * Wait_Status can also be used on their own, to poll a run that may never end. Private_Run builds
 * an unshare prefix that gives a command its own /run, and Private_Run_Available tries that prefix
 * once to see whether this host allows it.
 */
#include "vboard_runner.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The calling process's environment, handed unchanged to every program started here.
extern char** environ;

Temp_Folder::Temp_Folder()
{
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer of
    // the final length; the string's data() gives one.
    std::string pattern = (std::filesystem::temp_directory_path() / "vboard-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    path_ = pattern;
}

Temp_Folder::~Temp_Folder()
{
    // The error_code overload keeps remove_all from throwing out of a destructor; a folder that
    // cannot be removed is left behind without a word.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string Read_File(const std::string& path)
{
    // A file that cannot be opened copies nothing, so the result is an empty string rather than an
    // error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Read_Lines(const std::string& path)
{
    std::vector<std::string> lines;
    // Each line loses its newline; a missing file gives no lines at all.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

namespace {

int Shell_Status(int status)
{
    // Maps a wait status the way a shell reports it: a normal exit gives its code, and a death by
    // signal gives 128 plus the signal, so SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

pid_t Start_Vboard(const std::vector<std::string>& arguments, const std::string& folder,
                   const std::string& input)
{
    std::vector<char*> argv;
    // argv[0] is vboard's own path, followed by the caller's arguments; the pointers borrow the
    // strings' storage, so the arguments must outlive the spawn.
    argv.push_back(const_cast<char*>(VBOARD_PATH));
    for (const std::string& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    const std::string out_path = folder + "/stdout";
    const std::string err_path = folder + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in order: input becomes descriptor 0, and folder/stdout and
    // folder/stderr are created or emptied as 1 and 2. The opens come before the chdir, so a
    // relative input or folder is resolved against the test's own working folder.
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // addchdir_np is a glibc extension; vboard then runs with folder as its working folder, so
    // files it writes by relative name land there.
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    // posix_spawn does not search PATH, so VBOARD_PATH must name the file itself.
    const int error = posix_spawn(&pid, VBOARD_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn reports failure through its return value, not errno; the file actions are
    // destroyed before either outcome.
    if (error != 0) {
        throw std::runtime_error("cannot start vboard");
    }
    return pid;
}

int Wait_Status(pid_t pid, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child is still running, and the child's pid
        // once it has ended and been reaped.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return Shell_Status(status);
        }
        // A waitpid error, for example a pid that is not a child or was already reaped, gives -1,
        // the same as a timeout.
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        // Polls every 5 ms. On a timeout the child is left unreaped, so the caller may wait again
        // or kill it.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace {

Vboard_Result Spawn(const std::vector<std::string>& arguments, const std::string& folder,
                    const std::string& input)
{
    const pid_t pid = Start_Vboard(arguments, folder, input);
    int status = 0;
    // Blocks without a limit; the output files are read only after vboard has ended, so they hold
    // everything it wrote.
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
    // The temporary folder holds trace and dump even when the caller supplies its own working
    // folder. It is removed on return, after both files have been read.
    Temp_Folder temp;
    const std::string& where = folder.empty() ? temp.Path() : folder;
    const std::string trace = temp.Path() + "/trace";
    const std::string dump = temp.Path() + "/dump";
    // --trace and --dump come before the caller's options, and -- marks where vboard's options end
    // and the program with its arguments begins.
    std::vector<std::string> arguments{"--trace", trace, "--dump", dump};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.emplace_back("--");
    arguments.insert(arguments.end(), program.begin(), program.end());
    Vboard_Result r = Spawn(arguments, where, input);
    r.trace = Read_Lines(trace);
    r.dump = Read_Lines(dump);
    return r;
}

Vboard_Result Run_Vboard_Raw(const std::vector<std::string>& arguments)
{
    Temp_Folder temp;
    // Standard input is /dev/null, and the run's folder is a fresh temporary one that is removed
    // on return.
    return Spawn(arguments, temp.Path(), "/dev/null");
}

std::vector<std::string> Private_Run(const std::string& folder, bool read_only)
{
    // $0 is the folder and $1 is ro or rw, taken from the two words after the script. The script
    // bind-mounts the folder over /run, remounts it read-only for ro, then drops $1 and execs the
    // rest of the line, which the caller appends. Status 125 marks a failure of this setup, apart
    // from the command's own statuses.
    const char* script = "mount --bind \"$0\" /run || exit 125; "
                         "if [ \"$1\" = ro ]; then mount -o remount,bind,ro /run || exit 125; fi; "
                         "shift; exec \"$@\"";
    // unshare --mount with private propagation gives the command a mount table of its own, so the
    // bind over /run is not seen outside it.
    return {"unshare", "--mount", "--propagation",        "private", "/bin/sh", "-c",
            script,    folder,    read_only ? "ro" : "rw"};
}

bool Private_Run_Available()
{
    Temp_Folder folder;
    // The probe succeeds only when creating a file in /run fails, which shows that the read-only
    // bind took effect.
    std::vector<std::string> command = Private_Run(folder.Path(), true);
    command.insert(command.end(), {"/bin/sh", "-c", "! touch /run/probe 2>/dev/null"});
    // Standard error goes to /dev/null, so complaints from unshare or mount on a host that refuses
    // them stay out of the test output.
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
    // posix_spawnp searches PATH for argv[0], so Private_Run can name unshare without a path.
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // -1 only when the spawn itself fails; a command that starts and then fails shows this only in
    // its wait status.
    return error == 0 ? pid : -1;
}
