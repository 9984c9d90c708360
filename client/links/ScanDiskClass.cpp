/*
 * Search resolves the start folder's real path as root_, marks the folder as seen, and calls Scan,
 * which lists one folder and recurses into its subfolders. An entry is classed from its d_type,
 * and fstatat is called only for links and unknown types. A link is kept only when its resolved
 * target lies under root_. Folders are entered once per device/inode pair, up to MaxDepth. Regular
 * files then pass the hidden, name and extension filters before OnFound. CountFiles reuses Scan in
 * a count-only mode.
 */
#include "client/links/ScanDiskClass.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/Tick.h"

namespace sorrel {

namespace {

// Only ASCII letters are lowered; other bytes, UTF-8 included, stay as they are.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool containsIgnoringCase(const std::string& text, const std::vector<std::string>& parts) {
    const std::string low = lower(text);
    for (const std::string& part : parts)
        if (!part.empty() && low.find(lower(part)) != std::string::npos) return true;
    return false;
}

TDateTime modifiedTime(const struct stat& st) {
    TDateTime result = 0;
    // A time that does not convert gives 0 rather than a partial value.
    if (!UnixTimeToLocalDateTime(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec), result))
        result = 0;
    return result;
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

std::string IncludeTrailingPathDelimiter(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

void TSearchFile::SetExtensions(std::string list) {
    // The closing dot lets ExtMatch search for ".av." so that the list ".mp3.avi" (stored as
    // ".mp3.avi.") does not match "x.av".
    if (!list.empty() && list.back() != '.') list += '.';
    extensions_ = std::move(list);
}

void TSearchFile::RaiseError(const std::string& message) {
    throw ESearchFileError(message);
}

bool TSearchFile::ExtMatch(const std::string& name) {
    const size_t dot = name.rfind('.');
    // A name without an extension would find the list's own dots.
    if (dot == std::string::npos || dot + 1 == name.size()) return false;
    // For "x.mp3" the dot is at 1 and ".mp3." is searched for. "x." ends in its dot and is
    // rejected like "x".
    return lower(extensions_).find(lower(name.substr(dot)) + ".") != std::string::npos;
}

bool TSearchFile::IsSkipFolder(const std::string& path) {
    return containsIgnoringCase(path, SkipFolders);
}

bool TSearchFile::NameMatch(const std::string& path) {
    return containsIgnoringCase(path, Names);
}

bool TSearchFile::Search(const std::string& folder) {
    unreadable_.clear();
    seen_.clear();
    const std::string start = IncludeTrailingPathDelimiter(folder);
    std::unique_ptr<char, decltype(&free)> real(realpath(start.c_str(), nullptr), &free);
    // A start folder that realpath cannot resolve is recorded as unreadable, and the search
    // returns true because it was not stopped.
    if (!real) {
        unreadable_.push_back(start);
        return true;
    }
    root_ = IncludeTrailingPathDelimiter(real.get());
    struct stat st {};
    // Marking the start as seen stops a link inside the tree that points back to it from being
    // entered again.
    if (stat(start.c_str(), &st) == 0) seen_.insert({st.st_dev, st.st_ino});
    return Scan(start, 0);
}

bool TSearchFile::Scan(const std::string& folder, int level) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir) {
        unreadable_.push_back(folder);
        return true;
    }
    const int dirFd = dirfd(dir.get());
    while (dirent* entry = readdir(dir.get())) {
        // Stop is checked at each entry, and a false result returns at once through every level of
        // the recursion.
        if (Stopped()) return false;
        if (Pause) Sleep(PauseMs);
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const bool hidden = name[0] == '.';
        // A hidden entry gets past this point only when AttrMask has faHidden. Even then a hidden
        // file is reported only in count mode, because the report test below drops it.
        if (hidden && (AttrMask & faHidden) == 0) continue;
        const std::string path = folder + name;
        struct stat st {};
        unsigned char type = entry->d_type;
        bool haveStat = false;
        // DT_UNKNOWN comes from file systems that leave d_type empty; both it and a link need a
        // no-follow stat to learn the real kind.
        if (type == DT_LNK || type == DT_UNKNOWN) {
            if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISLNK(st.st_mode)) {
                // A link counts only when what it names lies inside the tree.
                std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
                if (!real || stat(real.get(), &st) != 0) continue;
                const std::string target = IncludeTrailingPathDelimiter(real.get());
                // target ends in "/" like root_, so with root "/data/" a target "/data2/x/" does
                // not count as inside.
                if (target.compare(0, root_.size(), root_) != 0) continue;
            }
            haveStat = true;
            // For a link, st now describes its target, so seen_ records the target folder's device
            // and inode.
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            if ((AttrMask & faDirectory) == 0) continue;
            // A folder known from d_type alone still needs a stat for its time and for the
            // device/inode pair checked against seen_.
            if (!haveStat && fstatat(dirFd, entry->d_name, &st, 0) != 0) continue;
            if (ReportFolders && OnFound)
                OnFound(*this, folder,
                        TSearchRec{name, 0, faDirectory | (hidden ? faHidden : 0u), modifiedTime(st)});
            // With MaxDepth 3, folders at levels 1 to 3 are entered and the subfolders of a
            // level-3 folder are not. The insert into seen_ is tested last, so a folder refused
            // for depth or skip is not marked as seen.
            if (Recurse && level + 1 <= MaxDepth && !(Skip && IsSkipFolder(path)) &&
                seen_.insert({st.st_dev, st.st_ino}).second) {
                if (!Scan(path + "/", level + 1)) return false;
            }
            continue;
        }
        // Pipes, devices and sockets are never opened.
        if (type != DT_REG) continue;
        // Count mode reports every regular file before any filter or stat, hidden ones included.
        if (countOnly_) {
            if (OnFound) OnFound(*this, folder, TSearchRec{name, 0, faArchive, 0});
            continue;
        }
        if (!ReportFiles || hidden || (NameFilter && !NameMatch(folder)) || (ExtFilter && !ExtMatch(name)))
            continue;
        // The stat waits until a file has passed the filters, so a filtered-out file costs no
        // extra call.
        if (!haveStat && fstatat(dirFd, entry->d_name, &st, 0) != 0) continue;
        if (OnFound) OnFound(*this, folder, TSearchRec{name, st.st_size, faArchive, modifiedTime(st)});
    }
    return true;
}

int64_t TSearchFile::CountFiles(const std::string& folder, const std::atomic<bool>* stop) {
    // Counting needs no sizes: a file is known by its directory entry alone.
    TSearchFile counter;
    int64_t count = 0;
    counter.StopFlag = stop;
    counter.countOnly_ = true;
    // INT_MAX - 1 keeps level + 1 <= MaxDepth true at any depth without overflow.
    counter.MaxDepth = INT_MAX - 1;
    counter.AttrMask = faAnyFile;
    counter.OnFound = [&count](TSearchFile&, const std::string&, const TSearchRec&) { ++count; };
    // The result is dropped, so a stopped count returns what it counted so far.
    counter.Search(folder);
    return count;
}

}  // namespace sorrel
