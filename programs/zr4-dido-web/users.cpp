#include "users.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <crypt.h>

namespace zr4::web {

struct Users::Work_Area {
    crypt_data data{};
};

Users::Users() : work_(std::make_unique<Work_Area>()) {}
Users::~Users() = default;

namespace {

// A hash crypt(3) can check: "$id$..." (yescrypt, SHA-crypt, bcrypt) or the
// old 13-character DES form. "*" and "!" (locked) are not.
bool Plausible_Hash(const std::string& hash)
{
    if (hash.size() >= 3 && hash.front() == '$') {
        return hash.find('$', 1) != std::string::npos;
    }
    return hash.size() == 13 && hash.find_first_of("*!:") == std::string::npos;
}

// Compares all of both, so that the time taken does not say how much matched.
bool Same(const char* a, const std::string& b)
{
    const std::size_t length = std::strlen(a);
    unsigned char difference = length == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < length && i < b.size(); ++i) {
        difference = static_cast<unsigned char>(difference | (a[i] ^ b[i]));
    }
    return difference == 0;
}

} // namespace

bool Users::Load(const std::string& path, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::map<std::string, std::string> hashes;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            error = where + "expected user:HASH";
            return false;
        }
        std::string user = line.substr(0, colon);
        std::string hash = line.substr(colon + 1);
        if (!Plausible_Hash(hash)) {
            error = where;
            error.append("not a crypt(3) hash for user '").append(user).append("'");
            return false;
        }
        if (!hashes.emplace(user, hash).second) {
            error = where;
            error.append("user '").append(user).append("' given twice");
            return false;
        }
    }
    if (in.bad()) {
        error = path + ": cannot be read";
        return false;
    }
    if (hashes.empty()) {
        error = path + ": no users (nobody could log in)";
        return false;
    }
    hashes_ = std::move(hashes);
    return true;
}

bool Users::Check(const std::string& user, const std::string& password)
{
    const auto found = hashes_.find(user);
    // An unknown user costs as much as a known one: hashed against the
    // first entry's setting, and refused whatever the result.
    const std::string& hash = found != hashes_.end() ? found->second : hashes_.begin()->second;
    const char* result = crypt_r(password.c_str(), hash.c_str(), &work_->data);
    if (result == nullptr || result[0] == '*') {
        return false;
    }
    return Same(result, hash) && found != hashes_.end();
}

} // namespace zr4::web
