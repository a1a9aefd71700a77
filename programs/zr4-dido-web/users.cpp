/*
 * Loads a user:HASH file and checks Basic credentials against crypt(3) hashes. Parse_Basic decodes
 * an Authorization header into Credentials, whose destructor wipes both strings. Load checks the
 * file, keeps the hashes by user and chooses unknown_, the hash used for names not in the file.
 * Check runs crypt_rn in a Work_Area the caller supplies, for known and unknown users alike.
 */
#include "users.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

#include <crypt.h>

#include "clock.h"

namespace zr4::web {

struct Users::Work_Area::Data {
    // {} zero-fills the crypt_data before crypt_rn first uses it as scratch.
    crypt_data data{};
};

Users::Work_Area::Work_Area() : data_(std::make_unique<Data>()) {}
Users::Work_Area::~Work_Area() = default;

namespace {

void Wipe(std::string& text)
{
    // explicit_bzero overwrites the characters in a way the compiler may not drop as a dead store;
    // clear then empties the string.
    explicit_bzero(text.data(), text.size());
    text.clear();
}

// A hash crypt(3) can check: "$id$..." (yescrypt, SHA-crypt, bcrypt) or the
// old 13-character DES form. "*" and "!" (locked) are not.
bool Plausible_Hash(const std::string& hash)
{
    // The "$" form needs another '$' after the first. Any other hash must be exactly 13 characters
    // with no '*', '!' or ':'.
    if (hash.size() >= 3 && hash.front() == '$') {
        return hash.find('$', 1) != std::string::npos;
    }
    return hash.size() == 13 && hash.find_first_of("*!:") == std::string::npos;
}

// What the time to check a hash depends on, its method and cost, without
// salt and result: "$5$rounds=5000$SALT$RESULT" gives "$5$rounds=5000",
// "$y$j9T$SALT$RESULT" "$y$j9T", bcrypt's "$2b$12$SALTRESULT" "$2b$12",
// DES "". Hashes that give the same take the same time.
std::string Setting_Of(const std::string& hash)
{
    if (hash.empty() || hash.front() != '$') {
        return "";
    }
    // Trace: "$5$rounds=5000$SALT$RESULT" loses its last field here, giving "$5$rounds=5000$SALT",
    // and the salt is cut below.
    std::string setting = hash.substr(0, hash.rfind('$')); // the result off
    if (setting.compare(0, 2, "$2") == 0) {
        return setting; // bcrypt: salt and result are one field
    }
    // `setting` starts with '$', so rfind finds at least position 0. A 0 means there is no salt
    // field to cut, and setting is kept whole.
    const std::size_t salt = setting.rfind('$');
    return salt > 0 ? setting.substr(0, salt) : setting;
}

// Compares all of both, so that the time taken does not say how much matched.
bool Same(const char* a, const std::string& b)
{
    const std::size_t length = std::strlen(a);
    // A length mismatch sets a bit before the loop. The loop still runs over the shorter length,
    // so strings of different lengths never compare equal.
    unsigned char difference = length == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < length && i < b.size(); ++i) {
        difference = static_cast<unsigned char>(difference | (a[i] ^ b[i]));
    }
    return difference == 0;
}

int Base64_Value(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    // -1 marks any character outside the standard alphabet, including an '=' inside the text and
    // the URL-safe '-' and '_'.
    return c == '+' ? 62 : c == '/' ? 63 : -1;
}

// Standard base64 (RFC 4648), with or without its '=' padding, nothing else.
bool Decode_Base64(std::string_view text, std::string& out)
{
    std::size_t end = text.size();
    std::size_t padding = 0;
    // At most two trailing '=' are stripped. A third one stays and fails in Base64_Value.
    while (end > 0 && text[end - 1] == '=' && padding < 2) {
        --end;
        ++padding;
    }
    // Padding needs whole groups of four characters. A length that leaves one character over
    // cannot encode a whole byte.
    if ((padding > 0 && text.size() % 4 != 0) || end % 4 == 1) {
        return false;
    }
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < end; ++i) {
        const int value = Base64_Value(text[i]);
        if (value < 0) {
            return false;
        }
        // Only the last 16 bits are kept, which is more than the pending bits need. A byte is
        // written each time 8 or more are pending, so four characters (24 bits) give three bytes.
        // Fewer than 8 bits left at the end are dropped.
        bits = ((bits << 6U) | static_cast<std::uint32_t>(value)) & 0xFFFFU;
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> static_cast<unsigned>(count)) & 0xFFU));
        }
    }
    return true;
}

} // namespace

Credentials::~Credentials()
{
    Wipe(user);
    Wipe(password);
}

bool Parse_Basic(std::string_view header, Credentials& credentials)
{
    constexpr std::string_view SCHEME = "basic";
    // The scheme is matched without regard to case, and the header must be longer than "basic"
    // itself.
    if (header.size() <= SCHEME.size() ||
        !std::equal(SCHEME.begin(), SCHEME.end(), header.begin(), [](char lower, char c) {
            return lower == std::tolower(static_cast<unsigned char>(c));
        })) {
        return false;
    }
    header.remove_prefix(SCHEME.size());
    const std::size_t token = header.find_first_not_of(' ');
    // 0 means no space follows the scheme, as in "Basicxyz". npos means only spaces follow.
    if (token == 0 || token == std::string_view::npos) {
        return false;
    }
    std::string decoded;
    decoded.reserve(header.size());
    const bool sound = Decode_Base64(header.substr(token), decoded);
    // The user ends at the first colon, so a password may contain colons and a user may not.
    const std::size_t colon = decoded.find(':');
    const bool good =
        sound && colon != std::string::npos && decoded.find('\0') == std::string::npos;
    if (good) {
        credentials.user.assign(decoded, 0, colon);
        credentials.password.assign(decoded, colon + 1);
    }
    // decoded held the password in clear, so it is wiped whether the parse succeeded or not.
    Wipe(decoded);
    return good;
}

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
        // Blank lines and '#' lines are skipped but still counted, so the line numbers in errors
        // stay right.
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
        // A user given twice fails the whole load.
        if (!hashes.emplace(user, hash).second) {
            error = where;
            error.append("user '").append(user).append("' given twice");
            return false;
        }
    }
    // bad() tells a read error apart from reaching the end of the file, where getline also stops.
    if (in.bad()) {
        error = path + ": cannot be read";
        return false;
    }
    // A file with only comments or blank lines is refused.
    if (hashes.empty()) {
        error = path + ": no users (nobody could log in)";
        return false;
    }
    // Unknown users are checked against a hash of the slowest setting the
    // file uses; each setting is timed once.
    std::map<std::string, std::string> settings;
    for (const auto& [user, hash] : hashes) {
        // emplace keeps the first hash seen for each setting. One hash is enough, since hashes
        // with the same setting take the same time.
        settings.emplace(Setting_Of(hash), hash);
    }
    Work_Area work;
    std::int64_t slowest = -1;
    // This stays as the fallback when no timed crypt_rn gives a usable result.
    unknown_ = hashes.begin()->second;
    for (const auto& [setting, hash] : settings) {
        const std::int64_t start = common::Monotonic_Us();
        const char* result =
            crypt_rn("not a password", hash.c_str(), &work.data_->data, sizeof work.data_->data);
        const std::int64_t took = common::Monotonic_Us() - start;
        // A null or '*'-prefixed result is skipped. Otherwise the hash of "not a password" under
        // the slowest setting becomes unknown_.
        if (result != nullptr && result[0] != '*' && took > slowest) {
            slowest = took;
            unknown_ = result;
        }
    }
    // Every failure return comes before hashes_ or unknown_ is changed, so a failed Load leaves
    // the users in use as they were.
    hashes_ = std::move(hashes);
    return true;
}

bool Users::Check(const std::string& user, const std::string& password, Work_Area& work) const
{
    const auto found = hashes_.find(user);
    // An unknown user is hashed against unknown_, so crypt_rn does comparable work whether or not
    // the user exists.
    const std::string& hash = found != hashes_.end() ? found->second : unknown_;
    const char* result =
        crypt_rn(password.c_str(), hash.c_str(), &work.data_->data, sizeof work.data_->data);
    // A leading '*' is crypt's failure result. A password holding a NUL is refused only after
    // hashing, so it takes as long as any other.
    if (result == nullptr || result[0] == '*' || password.find('\0') != std::string::npos) {
        return false;
    }
    // Same runs before found is tested, so an unknown user still goes through the full comparison.
    return Same(result, hash) && found != hashes_.end();
}

} // namespace zr4::web
