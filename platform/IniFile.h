// Private-profile ini files as the programs expect them: section and key names ignore case, values are
// trimmed, a write changes one key and leaves every other line alone, new sections go at the end.
// Every write holds an advisory lock and replaces the file atomically, so two programs writing
// different keys of one file never tear or erase each other's keys. Text is UTF-8.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sorrel {

class TIniFile {
public:
    // newFileMode is the permission of a file this object creates; an existing file keeps its own.
    explicit TIniFile(std::string fileName, mode_t newFileMode = 0644);

    const std::string& FileName() const { return fileName_; }

    // Reads go to the file each time, so changes by another program show at once.
    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    // Decimal, or hexadecimal with "$" or "0x"; anything else, or a value outside the signed 64-bit
    // range, reads as the default.
    int64_t ReadInteger(const std::string& section, const std::string& key, int64_t def) const;
    bool ReadBool(const std::string& section, const std::string& key, bool def) const;
    bool SectionExists(const std::string& section) const;
    bool ValueExists(const std::string& section, const std::string& key) const;
    std::vector<std::string> ReadSection(const std::string& section) const;  // key names
    std::vector<std::string> ReadSections() const;

    // Each returns false when the file could not be written; nothing is changed then.
    bool WriteString(const std::string& section, const std::string& key, const std::string& value);
    bool WriteInteger(const std::string& section, const std::string& key, int64_t value);
    bool WriteBool(const std::string& section, const std::string& key, bool value);
    bool DeleteKey(const std::string& section, const std::string& key);
    bool EraseSection(const std::string& section);

    // Between BeginUpdate and EndUpdate writes are collected and then applied in one locked
    // read-modify-replace, key by key over the file as it is then.
    void BeginUpdate();
    bool EndUpdate();

private:
    struct Change {
        enum Kind { Set, Delete, Erase } kind;
        std::string section, key, value;
    };

    // The file's lines without line ends; a leading byte-order mark is taken off and reported.
    std::vector<std::string> readLines(bool* byteOrderMark = nullptr) const;
    bool apply(const std::vector<Change>& changes);
    bool change(Change c);

    std::string fileName_;
    mode_t newFileMode_;
    int updateDepth_ = 0;
    std::vector<Change> pending_;
};

}  // namespace sorrel
