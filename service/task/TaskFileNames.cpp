#include "service/task/TaskFileNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <filesystem>
#include <functional>
#include <random>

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

namespace {

// Where the file system keeps no birth time, a file the service makes carries a random claim id in
// this extended attribute: a freed inode is given to the next new file at once, and that file (a
// person's, another data folder's) does not carry it. Written before the file has data, so it never
// depends on what the file holds.
constexpr const char* kClaimAttribute = "user.sorrel.claim";
constexpr size_t kClaimIdSize = 16;

std::string newClaimId() {
    std::random_device random;
    const uint64_t id = (uint64_t(random()) << 32) ^ uint64_t(random());
    char text[kClaimIdSize + 1];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(id));
    return std::string(text, kClaimIdSize);
}

// The claim id an attribute read gave; empty when there is none (or none of ours).
std::string claimIdFrom(const char* value, ssize_t size) {
    if (size != ssize_t(kClaimIdSize)) return {};
    const std::string id(value, kClaimIdSize);
    return id.find_first_not_of("0123456789abcdef") == std::string::npos ? id : std::string();
}

std::string claimIdAt(const std::string& path) {
    char value[kClaimIdSize + 1];
    return claimIdFrom(value, ::lgetxattr(path.c_str(), kClaimAttribute, value, sizeof value));
}

std::string claimIdOf(int fd) {
    char value[kClaimIdSize + 1];
    return claimIdFrom(value, ::fgetxattr(fd, kClaimAttribute, value, sizeof value));
}

// The file's own claim id, given one first when it has none; empty where the file system takes none.
std::string claimIdMadeFor(int fd) {
    if (std::string id = claimIdOf(fd); !id.empty()) return id;
    const std::string id = newClaimId();
    if (::fsetxattr(fd, kClaimAttribute, id.data(), id.size(), 0) != 0) return {};
    return claimIdOf(fd);
}

std::string identityOf(const struct statx& st, const std::function<std::string()>& claimId) {
    if (!S_ISREG(st.stx_mode)) return {};
    std::string identity = "F" + std::to_string(::makedev(st.stx_dev_major, st.stx_dev_minor)) + ":" +
                           std::to_string(uint64_t(st.stx_ino));
    // A file deleted and another made may get the same inode at once; its birth time tells them apart
    // where the file system keeps one, and the claim id where it does not.
    if (st.stx_mask & STATX_BTIME)
        identity += ":" + std::to_string(st.stx_btime.tv_sec) + "." + std::to_string(st.stx_btime.tv_nsec);
    else if (const std::string id = claimId(); !id.empty())
        identity += ":c" + id;
    return identity;
}

// An identity of the device and inode alone (made where the file system keeps no birth time and
// takes no claim id, or by an earlier version) names every file later given that inode too.
bool toldApart(const std::string& identity) {
    const size_t first = identity.find(':');
    return first != std::string::npos && identity.find(':', first + 1) != std::string::npos;
}

constexpr unsigned kIdentityFields = STATX_TYPE | STATX_INO | STATX_BTIME;

bool statFd(int fd, struct statx& st) {
    return ::statx(fd, "", AT_EMPTY_PATH, kIdentityFields, &st) == 0;
}

}  // namespace

std::string DataFileIdentity(const std::string& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kIdentityFields, &st) != 0) return {};
    return identityOf(st, [&] { return claimIdAt(path); });
}

std::string MadeFileIdentity(int fd) {
    struct statx st {};
    if (!statFd(fd, st)) return {};
    return identityOf(st, [&] { return claimIdMadeFor(fd); });
}

std::string MadeFileIdentity(const std::string& path) {
    // Opened without following a link or waiting on a FIFO: only a regular file gets a claim id.
    const TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return {};
    return MadeFileIdentity(fd.Get());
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
    if (identity[0] == 'F') return toldApart(identity) && DataFileIdentity(path) == identity;
    if (identity[0] != 'T') return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<uint8_t> header(static_cast<size_t>(kTaskIndexHeaderSize));
    if (!fd || ::pread(fd.Get(), header.data(), header.size(), 0) != ssize_t(header.size())) return false;
    const TTaskIndexHeader read = ReadTaskIndexHeader(header.data());
    return TaskIndexIdentity(read.CreateTime, read.MainUrl) == identity;
}

namespace {

enum class TClaim { Made, Taken, Unrecorded, Failed };

// Names the unnamed file fd at path, never over anything there; 0 or an errno (EEXIST: taken).
int nameUnnamed(int fd, const std::string& path) {
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    // Without the capability an empty path asks for, the descriptor's link in /proc names the file.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
}

// Makes the empty temporary file at temp, recorded (with paths) before it has its name. Never
// truncates or follows what is there: an existing file or link means the name is taken.
TClaim claimTemp(const std::string& temp, const std::vector<std::string>& paths,
                 const TFileNameChecks& checks) {
    const TUniqueFd unnamed(::open(ContainingFolder(temp).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
    if (unnamed) {
        const std::string identity = MadeFileIdentity(unnamed.Get());
        if (!identity.empty()) {
            if (checks.Making && !checks.Making(paths, identity)) return TClaim::Unrecorded;
            const int err = nameUnnamed(unnamed.Get(), temp);
            if (err == 0) return TClaim::Made;
            if (err == EEXIST) return TClaim::Taken;
            // Cannot be named here: made by name below (recorded again, its identity once it is there).
        }
    }
    if (checks.Making && !checks.Making(paths, std::string())) return TClaim::Unrecorded;
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno == EEXIST || PathExists(temp) ? TClaim::Taken : TClaim::Failed;
    ::close(fd);
    if (checks.Identify) checks.Identify(temp);
    return TClaim::Made;
}

}  // namespace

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
    const auto made = [&](const std::string& path) {
        return !path.empty() && PathExists(path) && checks.Made && checks.Made(path);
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
        if (temp != checks.OwnTemp || !made(temp)) {
            if (PathExists(temp)) continue;
            const TClaim claim = claimTemp(temp, {temp, index}, checks);
            if (claim == TClaim::Unrecorded) return false;
            if (claim != TClaim::Made) {
                if (checks.Released)
                    checks.Released(index == checks.OwnIndex ? std::vector{temp} : std::vector{temp, index});
                if (claim == TClaim::Failed) return false;
                continue;
            }
            // The claim the task held under its earlier name is no longer needed by anyone.
            if (made(checks.OwnTemp) && checks.OwnTemp != temp && RemovePath(checks.OwnTemp) &&
                checks.Released)
                checks.Released({checks.OwnTemp});
        } else if (checks.Making && !checks.Making({temp, index}, std::string())) {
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
