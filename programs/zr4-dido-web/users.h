// The users_file: one "user:HASH" per line, HASH a crypt(3) hash (yescrypt,
// SHA-512, ...); blank lines and lines starting with '#' are skipped.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace zr4::web {

class Users {
public:
    Users();
    ~Users();
    Users(const Users&) = delete;
    Users& operator=(const Users&) = delete;

    // Reads the file; false and "PATH:LINE: message" when it is not sound.
    bool Load(const std::string& path, std::string& error);

    // The password is the user's. Always hashes once, known user or not, so
    // that the time taken does not tell which users exist.
    bool Check(const std::string& user, const std::string& password);

    std::size_t Count() const { return hashes_.size(); }

private:
    std::map<std::string, std::string> hashes_;
    // crypt_r's work area: some 32 KiB, kept rather than put on the stack.
    struct Work_Area;
    std::unique_ptr<Work_Area> work_;
};

} // namespace zr4::web
