// Files and folders for tests: a temporary folder that removes itself, whole
// files read and written, and a child's status as a shell reports it.
#pragma once

#include <string>
#include <vector>

// A fresh folder /tmp/PREFIX-XXXXXX, removed with everything in it at the
// end of its scope. It lies in /tmp whatever TMPDIR says: sockets made in it
// must fit a Unix socket address, and with `shared` (mode 0755) a program
// run as another user (nobody) reaches into it.
class Temp_Folder {
public:
    explicit Temp_Folder(const std::string& prefix = "zr4dido-test", bool shared = false);
    ~Temp_Folder();
    Temp_Folder(const Temp_Folder&) = delete;
    Temp_Folder& operator=(const Temp_Folder&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// The whole file, byte for byte; "" when it cannot be read.
std::string Read_File(const std::string& path);
// The lines of `text` or of a file, without their line breaks.
std::vector<std::string> Split_Lines(const std::string& text);
std::vector<std::string> Read_Lines(const std::string& path);
// Replaces the file's contents with `text`.
void Write_File(const std::string& path, const std::string& text);

// A wait status as a shell reports it: the exit status, or 128 + N for
// signal N.
int Shell_Status(int wait_status);
