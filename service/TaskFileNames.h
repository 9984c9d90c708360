// The names of a task's files: destination, temporary data file ("_tmp_" + name beside it) and index
// file (destination + ".sdd"), chosen so that no existing file and no other task's file is taken;
// a taken name.ext becomes name(1).ext, name(2).ext ... up to 99.
#pragma once

#include <functional>
#include <string>

namespace sorrel {

struct TTaskFileNames {
    std::string FileName;  // without folder
    std::string DestFileName;
    std::string TempFileName;
    std::string IndexFileName;
};

// "a.zip" with n 0 is "a.zip", with n 2 "a(2).zip"; a name without extension gets "(n)" at its end.
std::string NumberedFileName(const std::string& name, int n);
std::string FolderOf(const std::string& path);
std::string NameOf(const std::string& path);

// Chooses the names in place. destinationInUse and indexInUse say whether another task uses a path.
// Creates the destination folder with its parents. False when no free name is found in 100 tries or
// the temporary file cannot be created at all; the names are then left as they were.
bool AssignFileNames(TTaskFileNames& names, const std::function<bool(const std::string&)>& destinationInUse,
                     const std::function<bool(const std::string&)>& indexInUse);

}  // namespace sorrel
