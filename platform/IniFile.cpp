/*
 * Reads and edits ini files line by line, keeping every untouched line as it was. Each read loads
 * the whole file again and locates a section, then a key, with case-insensitive names. Writes
 * become Change records, which either queue between BeginUpdate and EndUpdate or go straight to
 * apply. apply takes an exclusive flock on the containing folder, rereads the file, edits the
 * lines and hands the full text to ReplaceFileAtomically.
 */
#include "platform/IniFile.h"
#include "platform/Text.h"

#include "platform/AtomicFile.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace sorrel {
namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

bool sameName(const std::string& a, const std::string& b) {
    // std::tolower works byte by byte, so only single-byte letters fold; multibyte UTF-8 names
    // must match exactly.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// "[name]" gives name; anything else is not a section header.
bool sectionOf(const std::string& line, std::string& name) {
    const std::string t = TrimBlanks(line);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
    name = TrimBlanks(t.substr(1, t.size() - 2));
    return true;
}

// "key=value" gives both, trimmed; comments and lines without "=" give false.
bool entryOf(const std::string& line, std::string& key, std::string& value) {
    const std::string t = TrimBlanks(line);
    // Lines starting with "[" are refused so a malformed header never reads as a key. "a = b = c"
    // gives key "a" and value "b = c".
    if (t.empty() || t[0] == ';' || t[0] == '#' || t[0] == '[') return false;
    const auto eq = t.find('=');
    if (eq == std::string::npos) return false;
    key = TrimBlanks(t.substr(0, eq));
    value = TrimBlanks(t.substr(eq + 1));
    // A value in matching double quotes reads without them.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return !key.empty();
}

struct Range {
    size_t header = std::string::npos;  // index of the section header line
    size_t end = 0;                     // one past the section's last line
};

// The first section of that name, as Windows reads it.
Range findSection(const std::vector<std::string>& lines, const std::string& section) {
    Range r;
    std::string name;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!sectionOf(lines[i], name)) continue;
        // The first header after the match ends the range, whatever its name. A later section with
        // the same name is never seen.
        if (r.header != std::string::npos) {
            r.end = i;
            return r;
        }
        if (sameName(name, section)) r.header = i;
    }
    if (r.header != std::string::npos) r.end = lines.size();
    return r;
}

size_t findKey(const std::vector<std::string>& lines, const Range& r, const std::string& key) {
    if (r.header == std::string::npos) return std::string::npos;
    std::string k, v;
    for (size_t i = r.header + 1; i < r.end; ++i)
        if (entryOf(lines[i], k, v) && sameName(k, key)) return i;
    return std::string::npos;
}

bool parseInteger(const std::string& text, int64_t& out) {
    std::string t = TrimBlanks(text);
    if (t.empty()) return false;
    bool negative = false;
    size_t i = 0;
    if (t[0] == '-' || t[0] == '+') {
        negative = t[0] == '-';
        i = 1;
    }
    int base = 10;
    if (t.compare(i, 1, "$") == 0) {
        base = 16;
        i += 1;
    } else if (t.size() > i + 1 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= t.size()) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(t.c_str() + i, &end, base);
    // The digit check at t[i] rejects "--5" or "+ 5", which strtoull itself would accept after its
    // own sign or blanks.
    if (errno != 0 || *end != '\0' || !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
    // Only what fits a signed 64-bit value: the most negative one is allowed, nothing wraps.
    constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
    if (v > kMax + (negative ? 1 : 0)) return false;
    // Negating in unsigned arithmetic lets "-9223372036854775808" land exactly on the minimum
    // without signed overflow.
    out = negative ? int64_t(0 - uint64_t(v)) : int64_t(v);
    return true;
}

// Held while a write reads, changes and replaces the file; closing the folder releases the lock.
class DirectoryLock {
public:
    explicit DirectoryLock(const std::string& file) {
        const auto slash = file.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
        fd_.Reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // The lock is on the folder, not the file. flock blocks until any other exclusive holder
        // releases it. ok() reports only whether the folder opened.
        if (fd_) ::flock(fd_.Get(), LOCK_EX);
    }
    bool ok() const { return fd_.Valid(); }

private:
    TUniqueFd fd_;
};

}  // namespace

TIniFile::TIniFile(std::string fileName, mode_t newFileMode)
    : fileName_(std::move(fileName)), newFileMode_(newFileMode) {}

std::vector<std::string> TIniFile::readLines(bool* byteOrderMark) const {
    std::vector<std::string> lines;
    // A missing or unreadable file yields no lines, so every read falls back to its default.
    std::ifstream in(fileName_, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // This strips the CR that CRLF files leave after getline splits on LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    // A byte-order mark would otherwise become part of the first section name.
    const bool mark = !lines.empty() && lines[0].rfind(kByteOrderMark, 0) == 0;
    if (mark) lines[0].erase(0, 3);
    if (byteOrderMark != nullptr) *byteOrderMark = mark;
    return lines;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const {
    const auto lines = readLines();
    const size_t i = findKey(lines, findSection(lines, section), key);
    // A missing section or key gives def. A key present with an empty value gives "".
    if (i == std::string::npos) return def;
    std::string k, v;
    entryOf(lines[i], k, v);
    return v;
}

int64_t TIniFile::ReadInteger(const std::string& section, const std::string& key, int64_t def) const {
    int64_t v = 0;
    // An empty or unparsable value falls back to def, so "true" reads as the default.
    return parseInteger(ReadString(section, key, ""), v) ? v : def;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
    // Any nonzero integer is true.
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

bool TIniFile::SectionExists(const std::string& section) const {
    return findSection(readLines(), section).header != std::string::npos;
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
    const auto lines = readLines();
    return findKey(lines, findSection(lines, section), key) != std::string::npos;
}

std::vector<std::string> TIniFile::ReadSection(const std::string& section) const {
    const auto lines = readLines();
    const Range r = findSection(lines, section);
    std::vector<std::string> keys;
    if (r.header == std::string::npos) return keys;
    std::string k, v;
    for (size_t i = r.header + 1; i < r.end; ++i)
        if (entryOf(lines[i], k, v)) keys.push_back(k);
    return keys;
}

std::vector<std::string> TIniFile::ReadSections() const {
    std::vector<std::string> names;
    std::string name;
    for (const auto& line : readLines())
        if (sectionOf(line, name)) names.push_back(name);
    return names;
}

bool TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    // A line break in a value would split it into lines the next read takes for other keys.
    if (value.find_first_of("\r\n") != std::string::npos ||
        key.find_first_of("\r\n=[]") != std::string::npos ||
        section.find_first_of("\r\n[]") != std::string::npos)
        return false;
    // Any change in a batch may return true and still fail later at EndUpdate.
    return change({Change::Set, section, key, value});
}

bool TIniFile::WriteInteger(const std::string& section, const std::string& key, int64_t value) {
    return WriteString(section, key, std::to_string(value));
}

bool TIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
    return WriteString(section, key, value ? "1" : "0");
}

bool TIniFile::DeleteKey(const std::string& section, const std::string& key) {
    return change({Change::Delete, section, key, {}});
}

bool TIniFile::EraseSection(const std::string& section) {
    return change({Change::Erase, section, {}, {}});
}

void TIniFile::BeginUpdate() {
    ++updateDepth_;
}

bool TIniFile::EndUpdate() {
    // Only the outermost EndUpdate applies the batch. A surplus EndUpdate does nothing and returns
    // true.
    if (updateDepth_ == 0 || --updateDepth_ > 0) return true;
    std::vector<Change> changes;
    // The queue is emptied before applying, so a failed apply drops the batch rather than retrying
    // it.
    changes.swap(pending_);
    return changes.empty() || apply(changes);
}

bool TIniFile::change(Change c) {
    if (updateDepth_ > 0) {
        pending_.push_back(std::move(c));
        return true;
    }
    return apply({std::move(c)});
}

bool TIniFile::apply(const std::vector<Change>& changes) {
    DirectoryLock lock(fileName_);
    if (!lock.ok()) return false;
    bool byteOrderMark = false;
    std::vector<std::string> lines = readLines(&byteOrderMark);
    bool changed = false;
    for (const Change& c : changes) {
        // The section is looked up again for each change, so later changes see the lines earlier
        // ones produced.
        Range r = findSection(lines, c.section);
        if (c.kind == Change::Erase) {
            if (r.header == std::string::npos) continue;
            lines.erase(lines.begin() + static_cast<ptrdiff_t>(r.header),
                        lines.begin() + static_cast<ptrdiff_t>(r.end));
            changed = true;
            continue;
        }
        const size_t at = findKey(lines, r, c.key);
        if (c.kind == Change::Delete) {
            if (at == std::string::npos) continue;
            lines.erase(lines.begin() + static_cast<ptrdiff_t>(at));
            changed = true;
            continue;
        }
        const std::string entry = c.key + "=" + c.value;
        // A Set always rewrites the file, even when the value is unchanged.
        changed = true;
        if (at != std::string::npos) {
            lines[at] = entry;
        } else if (r.header != std::string::npos) {
            // After the section's last non-blank line, so blank separators stay where they are.
            size_t pos = r.end;
            // For example, with "[a]","x=1","","[b]", the end is 3 and steps back past the blank
            // to 2. "y=2" then lands before the blank line.
            while (pos > r.header + 1 && TrimBlanks(lines[pos - 1]).empty())
                --pos;
            lines.insert(lines.begin() + static_cast<ptrdiff_t>(pos), entry);
        } else {
            lines.push_back("[" + c.section + "]");
            lines.push_back(entry);
        }
    }
    // Erasing or deleting something absent leaves the file untouched.
    if (!changed) return true;

    // The mark goes back where it was: the next read must see every untouched line as this one did
    // (a second mark at the start of the first line must stay part of that line).
    std::string data = byteOrderMark ? kByteOrderMark : "";
    for (const auto& line : lines)
        data += line + "\n";

    return ReplaceFileAtomically(fileName_, data, newFileMode_) == 0;
}

}  // namespace sorrel
