#include "service/TaskLeftovers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "common/TaskIndexFile.h"
#include "service/DataStream.h"
#include "service/TaskFileNames.h"

namespace sorrel {

namespace {

bool isRegular(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Last written before the time; false when it cannot be told (kept).
bool writtenBefore(const std::string& path, std::filesystem::file_time_type time) {
    std::error_code ec;
    const std::filesystem::file_time_type written = std::filesystem::last_write_time(path, ec);
    return !ec && written < time;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir))
        names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// "FILE.tmp.XXXXXX" as the atomic replace names its temporary file, for a FILE that ends with tail.
bool isReplaceLeftover(const std::string& name, const std::string& tail) {
    const size_t at = name.rfind(".tmp.");
    return at != std::string::npos && name.size() == at + 11 && endsWith(name.substr(0, at), tail);
}

// The temporary file an unlisted index names, and whether the index holds any block; false when it is
// no index of ours.
bool readIndex(const std::string& path, std::string& temp, bool& holdsData) {
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, bytes) || bytes.size() < size_t(kTaskIndexHeaderSize)) return false;
    temp = ReadTaskIndexHeader(bytes.data()).TempFileName;
    holdsData = false;
    TTaskIndex index;
    TFileLayout layout;
    if (bytes.size() == size_t(kTaskIndexHeaderSize)) return true;
    if (!DecodeTaskIndex(bytes.data(), int64_t(bytes.size()), index, layout)) {
        holdsData = true;  // not understood: kept
        return true;
    }
    holdsData =
        std::any_of(index.BlockBitmap.begin(), index.BlockBitmap.end(), [](uint8_t b) { return b != 0; });
    return true;
}

}  // namespace

std::vector<std::string> RemoveTaskLeftovers(const std::vector<std::string>& listed,
                                             const std::vector<std::string>& claimed,
                                             const std::string& listFile,
                                             std::filesystem::file_time_type runStart) {
    std::vector<std::string> removed;
    auto remove = [&](const std::string& path) {
        if (isRegular(path) && ::unlink(path.c_str()) == 0) removed.push_back(path);
    };
    const std::set<std::string> listedSet(listed.begin(), listed.end());
    std::set<std::string> claimedSet(claimed.begin(), claimed.end());
    std::set<std::string> folders;
    for (const std::string& line : listed)
        if (!FolderOf(line).empty()) folders.insert(FolderOf(line));

    // A listed index claims its temporary file whether or not its task could be read; when one cannot
    // be read at all, no temporary file of its folder is taken for a leftover.
    std::set<std::string> unsure;
    for (const std::string& line : listed) {
        std::string temp;
        bool holdsData = true;
        if (readIndex(line, temp, holdsData))
            claimedSet.insert(temp);
        else if (isRegular(line))
            unsure.insert(FolderOf(line));
    }

    for (const std::string& folder : folders) {
        const std::vector<std::string> names = namesIn(folder);
        // Indexes first: one with data keeps the temporary file it names.
        std::vector<std::string> emptyIndexes;
        for (const std::string& name : names) {
            const std::string path = folder + name;
            if (!endsWith(name, ".sdd") || listedSet.count(path) || !isRegular(path)) continue;
            std::string temp;
            bool holdsData = true;
            if (!readIndex(path, temp, holdsData)) continue;
            if (holdsData) {
                claimedSet.insert(temp);
            } else if (writtenBefore(path, runStart)) {
                emptyIndexes.push_back(path);
            } else {
                claimedSet.insert(temp);  // an add of this run, its line not written yet
            }
        }
        for (const std::string& path : emptyIndexes)
            remove(path);
        for (const std::string& name : names) {
            const std::string path = folder + name;
            const bool strayTemp =
                name.rfind("_tmp_", 0) == 0 && !claimedSet.count(path) && !unsure.count(folder);
            if (strayTemp || (isReplaceLeftover(name, ".sdd") && writtenBefore(path, runStart))) remove(path);
        }
    }
    const std::string listFolder = FolderOf(listFile);
    if (!listFolder.empty())
        for (const std::string& name : namesIn(listFolder))
            if (isReplaceLeftover(name, NameOf(listFile)) && writtenBefore(listFolder + name, runStart))
                remove(listFolder + name);
    return removed;
}

}  // namespace sorrel
