// Registry hives as they are found on disk, perhaps damaged or hand-edited. Every key and value reads
// without harm, and a value set on one key reads back while every other value keeps its data.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "FuzzCheck.h"
#include "platform/Registry.h"
#include "platform/Text.h"

using namespace sorrel;

namespace {

struct Seen {
    std::string key, name;
    RegValue value;
};

// Walks the hive from its root, up to 64 keys.
std::vector<Seen> walk(std::vector<std::string>& keys) {
    std::vector<Seen> seen;
    std::vector<std::string> pending{""};
    while (!pending.empty() && keys.size() < 64) {
        const std::string path = pending.back();
        pending.pop_back();
        RegKey key;
        if (!key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ)) continue;
        keys.push_back(path);
        std::vector<std::string> names;
        if (key.EnumValues(names))
            for (const std::string& name : names) {
                Seen s{path, name, {}};
                if (key.QueryValue(name, s.value)) seen.push_back(std::move(s));
            }
        if (key.EnumKeys(names))
            for (const std::string& name : names)
                pending.push_back(path.empty() ? name : path + "\\" + name);
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("SORREL_REGISTRY_DIR", FuzzScratchFolder().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzWriteFile(RegistryRoot() + "/HKLM.reg", data, size);
    std::vector<std::string> keys;
    const std::vector<Seen> before = walk(keys);

    RegKey key;
    const std::string target = keys.empty() ? "Fuzz" : keys.back();
    if (!key.Create(HKEY_LOCAL_MACHINE, target, KEY_ALL_ACCESS) || !key.SetValue("FuzzValue", REG_SZ, "set"))
        return 0;
    RegValue read;
    FUZZ_CHECK(key.QueryValue("fuzzvalue", read) && read.type == REG_SZ && read.data == "set");
    for (const Seen& s : before) {
        RegKey other;
        FUZZ_CHECK(other.Open(HKEY_LOCAL_MACHINE, s.key, KEY_READ));
        RegValue now;
        if (AsciiLower(s.key) == AsciiLower(target) && AsciiLower(s.name) == "fuzzvalue") continue;
        FUZZ_CHECK(other.QueryValue(s.name, now) && now.type == s.value.type && now.data == s.value.data);
    }
    return 0;
}
