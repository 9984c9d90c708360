#include "service/manager/TaskFileLedger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "common/Encrypt.h"
#include "platform/AtomicFile.h"
#include "service/storage/DataStream.h"

namespace sorrel {

namespace {

// The first format: the kind, the path and a NUL, no checksum.
constexpr char kOldMade = '+';
constexpr char kOldReleased = '-';
// Now: the kind, the CRC-32 of the rest as 8 hex digits, a field kept empty, 0x01, the path and a NUL
// (no path holds a NUL).
constexpr char kMade = 'M';
constexpr char kReleased = 'R';
constexpr char kFieldEnd = '\x01';
constexpr size_t kCrcDigits = 8;

std::string crcText(const std::string& body) {
    char text[kCrcDigits + 1];
    std::snprintf(text, sizeof text, "%08x", CalcCRC32(body.data(), int(body.size())));
    return std::string(text, kCrcDigits);
}

std::string recordsOf(char kind, const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& path : paths) {
        if (path.empty()) continue;
        const std::string body = std::string(1, kFieldEnd) + path;
        text += kind;
        text += crcText(std::string(1, kind) + body);
        text += body;
        text += '\0';
    }
    return text;
}

// One whole record's kind and path; false when it is damaged.
bool parseRecord(const std::string& record, char& kind, std::string& path) {
    if (record.empty()) return false;
    kind = record[0];
    if (kind == kOldMade || kind == kOldReleased) {
        path = record.substr(1);
        return !path.empty();
    }
    if ((kind != kMade && kind != kReleased) || record.size() < 1 + kCrcDigits + 2) return false;
    const std::string body = record.substr(1 + kCrcDigits);
    if (record.compare(1, kCrcDigits, crcText(std::string(1, kind) + body)) != 0) return false;
    const size_t fieldEnd = body.find(kFieldEnd);
    if (fieldEnd == std::string::npos) return false;
    path = body.substr(fieldEnd + 1);
    return !path.empty();
}

void readRecords(const std::vector<uint8_t>& bytes, std::set<std::string>& held) {
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = at;
        while (end < bytes.size() && bytes[end] != 0)
            ++end;
        char kind = 0;
        std::string path;
        if (end == bytes.size() ||
            !parseRecord(std::string(reinterpret_cast<const char*>(bytes.data()) + at, end - at), kind,
                         path)) {
            // What follows may have released any path made so far: none of them is trusted.
            held.clear();
            return;
        }
        if (kind == kMade || kind == kOldMade) held.insert(path);
        if (kind == kReleased || kind == kOldReleased) held.erase(path);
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
    pending_.clear();
    std::vector<uint8_t> bytes;
    if (!path.empty() && ReadWholeFile(path, bytes)) readRecords(bytes, earlier_);
    fd_ = TUniqueFd();
    end_ = -1;
    unsynced_ = false;
    if (path.empty()) return;
    // The data folder may not be there before the list's first write.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    fd_ = openForAppend(path);
}

int TTaskFileLedger::append(char kind, const std::vector<std::string>& paths) {
    if (path_.empty()) return 0;
    if (!fd_) {
        fd_ = openForAppend(path_);
        end_ = -1;
    }
    if (!fd_) return errno;
    if (end_ < 0) end_ = ::lseek(fd_.Get(), 0, SEEK_END);
    if (end_ < 0) return errno;
    const std::string text = recordsOf(kind, paths);
    // One write: a kill keeps it whole. A short write (a full disk) is cut off again, so the next
    // record does not follow a torn one.
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_.Get(), text.data() + done, text.size() - done);
        if (n <= 0) {
            const int failed = n < 0 ? errno : EIO;
            if (done > 0 && ::ftruncate(fd_.Get(), end_) != 0) end_ = -1;
            return failed;
        }
        done += size_t(n);
    }
    end_ += int64_t(text.size());
    unsynced_ = true;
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
        // Made again after a release that is still pending: the release is over.
        pending_.erase(path);
    }
    return true;
}

bool TTaskFileLedger::Released(const std::vector<std::string>& paths) {
    std::lock_guard guard(lock_);
    for (const std::string& path : paths) {
        earlier_.erase(path);
        current_.erase(path);
    }
    if (append(kReleased, paths) == 0) return true;
    for (const std::string& path : paths)
        if (!path.empty()) pending_.insert(path);
    return false;
}

int TTaskFileLedger::Settle() {
    std::lock_guard guard(lock_);
    if (path_.empty()) return 0;
    if (!pending_.empty()) {
        if (const int failed = append(kReleased, {pending_.begin(), pending_.end()}); failed != 0)
            return failed;
        pending_.clear();
    }
    if (!unsynced_) return 0;
    if (!fd_ || ::fdatasync(fd_.Get()) != 0) return fd_ ? errno : EIO;
    unsynced_ = false;
    return 0;
}

std::vector<std::string> TTaskFileLedger::Pending() {
    std::lock_guard guard(lock_);
    return {pending_.begin(), pending_.end()};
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
    for (const std::string& path : pending_)
        earlier_.erase(path);
    std::vector<std::string> all(earlier_.begin(), earlier_.end());
    all.insert(all.end(), current_.begin(), current_.end());
    // Appends wait on the lock meanwhile, and go to the new file from then on.
    const bool replaced = ReplaceFileAtomically(path_, recordsOf(kMade, all), 0600) == 0;
    if (replaced) {
        fd_ = openForAppend(path_);
        end_ = -1;
        unsynced_ = false;
        // The new file holds none of them: nothing is left to release.
        pending_.clear();
    }
    return replaced;
}

}  // namespace sorrel
