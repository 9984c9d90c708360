/*
 * Creates, reads and removes XDG autostart desktop entries in the config home's autostart folder.
 * plainName checks each name before any path is built, so a name cannot reach outside that folder.
 * The Exec line comes from DesktopExecValue, with env(1) put in front when a data folder override
 * is set. Entries are written to a temporary file named with the pid, fsynced and renamed into
 * place, and failures become text plus strerror through fail.
 */
#include "platform/AutostartEntry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/Files.h"
#include "platform/ShellFolders.h"
#include "platform/UniqueFd.h"

namespace sorrel {
namespace {

// error may be null; the caller's false return is then the only report.
void fail(std::string* error, const std::string& what, int code) {
    if (error != nullptr) *error = what + ": " + std::strerror(code);
}

bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

// Exec= quoting of the desktop-entry format: the path in double quotes with its reserved characters
// escaped, then the string escapes of the file format (backslash doubled) and "%" doubled.
std::string DesktopExecValue(const std::string& program) {
    std::string quoted = "\"";
    for (char c : program) {
        // Example: /opt/a"b becomes "/opt/a\"b" here. The second pass doubles that backslash,
        // giving "/opt/a\\"b", and turns each % into %%.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else
            out += c;
    }
    return out;
}

std::string DesktopExecCommand(const std::string& program) {
    const std::string dataDir = DataDirOverride();
    if (dataDir.empty()) return DesktopExecValue(program);
    // The env assignment is quoted as one word too, so a data folder with spaces stays whole.
    return "/usr/bin/env " + DesktopExecValue("SORREL_DATA_DIR=" + dataDir) + " " + DesktopExecValue(program);
}

std::string AutostartEntryPath(const std::string& name) {
    return XdgConfigHome() + "/autostart/" + name + ".desktop";
}

bool AutostartEntryExists(const std::string& name) {
    struct stat st {};
    // lstat counts a symlink as existing even when its target is gone.
    return plainName(name) && ::lstat(AutostartEntryPath(name).c_str(), &st) == 0;
}

bool WriteAutostartEntry(const std::string& name, const std::string& program, std::string* error,
                         const std::string& arguments) {
    // The program must be absolute and free of line breaks and NUL. The arguments are appended to
    // Exec without escaping, so they also refuse quotes, backticks, $, % and backslash.
    if (!plainName(name) || program.empty() || program[0] != '/' ||
        program.find_first_of(std::string("\n\r\0", 3)) != std::string::npos ||
        arguments.find_first_of(std::string("\n\r\0\"'`$%\\", 9)) != std::string::npos) {
        fail(error, "invalid autostart entry", EINVAL);
        return false;
    }
    std::string dir = XdgConfigHome() + "/autostart";
    // Only the last component of each folder is created, so a missing parent of the config home
    // fails here.
    if (::mkdir(XdgConfigHome().c_str(), 0700) != 0 && errno != EEXIST) {
        fail(error, XdgConfigHome(), errno);
        return false;
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        fail(error, dir, errno);
        return false;
    }
    std::string text = "[Desktop Entry]\nType=Application\nName=" + name +
                       "\nExec=" + DesktopExecCommand(program) + (arguments.empty() ? "" : " " + arguments) +
                       "\nX-GNOME-Autostart-enabled=true\n";
    std::string path = AutostartEntryPath(name);
    std::string temp = path + ".tmp" + std::to_string(::getpid());
    // O_NOFOLLOW makes the open fail if the temporary name is a symlink, and the pid suffix keeps
    // two processes from sharing one temporary.
    TUniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) {
        fail(error, temp, errno);
        return false;
    }
    bool ok = WriteAll(file.Get(), text) && ::fsync(file.Get()) == 0;
    // errno is kept before the close, which could change it. If the rename fails, the rename's
    // errno replaces it.
    int code = errno;
    file.Reset();
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
    if (ok) code = errno;
    ::unlink(temp.c_str());
    fail(error, path, code);
    return false;
}

std::string ReadAutostartExec(const std::string& name) {
    if (!plainName(name)) return {};
    std::ifstream in(AutostartEntryPath(name));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Exec=", 0) == 0) return line.substr(5);
    return {};
}

bool RemoveAutostartEntry(const std::string& name, std::string* error) {
    if (!plainName(name)) {
        fail(error, "invalid autostart entry", EINVAL);
        return false;
    }
    std::string path = AutostartEntryPath(name);
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    fail(error, path, errno);
    return false;
}

}  // namespace sorrel
