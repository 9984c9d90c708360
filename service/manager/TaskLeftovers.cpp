#include "service/manager/TaskLeftovers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "common/TaskIndexFile.h"
#include "platform/Files.h"
#include "service/storage/DataStream.h"
#include "service/task/TaskFileNames.h"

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

// "FILE.tmp.XXXXXX" as the atomic replace names its temporary file for FILE.
bool isReplaceLeftover(const std::string& name, const std::string& file) {
    return name.size() == file.size() + 11 && name.compare(0, file.size() + 5, file + ".tmp.") == 0;
}

// The temporary file a listed index names; false when it cannot be read as an index of ours.
bool tempNamedBy(const std::string& path, std::string& temp) {
    // The header alone: an index of a huge file is read no further.
    int err = 0;
    auto stream = TDataFileStream::OpenRead(path, err);
    if (!stream) return false;
    std::vector<uint8_t> header(static_cast<size_t>(kTaskIndexHeaderSize));
    if (ReadFully(*stream, header.data(), header.size(), 0) != int64_t(header.size())) return false;
    temp = ReadTaskIndexHeader(header.data()).TempFileName;
    return true;
}

// The replace's leftovers of each file, last written before the time.
void removeReplaceLeftovers(const std::set<std::string>& files, std::filesystem::file_time_type before,
                            const std::function<void(const std::string&)>& remove) {
    std::map<std::string, std::vector<std::string>> byFolder;
    for (const std::string& file : files)
        if (!FolderOf(file).empty()) byFolder[FolderOf(file)].push_back(NameOf(file));
    for (const auto& [folder, owners] : byFolder)
        for (const std::string& name : namesIn(folder))
            for (const std::string& owner : owners)
                if (isReplaceLeftover(name, owner) && writtenBefore(folder + name, before))
                    remove(folder + name);
}

}  // namespace

std::vector<std::string> RemoveTaskLeftovers(const TLeftoverSweep& sweep,
                                             std::vector<std::string>* strangers) {
    std::vector<std::string> removed;
    auto remove = [&](const std::string& path) {
        if (isRegular(path) && ::unlink(path.c_str()) == 0) removed.push_back(path);
    };
    std::set<std::string> claimed(sweep.Claimed.begin(), sweep.Claimed.end());
    claimed.insert(sweep.Listed.begin(), sweep.Listed.end());
    // A listed index claims its temporary file whether or not its task could be read; when one cannot
    // be read at all, no temporary file of its folder is taken for a leftover.
    std::set<std::string> unsure;
    for (const std::string& line : sweep.Listed) {
        std::string temp;
        if (tempNamedBy(line, temp)) {
            claimed.insert(temp);
        } else if (isRegular(line)) {
            unsure.insert(FolderOf(line));
        } else {
            // A line kept while its disk is away claims the data file its index would name.
            const std::string named = endsWith(line, ".sdd") ? line.substr(0, line.size() - 4) : line;
            claimed.insert(FolderOf(line) + "_tmp_" + NameOf(named));
        }
    }
    for (const std::string& path : sweep.Earlier) {
        if (claimed.count(path)) continue;
        if (NameOf(path).rfind("_tmp_", 0) == 0 && unsure.count(FolderOf(path))) continue;
        const auto identity = sweep.Identities.find(path);
        if (identity == sweep.Identities.end() || !FileHasIdentity(path, identity->second)) {
            if (strangers && isRegular(path)) strangers->push_back(path);
            continue;
        }
        remove(path);
    }
    std::set<std::string> indexes;
    for (const auto* paths : {&sweep.Earlier, &sweep.Listed, &sweep.Claimed})
        for (const std::string& path : *paths)
            if (endsWith(path, ".sdd")) indexes.insert(path);
    removeReplaceLeftovers(indexes, sweep.RunStart, remove);
    removeReplaceLeftovers({sweep.OwnFiles.begin(), sweep.OwnFiles.end()}, sweep.RunStart, remove);
    return removed;
}

}  // namespace sorrel
