/*
 * Locates the previous version's files under one data folder and tells old from current format by
 * their first two bytes. It also keeps the record of unconverted files as lines of "size mtime
 * path". DetectOldData combines the format checks with IsLeftAlone, so a recorded, unchanged file
 * is not offered. AddLeftAlone rewrites the record and drops stale lines; IsLeftAlone compares a
 * file's present stamp with each line.
 */
#include "client/legacy/OldDataFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/DownIndexFile.h"
#include "common/TaskListText.h"
#include "platform/AtomicFile.h"

namespace sorrel {
namespace {

bool startsWith(const std::string& path, const char* mark) {
    std::ifstream in(path, std::ios::binary);
    char head[2];
    // A missing or one-byte file fails the read, so the answer is false.
    return in.read(head, 2) && head[0] == mark[0] && head[1] == mark[1];
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "size modification-time path" of a file that exists; empty otherwise.
std::string stampLine(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    // Seconds and nanoseconds are combined into one count: 5 s and 7 ns give 5000000007.
    const long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return std::to_string(static_cast<long long>(st.st_size)) + " " + std::to_string(mtime) + " " + path;
}

// An old file counts unless a finished conversion already left it as it is now.
bool offered(const TOldDataPaths& paths, const std::string& path) {
    return !IsLeftAlone(paths.LeftAloneList, path);
}

// A file that cannot be read or is shorter than the two bytes of a signature is no old data.
bool holdsTwoBytes(const std::string& path) {
    if (!IsRegularFile(path)) return false;
    std::ifstream in(path, std::ios::binary);
    char head[2];
    return static_cast<bool>(in.read(head, 2));
}

}  // namespace

TOldDataPaths::TOldDataPaths(const std::string& dataDir)
    : DataDir(dataDir),
      TaskList(dataDir + "/DownTask.lst"),
      ShareList(dataDir + "/Data/UserData.db"),
      ShareListNew(dataDir + "/Data/UserData.db.bak"),
      History(dataDir + "/Data/HisData.db"),
      HistoryNew(dataDir + "/Data/HisData.db.bak"),
      LeftAloneList(dataDir + "/OldDataLeft.lst") {}

std::string KeptOldName(const std::string& path) {
    return path + ".old";
}

TOldDataFlags DetectOldData(const std::string& dataDir) {
    const TOldDataPaths paths(dataDir);
    TOldDataFlags flags;
    const std::vector<std::string> tasks = ReadTaskListFile(paths.TaskList);
    // Only the first line of the task list decides, and it must be a regular XML file.
    flags.TaskIndex = !tasks.empty() && IsRegularFile(tasks.front()) && IsXMLFile(tasks.front()) &&
                      offered(paths, tasks.front());
    flags.History =
        holdsTwoBytes(paths.History) && !HasSQLiteSignature(paths.History) && offered(paths, paths.History);
    flags.ShareList = holdsTwoBytes(paths.ShareList) && !HasShareListSignature(paths.ShareList) &&
                      offered(paths, paths.ShareList);
    return flags;
}

bool HasSQLiteSignature(const std::string& path) {
    return startsWith(path, "SQ");
}

bool HasShareListSignature(const std::string& path) {
    return startsWith(path, "CF");
}

std::vector<std::string> ReadTaskListFile(const std::string& path) {
    return TaskListLines(readText(path));
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsLeftAlone(const std::string& listPath, const std::string& path) {
    const std::string stamp = stampLine(path);
    // A file that does not exist has no stamp and never counts as left alone.
    if (stamp.empty()) return false;
    std::istringstream lines(readText(listPath));
    for (std::string line; std::getline(lines, line);)
        if (line == stamp) return true;
    return false;
}

bool AddLeftAlone(const std::string& listPath, const std::vector<std::string>& paths) {
    std::vector<std::string> kept;
    std::istringstream lines(readText(listPath));
    for (std::string line; std::getline(lines, line);) {
        // cut is the second blank, so the path after it may itself contain blanks: "10 5000000007
        // /d/a b.db" yields "/d/a b.db". A line with fewer than two blanks has no cut and is
        // dropped.
        const size_t cut = line.find(' ', line.find(' ') + 1);
        // A line survives only while its file's present stamp still equals it, so changed or
        // removed files fall out.
        if (cut != std::string::npos && stampLine(line.substr(cut + 1)) == line) kept.push_back(line);
    }
    for (const std::string& path : paths) {
        const std::string stamp = stampLine(path);
        // A file already recorded unchanged is not listed twice, and a missing file adds nothing.
        if (!stamp.empty() && std::find(kept.begin(), kept.end(), stamp) == kept.end()) kept.push_back(stamp);
    }
    std::string text;
    for (const std::string& line : kept)
        text += line + "\n";
    // The whole record is rewritten at once; the result is true only when the replacement reports
    // 0.
    return ReplaceFileAtomically(listPath, text) == 0;
}

}  // namespace sorrel
