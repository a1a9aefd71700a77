// The users_file: one "user:HASH" per line, HASH a crypt(3) hash (yescrypt,
// SHA-512, ...); blank lines and lines starting with '#' are skipped. And
// the credentials of a request's Authorization header.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace zr4::web {

// A user name and password, wiped from memory when they go (and so never
// copied or moved).
struct Credentials {
    std::string user;
    std::string password;

    Credentials() = default;
    ~Credentials();
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
};

// Fills `credentials` from an Authorization header's value "Basic
// BASE64(user:password)" (RFC 7617: the scheme's name in any case, then
// spaces). False when the value is of another scheme, the base64 is not
// sound, there is no ':', or the user or the password holds a NUL byte
// (crypt(3) would see only the part before it).
bool Parse_Basic(std::string_view header, Credentials& credentials);

class Users {
public:
    // crypt(3)'s work area, some 32 KiB: one for each thread that checks
    // passwords at the same time.
    class Work_Area {
    public:
        Work_Area();
        ~Work_Area();
        Work_Area(const Work_Area&) = delete;
        Work_Area& operator=(const Work_Area&) = delete;

    private:
        friend class Users;
        struct Data;
        std::unique_ptr<Data> data_;
    };

    // Reads the file; false and "PATH:LINE: message" when it is not sound.
    // Hashes once with each setting (method and cost) the file uses, to
    // find the slowest.
    bool Load(const std::string& path, std::string& error);

    // The password is the user's. An unknown user is checked against a
    // hash of the file's slowest setting and refused whatever the result,
    // so that the time taken does not tell which users exist. Any number of
    // threads at once, each with a work area of its own.
    bool Check(const std::string& user, const std::string& password, Work_Area& work) const;

    std::size_t Count() const { return hashes_.size(); }

private:
    std::map<std::string, std::string> hashes_;
    std::string unknown_; // what an unknown user's password is hashed against
};

} // namespace zr4::web
