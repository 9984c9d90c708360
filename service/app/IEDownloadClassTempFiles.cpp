#include "service/app/IEDownloadClassTempFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/AtomicFile.h"

namespace sorrel {

namespace {

constexpr const char kByteOrderMark[] = "\xEF\xBB\xBF";

}  // namespace

bool RemoveTempPath(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR;
    // A folder goes only when it is empty: a path handed to us as a temporary file must never take a
    // tree of the user's files with it.
    const int result = S_ISDIR(info.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    if (result == 0) return true;
    return errno == ENOENT;
}

TTempFileList::TTempFileList(std::string listFile) : listFile_(std::move(listFile)) {}

std::string TTempFileList::Encode(const std::vector<std::string>& entries) {
    std::string image = kByteOrderMark;
    for (const std::string& entry : entries)
        image += entry + "\r\n";
    return image;
}

std::vector<std::string> TTempFileList::Decode(const std::string& image) {
    std::string_view text(image);
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(3);
    std::vector<std::string> entries;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) entries.emplace_back(line);
    }
    return entries;
}

void TTempFileList::Load() {
    std::ifstream in(listFile_, std::ios::binary);
    std::vector<std::string> entries;
    if (in) entries = Decode(std::string(std::istreambuf_iterator<char>(in), {}));
    std::lock_guard lock(lock_);
    entries_ = std::move(entries);
}

void TTempFileList::Add(const std::string& path) {
    std::lock_guard lock(lock_);
    entries_.push_back(path);
    saveLocked();
}

int TTempFileList::RetryDeletions() {
    std::lock_guard lock(lock_);
    int removed = 0;
    for (size_t i = entries_.size(); i-- > 0;) {
        if (!RemoveTempPath(entries_[i])) continue;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        ++removed;
    }
    if (removed > 0) saveLocked();
    return removed;
}

std::vector<std::string> TTempFileList::Entries() const {
    std::lock_guard lock(lock_);
    return entries_;
}

bool TTempFileList::Empty() const {
    std::lock_guard lock(lock_);
    return entries_.empty();
}

void TTempFileList::saveLocked() {
    ReplaceFileAtomically(listFile_, Encode(entries_));
}

}  // namespace sorrel
