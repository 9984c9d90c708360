/*
 * Reads and rewrites the accounts ini through a TIniFile opened afresh on each call, so nothing is
 * kept between calls. The order of the sections is what marks the account saved last.
 */
#include "client/ui/AccountsFile.h"

#include "platform/IniFile.h"

namespace sorrel {

bool IsStorableAccountName(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '[' || c == ']') return false;
    return true;
}

std::vector<std::string> TAccountsFile::NamesLastFirst() const {
    std::vector<std::string> names = TIniFile(file_).ReadSections();
    return {names.rbegin(), names.rend()};
}

std::optional<TAccountEntry> TAccountsFile::Find(const std::string& name) const {
    const TIniFile ini(file_);
    // An empty name is refused before the file is asked for a section.
    if (name.empty() || !ini.SectionExists(name)) return std::nullopt;
    return TAccountEntry{name, ini.ReadBool(name, "Remember", false), ini.ReadBool(name, "AutoLogin", false)};
}

std::optional<TAccountEntry> TAccountsFile::Last() const {
    const std::vector<std::string> names = TIniFile(file_).ReadSections();
    if (names.empty()) return std::nullopt;
    return Find(names.back());
}

bool TAccountsFile::Save(const TAccountEntry& entry) {
    if (!IsStorableAccountName(entry.Name)) return false;
    TIniFile ini(file_, 0600);
    // BeginUpdate and EndUpdate gather the changes into one write, and that write's result is
    // returned.
    ini.BeginUpdate();
    // Erasing first drops any old keys, so the section holds only these three and is written again
    // as a new one.
    ini.EraseSection(entry.Name);
    ini.WriteBool(entry.Name, "Remember", entry.Remember);
    ini.WriteBool(entry.Name, "AutoLogin", entry.AutoLogin);
    ini.WriteString(entry.Name, "Pass", "");
    return ini.EndUpdate();
}

}  // namespace sorrel
