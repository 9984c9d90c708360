// Ini files as another program or a user left them. Every key reads without harm, and a write of one
// key reads back while every other key keeps the value it had.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "FuzzCheck.h"
#include "platform/IniFile.h"
#include "platform/Text.h"

using sorrel::TIniFile;

namespace {

using Entry = std::pair<std::string, std::string>;  // section, key

bool sameName(const std::string& a, const std::string& b) {
    return sorrel::AsciiLower(a) == sorrel::AsciiLower(b);
}

constexpr size_t kMostKeys = 64;

// Up to kMostKeys keys with what they read now.
std::vector<std::pair<Entry, std::string>> snapshot(const TIniFile& ini) {
    std::vector<std::pair<Entry, std::string>> out;
    for (const std::string& section : ini.ReadSections())
        for (const std::string& key : ini.ReadSection(section)) {
            if (out.size() == kMostKeys) return out;
            out.push_back({{section, key}, ini.ReadString(section, key, "\x01missing")});
        }
    return out;
}

void checkWrite(TIniFile& ini, const std::string& section, const std::string& key) {
    const auto before = snapshot(ini);
    if (!ini.WriteString(section, key, "written value")) return;
    FUZZ_CHECK(ini.ReadString(section, key, "") == "written value");
    auto others = [&](std::vector<std::pair<Entry, std::string>> all) {
        std::erase_if(all, [&](const auto& e) {
            return sameName(e.first.first, section) && sameName(e.first.second, key);
        });
        return all;
    };
    for (const auto& [entry, value] : others(before))
        FUZZ_CHECK(ini.ReadString(entry.first, entry.second, "\x01missing") == value);
    // No key appears or goes away but the one written.
    if (before.size() < kMostKeys) FUZZ_CHECK(others(snapshot(ini)) == others(before));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = FuzzScratchFolder() + "/fuzz.ini";
    FuzzWriteFile(path, data, size);
    TIniFile ini(path);
    const auto entries = snapshot(ini);
    for (const auto& [entry, value] : entries) {
        ini.ValueExists(entry.first, entry.second);
        ini.ReadInteger(entry.first, entry.second, 7);
        ini.ReadBool(entry.first, entry.second, false);
    }
    // A new key in a new section, then an existing key changed in place.
    checkWrite(ini, "Fuzz Section", "FuzzKey");
    if (!entries.empty()) checkWrite(ini, entries.front().first.first, entries.front().first.second);
    return 0;
}
