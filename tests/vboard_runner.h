// Runs a program under vboard in a private temporary folder and collects
// everything it left: status, standard output and error, trace and dump.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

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

// A temporary folder that is removed with everything in it at the end of
// its scope.
class Temp_Folder {
public:
    Temp_Folder();
    ~Temp_Folder();
    Temp_Folder(const Temp_Folder&) = delete;
    Temp_Folder& operator=(const Temp_Folder&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

std::vector<std::string> Read_Lines(const std::string& path);
std::string Read_File(const std::string& path);
