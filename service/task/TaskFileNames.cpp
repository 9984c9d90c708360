#include "service/task/TaskFileNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <filesystem>

#include "common/CommonFunc.h"
#include "common/Encrypt.h"
#include "common/TaskIndexFile.h"
#include "platform/Files.h"
#include "platform/UniqueFd.h"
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

std::string DataFileIdentity(const std::string& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &st) !=
            0 ||
        !S_ISREG(st.stx_mode))
        return {};
    std::string identity = "F" + std::to_string(::makedev(st.stx_dev_major, st.stx_dev_minor)) + ":" +
                           std::to_string(uint64_t(st.stx_ino));
    // A file deleted and another made may get the same inode at once; its birth time tells them apart
    // where the file system keeps one.
    if (st.stx_mask & STATX_BTIME)
        identity += ":" + std::to_string(st.stx_btime.tv_sec) + "." + std::to_string(st.stx_btime.tv_nsec);
    return identity;
}

std::string TaskIndexIdentity(double createTime, const std::string& mainUrl) {
    uint64_t bits = 0;
    std::memcpy(&bits, &createTime, sizeof bits);
    std::string text(8, '\0');
    for (size_t i = 0; i < 8; ++i)
        text[i] = char(bits >> (8 * i));
    text += mainUrl;
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", CalcCRC32(text.data(), int(text.size())));
    return "T" + std::string(crc, 8);
}

namespace {
constexpr char kAddressMark = '\x02';
}  // namespace

std::string TaskIndexIdentityWithAddress(double createTime, const std::string& mainUrl) {
    std::string address = mainUrl;
    std::erase(address, '\x01');
    std::erase(address, '\0');
    return TaskIndexIdentity(createTime, mainUrl) + kAddressMark + address;
}

std::string AddressInIdentity(const std::string& identity) {
    const size_t mark = identity.find(kAddressMark);
    return mark == std::string::npos ? std::string() : identity.substr(mark + 1);
}

bool FileHasIdentity(const std::string& path, const std::string& given) {
    const std::string identity = given.substr(0, given.find(kAddressMark));
    if (identity.empty()) return false;
    if (identity[0] == 'F') return DataFileIdentity(path) == identity;
    if (identity[0] != 'T') return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<uint8_t> header(static_cast<size_t>(kTaskIndexHeaderSize));
    if (!fd || ::pread(fd.Get(), header.data(), header.size(), 0) != ssize_t(header.size())) return false;
    const TTaskIndexHeader read = ReadTaskIndexHeader(header.data());
    return TaskIndexIdentity(read.CreateTime, read.MainUrl) == identity;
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
