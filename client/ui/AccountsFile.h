// Accounts.ini in the data folder: one section per account, named as typed (trimmed), with Remember,
// AutoLogin and Pass. The account saved last is always the file's last section. Pass is written empty:
// a remembered password lives in the desktop's secret store (SecretStore.h), never in this file.
// The file is the user's own (mode 0600 when this creates it).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sorrel {

struct TAccountEntry {
    std::string Name;
    bool Remember = false;
    bool AutoLogin = false;
};

// A name that can stand as a section name: not empty, no control characters, no brackets.
bool IsStorableAccountName(const std::string& name);

class TAccountsFile {
public:
    explicit TAccountsFile(std::string file) : file_(std::move(file)) {}

    // The section names from the last to the first: the account used last comes first.
    std::vector<std::string> NamesLastFirst() const;
    // The account's flags (each false when missing); none when it has no section.
    std::optional<TAccountEntry> Find(const std::string& name) const;
    // The last section; none when the file has no sections.
    std::optional<TAccountEntry> Last() const;
    // Erases the account's section and writes it anew at the end, Pass empty. False when the name
    // cannot be stored or the file could not be written (nothing is changed then).
    bool Save(const TAccountEntry& entry);

private:
    std::string file_;
};

}  // namespace sorrel
