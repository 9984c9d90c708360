#include "client/ui/ClientUtils.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/AtomicFile.h"
#include "platform/AutostartEntry.h"
#include "platform/IniFile.h"
#include "platform/ShellFolders.h"
#include "platform/Text.h"

namespace sorrel {
std::string UrlEncode(std::string_view bytes) {
    // For "a b/é" the output is "a+b%2f%c3%a9", é being the UTF-8 bytes C3 A9.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
            std::string_view("!$'()*-.@_").find(c) != std::string_view::npos) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0x0F];
        }
    }
    return out;
}

std::string UrlDecode(std::string_view bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '%') {
            // The doubled percent is checked first, so "%%41" gives "%41".
            if (i + 1 < bytes.size() && bytes[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            // Fewer than two characters after "%" ("ab%4") or a non-hex digit ("%4g") empties the
            // whole result.
            if (i + 2 >= bytes.size()) return {};
            const int hi = HexDigitValue(bytes[i + 1]), lo = HexDigitValue(bytes[i + 2]);
            if (hi < 0 || lo < 0) return {};
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

bool IsDigitOrControlKey(char16_t key) {
    // Backspace (8) and the other control codes pass; Enter (13) does not.
    return (key >= u'0' && key <= u'9') || (key < 32 && key != 13);
}

std::string IncludeTrailingPathDelimiter(const std::string& path) {
    if (path.empty() || path.back() == '/') return path;
    return path + "/";
}

bool IsDotDirectory(std::string_view name) {
    return name == "." || name == "..";
}

void ListFilesRecursive(std::vector<std::string>& list, const std::string& folder, int depth,
                        const std::atomic<bool>* cancel) {
    namespace fs = std::filesystem;
    const std::string base = IncludeTrailingPathDelimiter(folder);
    std::error_code error;
    std::vector<std::string> files, folders;
    // A folder that cannot be opened adds nothing. A read error ends this folder's loop but keeps
    // the entries read so far.
    for (fs::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
        if (cancel != nullptr && cancel->load()) return;
        const std::string name = it->path().filename().string();
        std::error_code kind;
        // A link to a folder is neither listed nor walked. A link to a file, a dangling link, or
        // an entry whose kind cannot be read is listed as a file.
        if (it->is_symlink(kind)) {
            if (!fs::is_directory(it->path(), kind)) files.push_back(base + name);
        } else if (it->is_directory(kind)) {
            folders.push_back(name);
        } else {
            files.push_back(base + name);
        }
    }
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    list.insert(list.end(), files.begin(), files.end());
    // Depth 1 lists the folder, its children at 0 and its grandchildren at -1, which stop here.
    if (depth < 0) return;
    for (const std::string& name : folders) {
        if (cancel != nullptr && cancel->load()) return;
        ListFilesRecursive(list, base + name, depth - 1, cancel);
    }
}

std::string ReadIniString(const std::string& file, const std::string& section, const std::string& key,
                          const std::string& def) {
    std::string value = TIniFile(file).ReadString(section, key, def);
    // resize counts bytes.
    if (value.size() > 255) value.resize(255);
    return value;
}

bool WriteIniString(const std::string& file, const std::string& section, const std::string& key,
                    const std::string& value) {
    return TIniFile(file).WriteString(section, key, value);
}

std::string ClientDesktopEntryPath() {
    return XdgDataHome() + "/applications/sorrel.desktop";
}

bool RegisterClientDesktopEntry(const std::string& program) {
    // Only an absolute path without control bytes goes into the entry; a newline would end the
    // Exec line early.
    if (program.empty() || program[0] != '/' || std::any_of(program.begin(), program.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20;
        }))
        return false;
    const std::string text =
        "[Desktop Entry]\nType=Application\nName=VarroSorrel\nExec=" + DesktopExecCommand(program) +
        " %u\nMimeType=x-scheme-handler/sorrel;\nTerminal=false\nNoDisplay=true\n";
    const std::string path = ClientDesktopEntryPath();
    std::ifstream in(path, std::ios::binary);
    std::stringstream old;
    old << in.rdbuf();
    std::error_code ignored;
    std::filesystem::create_directories(XdgDataHome() + "/applications", ignored);
    // A missing entry reads as empty and so differs; the file is replaced only when its text
    // changed.
    if (old.str() != text && ReplaceFileAtomically(path, text) != 0) return false;
    TIniFile mimeApps(XdgConfigHome() + "/mimeapps.list");
    // Nothing is written when this entry is already the default handler.
    if (mimeApps.ReadString("Default Applications", "x-scheme-handler/sorrel", "") == "sorrel.desktop")
        return true;
    std::filesystem::create_directories(XdgConfigHome(), ignored);
    return mimeApps.WriteString("Default Applications", "x-scheme-handler/sorrel", "sorrel.desktop");
}

}  // namespace sorrel
