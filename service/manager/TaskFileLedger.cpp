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
// Now: the kind, the CRC-32 of the rest as 8 hex digits, the file's identity (empty when not known;
// it holds no 0x01), 0x01, the path and a NUL (no path holds a NUL). A "made" record without an
// identity keeps the one a held path has.
constexpr char kMade = 'M';
constexpr char kReleased = 'R';
constexpr char kFieldEnd = '\x01';
constexpr size_t kCrcDigits = 8;

std::string crcText(const std::string& body) {
    char text[kCrcDigits + 1];
    std::snprintf(text, sizeof text, "%08x", CalcCRC32(body.data(), int(body.size())));
    return std::string(text, kCrcDigits);
}

std::string recordsOf(char kind, const std::vector<std::string>& paths,
                      const std::vector<std::string>& identities = {}) {
    std::string text;
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        if (path.empty()) continue;
        std::string identity = i < identities.size() ? identities[i] : std::string();
        std::erase(identity, kFieldEnd);
        std::erase(identity, '\0');
        const std::string body = identity + kFieldEnd + path;
        text += kind;
        text += crcText(std::string(1, kind) + body);
        text += body;
        text += '\0';
    }
    return text;
}

// One whole record's kind, path and identity; false when it is damaged.
bool parseRecord(const std::string& record, char& kind, std::string& path, std::string& identity) {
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
    identity = body.substr(0, fieldEnd);
    path = body.substr(fieldEnd + 1);
    return !path.empty();
}

void readRecords(const std::vector<uint8_t>& bytes, std::map<std::string, std::string>& held) {
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = at;
        while (end < bytes.size() && bytes[end] != 0)
            ++end;
        char kind = 0;
        std::string path;
        std::string identity;
        const std::string record(reinterpret_cast<const char*>(bytes.data()) + at, end - at);
        if (end == bytes.size() || !parseRecord(record, kind, path, identity)) {
            // What follows may have released any path made so far: none of them is trusted.
            held.clear();
            return;
        }
        if (kind == kMade || kind == kOldMade) {
            std::string& known = held[path];
            if (!identity.empty()) known = identity;
        }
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

int TTaskFileLedger::append(char kind, const std::vector<std::string>& paths,
                            const std::vector<std::string>& identities) {
    if (path_.empty()) return 0;
    if (!fd_) {
        fd_ = openForAppend(path_);
        end_ = -1;
    }
    if (!fd_) return errno;
    if (end_ < 0) end_ = ::lseek(fd_.Get(), 0, SEEK_END);
    if (end_ < 0) return errno;
    const std::string text = recordsOf(kind, paths, identities);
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

bool TTaskFileLedger::Making(const std::vector<std::string>& paths, int* error,
                             const std::vector<std::string>& identities) {
    std::lock_guard guard(lock_);
    if (const int failed = append(kMade, paths, identities); failed != 0) {
        if (error) *error = failed;
        return false;
    }
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        if (path.empty()) continue;
        std::string identity = i < identities.size() ? identities[i] : std::string();
        if (identity.empty()) {
            // As the reader sees it: a record without an identity keeps the one held.
            if (auto it = earlier_.find(path); it != earlier_.end()) identity = it->second;
            if (auto it = current_.find(path); it != current_.end()) identity = it->second;
        }
        earlier_.erase(path);
        current_[path] = identity;
        // Made again after a release that is still pending: the release is over.
        pending_.erase(path);
    }
    return true;
}

void TTaskFileLedger::Identify(const std::string& path, const std::string& identity) {
    std::lock_guard guard(lock_);
    auto it = current_.find(path);
    if (it == current_.end() || identity.empty()) return;
    // Not written: the entry stays without one, which only keeps the file from the sweep.
    if (append(kMade, {path}, {identity}) == 0) it->second = identity;
}

std::string TTaskFileLedger::IdentityOf(const std::string& path) {
    std::lock_guard guard(lock_);
    if (auto it = current_.find(path); it != current_.end()) return it->second;
    if (auto it = earlier_.find(path); it != earlier_.end()) return it->second;
    return {};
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
    TUniqueFd sync;
    {
        std::lock_guard guard(lock_);
        if (path_.empty()) return 0;
        if (!pending_.empty()) {
            if (const int failed = append(kReleased, {pending_.begin(), pending_.end()}); failed != 0)
                return failed;
            pending_.clear();
        }
        if (!unsynced_) return 0;
        if (!fd_) return EIO;
        sync = TUniqueFd(::fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0));
        if (!sync) return errno;
        unsynced_ = false;
    }
    // Synced off the lock: records are made under the list's and tasks' locks, which never wait on
    // the disk.
    if (::fdatasync(sync.Get()) == 0) return 0;
    const int failed = errno;
    std::lock_guard guard(lock_);
    unsynced_ = true;
    return failed;
}

std::vector<std::string> TTaskFileLedger::Pending() {
    std::lock_guard guard(lock_);
    return {pending_.begin(), pending_.end()};
}

std::vector<std::string> TTaskFileLedger::Earlier() {
    std::lock_guard guard(lock_);
    std::vector<std::string> paths;
    for (const auto& [path, identity] : earlier_)
        paths.push_back(path);
    return paths;
}

std::map<std::string, std::string> TTaskFileLedger::EarlierIdentities() {
    std::lock_guard guard(lock_);
    return earlier_;
}

std::set<std::string> TTaskFileLedger::Held() {
    std::lock_guard guard(lock_);
    std::set<std::string> held;
    for (const auto* entries : {&earlier_, &current_})
        for (const auto& [path, identity] : *entries)
            held.insert(path);
    return held;
}

bool TTaskFileLedger::Holds(const std::string& path) {
    std::lock_guard guard(lock_);
    return earlier_.count(path) || current_.count(path);
}

bool TTaskFileLedger::Compact(const std::vector<std::string>& keep) {
    std::lock_guard guard(lock_);
    if (path_.empty()) return false;
    std::map<std::string, std::string> kept;
    for (const std::string& path : keep)
        if (!current_.count(path) && !pending_.count(path)) {
            const auto it = earlier_.find(path);
            kept[path] = it == earlier_.end() ? std::string() : it->second;
        }
    earlier_ = std::move(kept);
    std::vector<std::string> all;
    std::vector<std::string> identities;
    for (const auto* entries : {&earlier_, &current_})
        for (const auto& [path, identity] : *entries) {
            all.push_back(path);
            identities.push_back(identity);
        }
    // Appends wait on the lock meanwhile, and go to the new file from then on.
    const bool replaced = ReplaceFileAtomically(path_, recordsOf(kMade, all, identities), 0600) == 0;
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
