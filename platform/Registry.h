// Registry: keys and typed values in three roots, kept as one file per hive under
// $SORREL_REGISTRY_DIR (tests) or $XDG_CONFIG_HOME/sorrel/registry. HKEY_CURRENT_USER is one store per
// program, so the service's hive is not the client's. Key and value names ignore ASCII case, key paths
// are separated by backslashes. Every change rewrites its hive atomically (temporary file, fsync,
// rename) under an exclusive flock, so two processes never lose each other's writes. A hive file that
// does not read as a hive (bad line, key deeper than 512 levels) fails every call on it, and is never
// overwritten.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sorrel {

enum class RegRoot : uint8_t { ClassesRoot, CurrentUser, LocalMachine };
inline constexpr RegRoot HKEY_CLASSES_ROOT = RegRoot::ClassesRoot;
inline constexpr RegRoot HKEY_CURRENT_USER = RegRoot::CurrentUser;
inline constexpr RegRoot HKEY_LOCAL_MACHINE = RegRoot::LocalMachine;

enum RegType : uint32_t { REG_NONE = 0, REG_SZ = 1, REG_EXPAND_SZ = 2, REG_BINARY = 3, REG_DWORD = 4 };

// Access rights a key is opened with; a key opened without KEY_SET_VALUE cannot change values.
enum : uint32_t {
    KEY_QUERY_VALUE = 0x1,
    KEY_SET_VALUE = 0x2,
    KEY_CREATE_SUB_KEY = 0x4,
    KEY_ENUMERATE_SUB_KEYS = 0x8,
    KEY_READ = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS,
    KEY_WRITE = KEY_SET_VALUE | KEY_CREATE_SUB_KEY,
    KEY_ALL_ACCESS = KEY_READ | KEY_WRITE,
};

// A value's type and raw bytes (strings are stored as the caller gives them, terminator included).
struct RegValue {
    RegType type = REG_NONE;
    std::string data;
};

// The folder of the hive files.
std::string RegistryRoot();
// The program whose HKEY_CURRENT_USER store is used; the running executable's file name unless set.
void SetRegistryProgram(std::string name);
std::string RegistryProgram();

// An open key: a root, a path and the access asked for. It holds no system resource; every call reads
// the hive afresh, so a key deleted by another process makes later calls fail.
class RegKey {
public:
    RegKey() = default;

    // Opens an existing key; the empty path is the root itself.
    bool Open(RegRoot root, std::string_view subKey, uint32_t access);
    // Opens the key, creating it and any missing parent keys first; a path of more than 512 levels is
    // refused.
    bool Create(RegRoot root, std::string_view subKey, uint32_t access);
    void Close() { open_ = false; }
    bool IsOpen() const { return open_; }

    // Values; the empty name is the key's default value.
    bool QueryValue(std::string_view name, RegValue& value) const;
    bool SetValue(std::string_view name, RegType type, std::string_view data);
    bool DeleteValue(std::string_view name);

    // Names of the direct sub-keys and of the values, in the case they were created with.
    bool EnumKeys(std::vector<std::string>& names) const;
    bool EnumValues(std::vector<std::string>& names) const;

private:
    RegRoot root_ = RegRoot::CurrentUser;
    std::string path_;  // folded to lower case, components joined by one backslash
    uint32_t access_ = 0;
    bool open_ = false;
};

// Deletes a key with its sub-keys and values; false when it does not exist or the hive cannot be
// written. The root itself cannot be deleted.
bool RegDeleteKey(RegRoot root, std::string_view subKey);

}  // namespace sorrel
