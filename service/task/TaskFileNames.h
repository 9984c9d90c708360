// The names of a task's files: destination, temporary data file ("_tmp_" + name beside it) and index
// file (destination + ".sdd"), chosen so that no existing file and no other task's file is taken;
// a taken name.ext becomes name(1).ext, name(2).ext ... up to 99.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sorrel {

struct TTaskFileNames {
    std::string FileName;  // without folder
    std::string DestFileName;
    std::string TempFileName;
    std::string IndexFileName;
};

// "a.zip" with n 0 is "a.zip", with n 2 "a(2).zip"; a name without extension gets "(n)" at its end.
std::string NumberedFileName(const std::string& name, int n);
std::string NameOf(const std::string& path);

// What the ledger of made files keeps of a file, so a path taken over by someone else (another data
// folder's task, a person) is never taken for the service's own. A data file: its device and inode,
// "F<dev>:<ino>", then its birth time where the file system keeps one, else ":c" and the claim id the
// service gave the file in an extended attribute where the file system takes one (empty when there is
// no regular file at path). An index is replaced whole at each save, so it is known by its task
// instead: "T" and a checksum of the creation time and address its header holds.
std::string DataFileIdentity(const std::string& path);
// The same of a file the service has just made, at path or open (one not named yet included): where
// the file system keeps no birth time, the file is given its claim id first (a new one when it has
// none). Empty when it is not a regular file.
std::string MadeFileIdentity(const std::string& path);
std::string MadeFileIdentity(int fd);
std::string TaskIndexIdentity(double createTime, const std::string& mainUrl);
// An index's identity with its task's address after it, so a task whose folder is away at start (a disk
// not mounted) is still listed with its address; the address an identity carries (empty when none).
std::string TaskIndexIdentityWithAddress(double createTime, const std::string& mainUrl);
std::string AddressInIdentity(const std::string& identity);
// Whether the regular file at path is the one the identity names; never for an empty identity, nor for
// one of a device and inode alone, which a file given that inode later would have too.
bool FileHasIdentity(const std::string& path, const std::string& identity);

// What AssignFileNames asks of its caller.
struct TFileNameChecks {
    // Whether another task uses a destination or index path.
    std::function<bool(const std::string&)> DestinationInUse;
    std::function<bool(const std::string&)> IndexInUse;
    // The task's own temporary file and index (empty for a new task): never taken for a stranger's.
    // The temporary file counts as its own only when Made says the service made it.
    std::string OwnTemp;
    std::string OwnIndex;
    std::function<bool(const std::string&)> Made;
    // Told the temporary file and index before the temporary file is made (the ledger of made files;
    // false: they could not be recorded, and nothing is made), with the temporary file's identity
    // when it is known before its name is (empty otherwise); Identify then gets the temporary file
    // once it is there without one. Released gets the paths again when the name was taken after all,
    // and the task's own temporary file when the task takes another name.
    std::function<bool(const std::vector<std::string>&, const std::string& tempIdentity)> Making;
    std::function<void(const std::string&)> Identify;
    std::function<void(const std::vector<std::string>&)> Released;
};

// Chooses the names in place: a name is taken when its destination, temporary file or index exists
// (unless it is the task's own) or another task uses it. Creates the destination folder with its
// parents. The temporary file is made (empty) and stays: it is the name's claim, which no other
// service on the same folder can make too, and later the task's data file. It is made unnamed first
// where the file system can, so the ledger has its identity before it has a name: a kill at any
// moment leaves no file the ledger does not know for its own. A task that takes another name than
// its own temporary file's gives that file up (removed). False when no free name is found in 100
// tries, the files cannot be recorded or the temporary file cannot be created at all; the names are
// then left as they were.
bool AssignFileNames(TTaskFileNames& names, const TFileNameChecks& checks);

}  // namespace sorrel
