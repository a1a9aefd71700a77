/*
 * Loads the configuration and the users file it names into a Web_Setup, and compares a running
 * configuration with a fresh one to name the keys that only a restart can apply.
 */
#include "web_setup.h"

namespace zr4::web {

bool Load_Web_Setup(const std::string& path, Web_Setup& setup, std::string& error)
{
    // Everything is loaded into a local first, so `setup` is left untouched when either file fails
    // to load.
    Web_Setup loaded;
    if (!Load_Web_Config(path, loaded.config, error)) {
        return false;
    }
    if (!loaded.config.users_file.empty()) {
        auto users = std::make_shared<Users>();
        if (!users->Load(loaded.config.users_file, error)) {
            return false;
        }
        loaded.users = std::move(users);
    }
    setup = std::move(loaded);
    return true;
}

std::vector<std::string> Restart_Keys(const Web_Config& running, const Web_Config& fresh)
{
    // Only host, port and ipv6 take part; a change in any of them makes "listen" a restart key.
    const auto same_listen = [](const Listen_Address& a, const Listen_Address& b) {
        return a.host == b.host && a.port == b.port && a.ipv6 == b.ipv6;
    };
    // For users_file only its presence is compared, so pointing to another users file is not a
    // restart key.
    const std::pair<const char*, bool> keys[] = {
        {"listen", same_listen(running.listen, fresh.listen)},
        {"socket", running.socket == fresh.socket},
        {"lease_ms", running.lease_ms == fresh.lease_ms},
        {"tls_cert", running.tls_cert == fresh.tls_cert},
        {"tls_key", running.tls_key == fresh.tls_key},
        {"max_connections", running.max_connections == fresh.max_connections},
        {"users_file", running.users_file.empty() == fresh.users_file.empty()},
    };
    std::vector<std::string> changed;
    for (const auto& [name, same] : keys) {
        if (!same) {
            changed.emplace_back(name);
        }
    }
    return changed;
}

} // namespace zr4::web
