/*
 * Keeps each pin's pulse count and persists it in the counts file. Pulse_Counters turns debounced
 * edges into counts. Kept_Pulses calls Changed on each change, which either saves at once or arms
 * a timer, so one save covers a whole interval. Counter_Store::Save writes the text from
 * Counts_Text to a new file, syncs it, renames it over the old one, then syncs the folder. Load
 * reads the file back through Parse_Counts, which checks the header, version, size, checksum and
 * pin order, and sets aside any file it refuses. Kept_Pulses::Load must run before any save can
 * write.
 */
#include "counter_store.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"

namespace zr4::didod {

using protocol::Text_Of_Index;

namespace {

// The first line: what the file is, and the version of its layout.
constexpr const char* COUNTS_HEADER = "zr4-dido counts 1\n";
// The header without its version number, so that Parse_Counts can tell a counts file of another
// version from a file that is no counts file at all.
constexpr const char* COUNTS_KIND = "zr4-dido counts ";
// Six characters long; the length check in Parse_Counts (6 + 8 + 1) depends on it.
constexpr const char* CRC_WORD = "crc32 ";
// The new file written beside the counts file, then renamed over it.
constexpr const char* NEW_SUFFIX = ".new";
// A counts file is a few lines; anything much larger is not one.
constexpr std::size_t MAX_COUNTS_BYTES = 4096;
// How soon a save that failed is tried again, at the least.
constexpr Millis RETRY_MS = 10000;

// Reads errno when called, so it must come before any other call that may change errno.
std::string Errno_Text()
{
    return std::strerror(errno);
}

// Loops because write may take only part of the text; EINTR is retried, and a return of 0 counts
// as failure so the loop cannot spin.
bool Write_All(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The file at `path`, at most MAX_COUNTS_BYTES + 1 of it: false with `error`
// (and errno) when it cannot be read or is not a regular file.
bool Read_Whole(const std::string& path, std::string& text, std::string& error)
{
    // O_NOFOLLOW makes a symlink fail with ELOOP, which is reported as not a regular file;
    // O_NONBLOCK keeps a FIFO at the path from blocking the open before fstat rejects it.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errno == ELOOP ? "not a regular file" : Errno_Text();
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        error = "not a regular file";
        // Load tests errno for ENOENT or ENOTDIR to decide "missing"; EINVAL here, and EIO below,
        // make it refuse the file instead.
        errno = EINVAL;
        return false;
    }
    // One byte more than the limit, so an oversized file reads as MAX_COUNTS_BYTES + 1 bytes and
    // Parse_Counts refuses it as too long.
    char buffer[MAX_COUNTS_BYTES + 1];
    std::size_t got = 0;
    while (got < sizeof buffer) {
        const ssize_t n = read(fd, buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = Errno_Text();
            close(fd);
            errno = EIO;
            return false;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    text.assign(buffer, got);
    return true;
}

// A whole decimal number 0 to 2^32-1, nothing else.
bool Parse_Count(const std::string& text, std::uint32_t& value)
{
    // Leading zeros are refused, so each count has one spelling. Ten digits still allow
    // "4294967296", which strtoull reads as 2^32; the check below refuses it.
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    const unsigned long long number = std::strtoull(text.c_str(), nullptr, 10);
    if (number > UINT32_MAX) {
        return false;
    }
    value = static_cast<std::uint32_t>(number);
    return true;
}

} // namespace

void Pulse_Counters::Set_Edge(int index, protocol::Edge_Kind kind)
{
    edges_.at(static_cast<std::size_t>(index)) = kind;
}

bool Pulse_Counters::Count(std::vector<Edge>& edges)
{
    bool counted = false;
    for (Edge& edge : edges) {
        const auto i = static_cast<std::size_t>(edge.index);
        const protocol::Edge_Kind kind = edges_.at(i);
        // Rising counts edges to a nonzero level, falling counts edges to 0, and both counts every
        // edge. Example: falling with level 0 gives false == false, so the edge is counted. Every
        // edge gets the pin's current count either way.
        if (kind == protocol::Edge_Kind::both ||
            (kind == protocol::Edge_Kind::rising) == (edge.level != 0)) {
            ++counts_.at(i); // wraps from 2^32-1 to 0
            counted = true;
        }
        edge.pulses = counts_.at(i);
    }
    return counted;
}

std::uint32_t Crc32(const std::string& text)
{
    // Bitwise CRC-32 with initial value and final inversion of all ones; 0u - (crc & 1u) is all
    // ones when the low bit is set and 0 otherwise, so the XOR needs no branch.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : text) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

std::string Counts_Text(const Pulse_Counts& counts)
{
    // The header, then one "<pin> <count>" line per pin in index order, then "crc32 " and eight
    // lowercase hex digits of all that.
    std::string text = COUNTS_HEADER;
    for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
        text +=
            Text_Of_Index(i) + " " + std::to_string(counts.at(static_cast<std::size_t>(i))) + "\n";
    }
    char crc[32];
    std::snprintf(crc, sizeof crc, "%s%08" PRIx32 "\n", CRC_WORD, Crc32(text));
    return text + crc;
}

bool Parse_Counts(const std::string& text, Pulse_Counts& counts, std::string& why)
{
    // The kind is checked before the version and the version before the size, so the message names
    // the most basic fault first.
    if (!text.starts_with(COUNTS_KIND)) {
        why = "not a zr4-dido counts file";
        return false;
    }
    if (!text.starts_with(COUNTS_HEADER)) {
        why = "a counts file of another version (" +
              text.substr(0, std::min(text.find('\n'), std::size_t{40})) + ")";
        return false;
    }
    if (text.size() > MAX_COUNTS_BYTES) {
        why = "too long for a counts file";
        return false;
    }
    // The last line: "crc32 " and 8 hex digits of everything before it.
    const std::size_t crc_at = text.rfind(std::string("\n") + CRC_WORD);
    const std::size_t crc_line = crc_at == std::string::npos ? crc_at : crc_at + 1;
    if (crc_line == std::string::npos || text.size() != crc_line + 6 + 8 + 1 ||
        text.back() != '\n') {
        why = "cut short or damaged: it does not end with its checksum line";
        return false;
    }
    const std::string body = text.substr(0, crc_line);
    char expected[16];
    std::snprintf(expected, sizeof expected, "%08" PRIx32, Crc32(body));
    // Compared byte for byte with the lowercase digits %08x writes, so uppercase digits fail.
    if (text.compare(crc_line + 6, 8, expected) != 0) {
        why = "damaged: its checksum does not match its content";
        return false;
    }
    Pulse_Counts read{};
    std::size_t at = std::strlen(COUNTS_HEADER);
    for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
        const std::size_t end = body.find('\n', at);
        // A missing newline gives an empty line, which fails the pin prefix test below.
        const std::string line = end == std::string::npos ? "" : body.substr(at, end - at);
        const std::string pin = Text_Of_Index(i) + " ";
        if (!line.starts_with(pin) ||
            !Parse_Count(line.substr(pin.size()), read.at(static_cast<std::size_t>(i)))) {
            why = "no count for pin " + Text_Of_Index(i) + " where it belongs";
            return false;
        }
        at = end + 1;
    }
    // Extra lines between the last pin's line and the checksum line are refused.
    if (at != body.size()) {
        why = "lines after the last pin's";
        return false;
    }
    // `counts` changes only on success.
    counts = read;
    return true;
}

Counter_Store::Counter_Store(std::string folder)
    : folder_(std::move(folder)), path_(folder_ + "/" + COUNTS_FILE)
{
}

Counter_Store::Loaded Counter_Store::Load() const
{
    Loaded loaded;
    std::string text;
    std::string why;
    if (!Read_Whole(path_, text, why)) {
        if (errno == ENOENT || errno == ENOTDIR) { // no file, or no folder (logged)
            loaded.message = path_ + ": no counts file yet; the pulse counters start from 0";
            return loaded;
        }
        why = "cannot be read: " + why;
    } else if (Parse_Counts(text, loaded.counts, why)) {
        loaded.kind = Loaded::Kind::read;
        loaded.message = "pulse counters read from " + path_;
        return loaded;
    }
    loaded.kind = Loaded::Kind::refused;
    loaded.counts = {};
    // The aside name adds the current time in seconds to the path.
    const std::string aside = path_ + ".bad-" + std::to_string(std::time(nullptr));
    loaded.message = path_ + ": refused, " + why;
    if (rename(path_.c_str(), aside.c_str()) == 0) {
        loaded.message += "; set aside as " + aside;
    } else {
        loaded.message += "; cannot set it aside (" + Errno_Text() + ")";
    }
    loaded.message += "; the pulse counters start from 0";
    return loaded;
}

bool Counter_Store::Save(const Pulse_Counts& counts, std::string& error) const
{
    const std::string fresh = path_ + NEW_SUFFIX;
    const std::string text = Counts_Text(counts);
    // O_TRUNC overwrites a counts.new left by an interrupted save; O_NOFOLLOW refuses a symlink at
    // that name.
    const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        error = fresh + ": " + Errno_Text();
        return false;
    }
    const bool written = Write_All(fd, text) && fsync(fd) == 0;
    // Taken before close, which may change errno; a failing close after a good write reports its
    // own errno instead.
    const std::string write_error = Errno_Text();
    if (close(fd) != 0 || !written) {
        error = fresh + ": " + (written ? Errno_Text() : write_error);
        // No partial counts.new is left, and the old counts file stays as it was.
        unlink(fresh.c_str());
        return false;
    }
    if (rename(fresh.c_str(), path_.c_str()) != 0) {
        error = path_ + ": " + Errno_Text();
        unlink(fresh.c_str());
        return false;
    }
    // The rename itself is on disk once the folder is.
    const int dir = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0) {
        error = folder_ + ": " + Errno_Text();
        if (dir >= 0) {
            close(dir);
        }
        return false;
    }
    close(dir);
    return true;
}

namespace {

// Whether the folder holds nothing but the counts file and its kin (a
// folder of other things is not the daemon's to give away).
bool Only_Counts_Files(const std::string& folder)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return false;
    }
    bool only = true;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        // Any name starting with "counts" counts as kin: counts.new and counts.bad-* among them.
        only = only && (name == "." || name == ".." || name.starts_with(COUNTS_FILE));
    }
    closedir(dir);
    return only;
}

} // namespace

void Prepare_State_Dir(const std::string& state_dir, const std::string& user)
{
    if (mkdir(state_dir.c_str(), 0750) == 0) {
        log::Info("created " + state_dir);
    } else if (errno != EEXIST) {
        log::Error("cannot create " + state_dir + ": " + Errno_Text() +
                   "; the pulse counters cannot be kept");
        return;
    }
    // Only a daemon running as root, handing off to a user other than root, changes ownership.
    const passwd* account = user == "root" || geteuid() != 0 ? nullptr : getpwnam(user.c_str());
    if (account == nullptr) {
        return; // stays with the user it runs as
    }
    const std::string counts = state_dir + "/" + COUNTS_FILE;
    for (const std::string& path : {state_dir, counts}) {
        struct stat info {};
        // lstat and lchown work on the link itself. Only root-owned directories or regular files
        // are given away, and a directory only when it holds nothing but counts files.
        if (lstat(path.c_str(), &info) != 0 || info.st_uid != 0 ||
            !(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode)) ||
            (S_ISDIR(info.st_mode) && !Only_Counts_Files(path))) {
            continue;
        }
        if (lchown(path.c_str(), account->pw_uid, account->pw_gid) != 0) {
            std::string message = "cannot give ";
            message.append(path).append(" to ").append(user).append(": ").append(Errno_Text());
            log::Error(message.append("; the pulse counters may not be saved"));
        }
    }
}

bool Counter_Store::Writable(std::string& error) const
{
    // A save needs write and search rights on the folder to create counts.new and rename it.
    if (access(folder_.c_str(), W_OK | X_OK) != 0) {
        error = folder_ + ": " + Errno_Text();
        return false;
    }
    return true;
}

Kept_Pulses::Kept_Pulses(std::string state_dir) : store_(std::move(state_dir)) {}

void Kept_Pulses::Configure(int save_s,
                            const std::array<protocol::Edge_Kind, ZR4DIDO_PIN_COUNT>& edges,
                            Millis now)
{
    // Cast before multiplying; 3600 s gives 3,600,000 ms.
    save_ms_ = static_cast<Millis>(save_s) * 1000;
    for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
        counters_.Set_Edge(i, edges.at(static_cast<std::size_t>(i)));
    }
    // A pending save is rescheduled with the new interval. While saves are failing, the retry
    // timer is left as it is.
    if (dirty_ && !failing_) {
        timer_.Disarm();
        Changed(now);
    }
}

void Kept_Pulses::Load()
{
    const Counter_Store::Loaded loaded = store_.Load();
    // Taken even when the file was missing or refused; the counts are then zeros.
    counters_.Take(loaded.counts);
    // Set even after a refusal: the bad file was moved aside, so saves may write a new one.
    loaded_ = true;
    if (loaded.kind == Counter_Store::Loaded::Kind::refused) {
        log::Error(loaded.message);
    } else {
        log::Info(loaded.message);
    }
    // Said now rather than at the first save, which may be long after.
    std::string error;
    if (!store_.Writable(error)) {
        Log_Save_Failure(error);
    }
}

void Kept_Pulses::Log_Save_Failure(const std::string& error)
{
    if (!failing_) {
        log::Error("cannot save the pulse counters: " + error +
                   " (said once until a save works; counting goes on)");
    }
    failing_ = true;
}

void Kept_Pulses::Count(std::vector<Edge>& edges, Millis now)
{
    if (counters_.Count(edges)) {
        Changed(now);
    }
}

void Kept_Pulses::Preset(int index, std::uint32_t pulses, Millis now)
{
    counters_.Preset(index, pulses);
    Changed(now);
}

void Kept_Pulses::Changed(Millis now)
{
    dirty_ = true;
    // An armed timer already covers this change; changes gather until it fires.
    if (timer_.Armed()) {
        return; // a save is due, or a retry after a failure
    }
    if (save_ms_ == 0) {
        Save(now);
    } else {
        timer_.Arm(now + save_ms_); // the changes of one interval in one save
    }
}

void Kept_Pulses::Save(Millis now)
{
    // Nothing is saved before Load, so a counts file that was never read is never overwritten.
    if (!loaded_ || !dirty_) {
        return;
    }
    std::string error;
    if (!store_.Save(counters_.Values(), error)) {
        Log_Save_Failure(error);
        // The retry waits at least RETRY_MS: with save_ms_ 0 it comes after 10,000 ms, with 30,000
        // after 30,000.
        timer_.Arm(now + std::max(save_ms_, RETRY_MS));
        return;
    }
    dirty_ = false;
    // A save that works ends the failing state and says so once.
    if (failing_) {
        log::Info("pulse counters saved to " + store_.Path() + " again");
        failing_ = false;
    }
}

void Kept_Pulses::Stop()
{
    // Cleared so that a failure of this last save is logged even if an earlier one was.
    failing_ = false; // the last chance: a failure is said again
    timer_.Disarm();
    Save(common::Monotonic_Ms());
}

} // namespace zr4::didod
