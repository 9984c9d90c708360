#include "service/task/TaskFileNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>

#include "common/CommonFunc.h"
#include "platform/Files.h"
#include "service/storage/DataStream.h"

namespace sorrel {

namespace {

constexpr int kNameTries = 100;

// The index path for a destination: its name part cleaned of characters file names cannot hold.
std::string indexPathFor(const std::string& destination, const std::string& suffix) {
    return FolderOf(destination) + ReplaceInvalidFileNameChars(NameOf(destination) + suffix, false);
}

}  // namespace

std::string NumberedFileName(const std::string& name, int n) {
    if (n <= 0) return name;
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return name + "(" + std::to_string(n) + ")";
    return name.substr(0, dot) + "(" + std::to_string(n) + ")" + name.substr(dot);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool AssignFileNames(TTaskFileNames& names, const TFileNameChecks& checks) {
    const std::string folder = FolderOf(names.DestFileName);
    if (names.FileName.empty()) return false;
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
    }
    const auto inUse = [](const std::function<bool(const std::string&)>& check, const std::string& path) {
        return check && check(path);
    };
    for (int n = 0; n < kNameTries; ++n) {
        const std::string name = NumberedFileName(names.FileName, n);
        const std::string destination = folder + name;
        if (PathExists(destination) || inUse(checks.DestinationInUse, destination)) continue;
        const std::string previousIndex = names.IndexFileName;
        std::string index = indexPathFor(destination, ".sdd");
        if (index != previousIndex && !previousIndex.empty() && inUse(checks.IndexInUse, previousIndex)) {
            for (int k = 0; inUse(checks.IndexInUse, index); ++k)
                index = indexPathFor(destination, std::to_string(k) + ".sdd");
        }
        // An index or temporary file already there is someone else's (another data folder's task,
        // a person's file): the name is taken, and nothing of it is written over.
        if (index != checks.OwnIndex && PathExists(index)) continue;
        const std::string temp = folder + "_tmp_" + name;
        const bool ownTemp = temp == checks.OwnTemp && PathExists(temp) && checks.Made && checks.Made(temp);
        if (!ownTemp) {
            if (PathExists(temp)) continue;
            // Recorded before the probe makes it, so a kill leaves nothing the ledger does not hold.
            if (checks.Making && !checks.Making({temp, index})) return false;
            // The probe never truncates or follows what is there: an existing file or link is in use.
            const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0) {
                const int err = errno;
                if (checks.Released)
                    checks.Released(index == checks.OwnIndex ? std::vector{temp} : std::vector{temp, index});
                if (err != EEXIST && !PathExists(temp)) return false;
                continue;
            }
            ::close(fd);
            if (RemovePath(temp) && checks.Released) checks.Released({temp});
        } else if (checks.Making && !checks.Making({temp, index})) {
            return false;
        }
        names.FileName = name;
        names.DestFileName = destination;
        names.TempFileName = temp;
        names.IndexFileName = index;
        return true;
    }
    return false;
}

}  // namespace sorrel
