#include "service/manager/TaskFileLedger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/AtomicFile.h"
#include "service/storage/DataStream.h"

namespace sorrel {

namespace {

constexpr char kMade = '+';
constexpr char kReleased = '-';

// A record is its kind, the path and a NUL (no path holds one); a record cut short by a kill is
// ignored.
std::string recordsOf(char kind, const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& path : paths) {
        if (path.empty()) continue;
        text += kind;
        text += path;
        text += '\0';
    }
    return text;
}

void readRecords(const std::vector<uint8_t>& bytes, std::set<std::string>& held) {
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = at;
        while (end < bytes.size() && bytes[end] != 0)
            ++end;
        if (end == bytes.size()) break;
        if (end > at + 1) {
            const std::string path(reinterpret_cast<const char*>(bytes.data()) + at + 1, end - at - 1);
            if (bytes[at] == uint8_t(kMade)) held.insert(path);
            if (bytes[at] == uint8_t(kReleased)) held.erase(path);
        }
        at = end + 1;
    }
}

TUniqueFd openForAppend(const std::string& path) {
    return TUniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
}

}  // namespace

void TTaskFileLedger::Bind(const std::string& path) {
    std::lock_guard guard(lock_);
    if (path == path_) return;
    path_ = path;
    earlier_.clear();
    current_.clear();
    std::vector<uint8_t> bytes;
    if (!path.empty() && ReadWholeFile(path, bytes)) readRecords(bytes, earlier_);
    fd_ = TUniqueFd();
    if (path.empty()) return;
    // The data folder may not be there before the list's first write.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    fd_ = openForAppend(path);
}

int TTaskFileLedger::append(char kind, const std::vector<std::string>& paths) {
    if (path_.empty()) return 0;
    if (!fd_) fd_ = openForAppend(path_);
    if (!fd_) return errno;
    const std::string text = recordsOf(kind, paths);
    // One write: a kill keeps it whole or leaves no part of a record but a tail the reader skips.
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_.Get(), text.data() + done, text.size() - done);
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += size_t(n);
    }
    return 0;
}

bool TTaskFileLedger::Making(const std::vector<std::string>& paths, int* error) {
    std::lock_guard guard(lock_);
    if (const int failed = append(kMade, paths); failed != 0) {
        if (error) *error = failed;
        return false;
    }
    for (const std::string& path : paths) {
        if (path.empty()) continue;
        earlier_.erase(path);
        current_.insert(path);
    }
    return true;
}

void TTaskFileLedger::Released(const std::vector<std::string>& paths) {
    std::lock_guard guard(lock_);
    for (const std::string& path : paths) {
        earlier_.erase(path);
        current_.erase(path);
    }
    append(kReleased, paths);
}

std::vector<std::string> TTaskFileLedger::Earlier() {
    std::lock_guard guard(lock_);
    return {earlier_.begin(), earlier_.end()};
}

std::set<std::string> TTaskFileLedger::Held() {
    std::lock_guard guard(lock_);
    std::set<std::string> held = earlier_;
    held.insert(current_.begin(), current_.end());
    return held;
}

bool TTaskFileLedger::Holds(const std::string& path) {
    std::lock_guard guard(lock_);
    return earlier_.count(path) || current_.count(path);
}

bool TTaskFileLedger::Compact(const std::vector<std::string>& keep) {
    std::lock_guard guard(lock_);
    if (path_.empty()) return false;
    earlier_ = std::set<std::string>(keep.begin(), keep.end());
    for (const std::string& path : current_)
        earlier_.erase(path);
    std::vector<std::string> all(earlier_.begin(), earlier_.end());
    all.insert(all.end(), current_.begin(), current_.end());
    // Appends wait on the lock meanwhile, and go to the new file from then on.
    const bool replaced = ReplaceFileAtomically(path_, recordsOf(kMade, all), 0600) == 0;
    if (replaced) fd_ = openForAppend(path_);
    return replaced;
}

}  // namespace sorrel
