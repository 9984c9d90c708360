// The task list file (DownTask.lst): one index path a line, UTF-8 with a byte-order mark, lines ended
// by CR LF. Written crash-safely (a whole new file replaces the old one); callers hold the manager's
// list lock around a read-change-write.
#pragma once

#include <string>
#include <vector>

namespace sorrel {

// The lines of the list; empty when the file does not exist. Accepts LF or CR LF and no mark.
std::vector<std::string> ReadTaskList(const std::string& path);
// Writes the lines, creating the folder when missing; false when the file could not be replaced.
bool WriteTaskList(const std::string& path, const std::vector<std::string>& lines);

}  // namespace sorrel
