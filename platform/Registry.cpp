/*
 * Stores registry keys and typed values as text hives, one file per root, each read whole, changed
 * in memory and rewritten on every change. withHive is the single door: it takes a flock on a side
 * ".lock" file (shared to read, exclusive to write), parses the hive, runs the operation, and
 * saves the formatted text atomically only after a successful write. Key paths are normalized and
 * folded to ASCII lower case for lookup, while the first spelling is kept for listing. RegKey
 * keeps only a root, a folded path and its access bits, so each call finds its key again.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/AtomicFile.h"
#include "platform/Process.h"
#include "platform/ShellFolders.h"
#include "platform/UniqueFd.h"

namespace sorrel {
namespace {

// The first line of every hive file; parseHive refuses a file without it.
constexpr std::string_view kHeader = "SorrelRegistry 1";

// Guards programName, so SetRegistryProgram and RegistryProgram may run on different threads.
std::mutex programLock;
std::string programName;  // empty: the executable's name

// Only ASCII letters fold; every other byte, UTF-8 included, compares as it is.
std::string fold(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "a\\b\" and "\a\b" are the same key; empty components are dropped.
std::string normalizePath(std::string_view path) {
    std::string out;
    size_t start = 0;
    // The loop runs once more when start equals the size, so the last component is appended. For
    // example, "\a\\b\" becomes "a\b".
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) {
            if (!out.empty()) out += '\\';
            out += path.substr(start, end - start);
        }
        start = end + 1;
    }
    return out;
}

// Windows' own limit; a deeper key path is refused, so a hostile hive cannot make a reader hold
// thousands of parent paths.
constexpr size_t kMaxKeyDepth = 512;

bool tooDeep(const std::string& normalizedPath) {
    // A path with 512 or more backslashes, that is 513 or more components, is too deep.
    return size_t(std::count(normalizedPath.begin(), normalizedPath.end(), '\\')) >= kMaxKeyDepth;
}

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
    size_t slash = path.rfind('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct Hive {
    struct Key {
        std::string name;                                                // the path as first created
        std::map<std::string, std::pair<std::string, RegValue>> values;  // folded name -> (name, value)
    };
    std::map<std::string, Key> keys;  // folded path -> key; the root is never stored

    // The empty folded path is the root, which always exists.
    bool has(const std::string& folded) const { return folded.empty() || keys.count(folded) != 0; }

    Key* find(const std::string& folded) {
        if (folded.empty()) return &rootKey;
        auto it = keys.find(folded);
        return it == keys.end() ? nullptr : &it->second;
    }

    // Creates the key and every missing parent. Walks up only as far as the first parent that exists,
    // so reading a hive (parents come first) costs one step a key line.
    void create(const std::string& path) {
        std::vector<std::string> missing;
        // Creating "a\b\c" when only "a" exists collects "a\b\c" and "a\b", stops at "a", and then
        // creates them parent first.
        for (std::string p = path; !p.empty() && !has(fold(p)); p = parentOf(p))
            missing.push_back(p);
        for (auto it = missing.rbegin(); it != missing.rend(); ++it)
            keys[fold(*it)].name = *it;
    }

    Key rootKey;  // values of the root itself
};

std::string escape(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        // Control bytes, space, '%' and DEL become %xx, so a written field never holds the
        // separating space or a line break. For example, "a b" becomes "a%20b".
        if (c <= 0x20 || c == '%' || c == 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool unescape(std::string_view s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // A '%' needs two more characters after it: "%4" at the end of the text fails, while "%41"
        // gives 'A'.
        if (i + 2 >= s.size()) return false;
        int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

bool unhex(std::string_view s, std::string& out) {
    // Two hex digits make one byte, so odd-length data cannot be whole bytes.
    if (s.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

std::string toHex(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char c : s) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// Splits "V name type hex" into its fields; the name and the data may be empty.
bool splitFields(std::string_view line, std::string_view (&fields)[4]) {
    // Field 0 is the "V" tag, and field 3 takes the rest of the line. "V  1 " gives an empty name,
    // type "1" and empty data.
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        size_t space = line.find(' ', start);
        if (space == std::string_view::npos) return false;
        fields[i] = line.substr(start, space - start);
        start = space + 1;
    }
    fields[3] = line.substr(start);
    return true;
}

// A file that is not a hive is an error, never read as empty: a write would erase what it holds.
bool parseHive(std::istream& in, Hive& hive) {
    std::string line;
    if (!std::getline(in, line) || line != kHeader) return false;
    // Values that come before the first K line belong to the root key.
    Hive::Key* current = &hive.rootKey;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line.starts_with("K ")) {
            std::string path;
            if (!unescape(std::string_view(line).substr(2), path)) return false;
            path = normalizePath(path);
            // One key that is too deep fails the whole file, so the file is never overwritten.
            if (tooDeep(path)) return false;
            hive.create(path);
            // current points into a std::map, whose nodes stay in place when later keys are
            // inserted.
            current = hive.find(fold(path));
        } else if (line.starts_with("V ")) {
            std::string_view fields[4];
            std::string name;
            RegValue value;
            if (!splitFields(line, fields) || !unescape(fields[1], name) || !unhex(fields[3], value.data))
                return false;
            // A type field that is not a number reads as 0.
            value.type = static_cast<RegType>(std::strtoul(std::string(fields[2]).c_str(), nullptr, 10));
            // Value names that repeat in one key, even in another case, keep the last line.
            current->values[fold(name)] = {name, std::move(value)};
        } else {
            // Any other kind of line makes the file not a hive.
            return false;
        }
    }
    return true;
}

std::string formatHive(const Hive& hive) {
    std::ostringstream out;
    out << kHeader << '\n';
    auto writeValues = [&](const Hive::Key& key) {
        for (const auto& [folded, entry] : key.values)
            out << "V " << escape(entry.first) << ' ' << static_cast<uint32_t>(entry.second.type) << ' '
                << toHex(entry.second.data) << '\n';
    };
    writeValues(hive.rootKey);
    // The map is ordered by folded path, and a parent path sorts before every path that extends
    // it. So on reading, each K line finds its parent already made, and create takes one step.
    for (const auto& [folded, key] : hive.keys) {
        out << "K " << escape(key.name) << '\n';
        writeValues(key);
    }
    return out.str();
}

std::string hiveFileName(RegRoot root) {
    switch (root) {
        case RegRoot::ClassesRoot:
            return "HKCR.reg";
        case RegRoot::LocalMachine:
            return "HKLM.reg";
        case RegRoot::CurrentUser:
            break;
    }
    // HKEY_CURRENT_USER gets one file per program, named after RegistryProgram.
    return "HKCU-" + RegistryProgram() + ".reg";
}

bool saveAtomically(const std::filesystem::path& file, const std::string& text) {
    // The hive is written with mode 0600, and only a zero return counts as saved.
    return ReplaceFileAtomically(file.string(), text, 0600) == 0;
}

// Runs an operation on the root's hive under the hive's lock; a changing operation (write) takes the
// lock exclusively and the hive is saved when the operation reports success.
bool withHive(RegRoot root, bool write, const std::function<bool(Hive&)>& operation) {
    namespace fs = std::filesystem;
    fs::path dir = RegistryRoot();
    fs::path file = dir / hiveFileName(root);
    std::error_code error;
    if (write) {
        fs::create_directories(dir, error);
        if (error) return false;
    } else if (!fs::exists(file, error)) {
        Hive empty;
        return operation(empty);
    }
    std::string lockName = file.string() + ".lock";
    // The lock lives on a separate file because the hive is replaced by rename, and a lock on the
    // replaced file would not carry over to the new one.
    TUniqueFd lock(::open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) return false;
    // A wait cut short by a signal is retried; any other error fails the call.
    while (flock(lock.Get(), write ? LOCK_EX : LOCK_SH) != 0)
        if (errno != EINTR) return false;

    Hive hive;
    std::ifstream in(file, std::ios::binary);
    // A file that vanished after the exists check reads as empty. A file that exists but does not
    // parse fails the call before the operation runs.
    if (in.is_open() && !parseHive(in, hive)) return false;
    if (!operation(hive)) return false;
    // Reads never save, and a failed operation leaves the file as it was.
    return !write || saveAtomically(file, formatHive(hive));
}

}  // namespace

std::string RegistryRoot() {
    const char* dir = std::getenv("SORREL_REGISTRY_DIR");
    // Only an absolute path is taken; an empty or relative one falls back to the XDG folder.
    if (dir != nullptr && dir[0] == '/') return dir;
    return XdgConfigHome() + "/sorrel/registry";
}

void SetRegistryProgram(std::string name) {
    std::lock_guard lock(programLock);
    programName = std::move(name);
}

std::string RegistryProgram() {
    {
        std::lock_guard lock(programLock);
        // The lock is released before /proc is read for the executable's name.
        if (!programName.empty()) return programName;
    }
    std::string name = std::filesystem::path(ProgramFile()).filename().string();
    return name.empty() ? "unknown" : name;
}

bool RegKey::Open(RegRoot root, std::string_view subKey, uint32_t access) {
    std::string path = fold(normalizePath(subKey));
    // Open only checks that the key exists; nothing is written, even to a missing hive.
    bool exists = withHive(root, false, [&](Hive& hive) { return hive.has(path); });
    open_ = exists;
    if (exists) {
        root_ = root;
        path_ = path;
        access_ = access;
    }
    return exists;
}

bool RegKey::Create(RegRoot root, std::string_view subKey, uint32_t access) {
    std::string path = normalizePath(subKey);
    // The path stays unfolded here so create records the caller's spelling.
    if (tooDeep(path)) return false;
    bool created = withHive(root, true, [&](Hive& hive) {
        hive.create(path);
        return true;
    });
    open_ = created;
    if (created) {
        root_ = root;
        path_ = fold(path);
        access_ = access;
    }
    return created;
}

bool RegKey::QueryValue(std::string_view name, RegValue& value) const {
    // Each call checks the access bits given at Open or Create.
    if (!open_ || (access_ & KEY_QUERY_VALUE) == 0) return false;
    return withHive(root_, false, [&](Hive& hive) {
        Hive::Key* key = hive.find(path_);
        if (key == nullptr) return false;
        auto it = key->values.find(fold(name));
        if (it == key->values.end()) return false;
        value = it->second.second;
        return true;
    });
}

bool RegKey::SetValue(std::string_view name, RegType type, std::string_view data) {
    if (!open_ || (access_ & KEY_SET_VALUE) == 0) return false;
    return withHive(root_, true, [&](Hive& hive) {
        Hive::Key* key = hive.find(path_);
        if (key == nullptr) return false;
        // Setting an existing value also replaces its stored spelling with this name.
        key->values[fold(name)] = {std::string(name), RegValue{type, std::string(data)}};
        return true;
    });
}

bool RegKey::DeleteValue(std::string_view name) {
    if (!open_ || (access_ & KEY_SET_VALUE) == 0) return false;
    return withHive(root_, true, [&](Hive& hive) {
        Hive::Key* key = hive.find(path_);
        return key != nullptr && key->values.erase(fold(name)) == 1;
    });
}

bool RegKey::EnumKeys(std::vector<std::string>& names) const {
    names.clear();
    if (!open_ || (access_ & KEY_ENUMERATE_SUB_KEYS) == 0) return false;
    return withHive(root_, false, [&](Hive& hive) {
        if (!hive.has(path_)) return false;
        std::string prefix = path_.empty() ? std::string() : path_ + "\\";
        // Keys under the prefix form one run of the sorted map, starting at lower_bound. Only
        // those with no further backslash are direct children: under "a", "a\b" is listed and
        // "a\b\c" is not.
        for (auto it = hive.keys.lower_bound(prefix); it != hive.keys.end(); ++it) {
            if (!it->first.starts_with(prefix)) break;
            if (it->first.find('\\', prefix.size()) == std::string::npos)
                names.push_back(lastComponent(it->second.name));
        }
        return true;
    });
}

bool RegKey::EnumValues(std::vector<std::string>& names) const {
    names.clear();
    if (!open_ || (access_ & KEY_QUERY_VALUE) == 0) return false;
    return withHive(root_, false, [&](Hive& hive) {
        Hive::Key* key = hive.find(path_);
        if (key == nullptr) return false;
        for (const auto& [folded, entry] : key->values)
            names.push_back(entry.first);
        return true;
    });
}

bool RegDeleteKey(RegRoot root, std::string_view subKey) {
    std::string path = fold(normalizePath(subKey));
    // The empty path is the root, which is never stored and cannot be deleted.
    if (path.empty()) return false;
    return withHive(root, true, [&](Hive& hive) {
        if (hive.keys.erase(path) == 0) return false;
        std::string prefix = path + "\\";
        // The prefix ends in a backslash, so deleting "a" removes "a\b" but leaves "ab".
        for (auto it = hive.keys.lower_bound(prefix); it != hive.keys.end() && it->first.starts_with(prefix);)
            it = hive.keys.erase(it);
        return true;
    });
}

}  // namespace sorrel
