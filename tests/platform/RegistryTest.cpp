/*
 * Exercises the file-backed registry, whose hive files live in a temporary folder named by
 * SORREL_REGISTRY_DIR. It covers typed values holding any bytes, names and paths in any case, key
 * trees created with their parents and deleted whole, and access rights. It also covers one
 * current-user store per program, damaged or too-deep hives that are refused without being
 * rewritten, and writes from several processes that all survive.
 */
#include "platform/Registry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/TestEnv.h"

namespace sorrel {
namespace {

class Registry : public ::testing::Test {
protected:
    test::TempFolder root;
    // Members are built in declaration order, so root exists before rootEnv reads its path.
    test::ScopedEnv rootEnv{"SORREL_REGISTRY_DIR", root.path().string()};

    // Current-user values are stored per program name, so each test fixes one and TearDown clears
    // it.
    void SetUp() override { SetRegistryProgram("Sorrel"); }
    void TearDown() override { SetRegistryProgram(""); }

    // Gives the type number and data joined by a colon, or <missing> when the key cannot be opened
    // for reading or the value is absent; REG_SZ shows as 1.
    static std::string query(RegRoot hive, const std::string& path, const std::string& name) {
        RegKey key;
        RegValue value;
        if (!key.Open(hive, path, KEY_READ) || !key.QueryValue(name, value)) return "<missing>";
        return std::to_string(value.type) + ":" + value.data;
    }
};

TEST_F(Registry, TypedValuesSurviveAnyBytesAndIgnoreCase) {
    struct Case {
        std::string name;
        RegType type;
        std::string data;
    };
    // Data is kept exactly as given, trailing and embedded zero bytes included, and the empty name
    // is the key's default value.
    const Case cases[] = {
        {"", REG_SZ, std::string("default\0", 8)},
        {"Save Dir", REG_SZ, std::string("/home/u/下载 files\0", 22)},
        {"Port", REG_DWORD, std::string("\x1a\x1a\0\0", 4)},
        {"Blob", REG_BINARY, std::string("\0\xff\n\r %25 \x7f", 10)},
        {"Path", REG_EXPAND_SZ, std::string("%HOME%/x\0", 9)},
    };
    RegKey key;
    ASSERT_TRUE(key.Create(HKEY_CURRENT_USER, "Software\\Sorrel\\Options", KEY_ALL_ACCESS));
    for (const auto& c : cases)
        ASSERT_TRUE(key.SetValue(c.name, c.type, c.data)) << c.name;

    for (const auto& c : cases) {
        std::string upper = c.name;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        // The lookup uses another letter case, a doubled and a trailing backslash and the
        // upper-cased value name, yet finds the same value.
        EXPECT_EQ(query(HKEY_CURRENT_USER, "SOFTWARE\\sorrel\\\\options\\", upper),
                  std::to_string(c.type) + ":" + c.data)
            << c.name;
    }
    std::vector<std::string> names;
    ASSERT_TRUE(key.EnumValues(names));
    EXPECT_EQ(names.size(), std::size(cases));
    EXPECT_NE(std::find(names.begin(), names.end(), "Save Dir"), names.end());
}

TEST_F(Registry, KeysCreateParentsEnumerateAndDeleteAsTrees) {
    RegKey key;
    // Create makes every missing parent on the way, so sorrel and shell exist without being
    // created themselves.
    ASSERT_TRUE(key.Create(HKEY_CLASSES_ROOT, "sorrel\\shell\\open\\command", KEY_WRITE));
    ASSERT_TRUE(key.Create(HKEY_CLASSES_ROOT, "sorrel\\DefaultIcon", KEY_WRITE));
    ASSERT_TRUE(key.SetValue("", REG_SZ, "icon"));

    RegKey parent;
    // Opened as Sorrel though created as sorrel, because key names match in any case.
    ASSERT_TRUE(parent.Open(HKEY_CLASSES_ROOT, "Sorrel", KEY_READ));
    std::vector<std::string> names;
    ASSERT_TRUE(parent.EnumKeys(names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"DefaultIcon", "shell"}));

    RegKey rootKey;
    ASSERT_TRUE(rootKey.Open(HKEY_CLASSES_ROOT, "", KEY_READ));
    // names is reused, so this holds only if EnumKeys replaces its contents; the stored name keeps
    // the case it was created with.
    ASSERT_TRUE(rootKey.EnumKeys(names));
    EXPECT_EQ(names, std::vector<std::string>{"sorrel"});

    // Deleting removes the whole subtree. A handle still open on the removed key can no longer
    // write, a second delete fails, and the root cannot be deleted.
    EXPECT_TRUE(RegDeleteKey(HKEY_CLASSES_ROOT, "sorrel"));
    EXPECT_FALSE(RegKey().Open(HKEY_CLASSES_ROOT, "sorrel\\shell\\open", KEY_READ));
    EXPECT_FALSE(key.SetValue("", REG_SZ, "x")) << "a key deleted under an open handle";
    EXPECT_FALSE(RegDeleteKey(HKEY_CLASSES_ROOT, "sorrel"));
    EXPECT_FALSE(RegDeleteKey(HKEY_CLASSES_ROOT, ""));
}

TEST_F(Registry, AccessRightsAndMissingThingsFail) {
    RegKey key;
    EXPECT_FALSE(key.Open(HKEY_LOCAL_MACHINE, "Software\\Nothing", KEY_READ));
    EXPECT_FALSE(key.IsOpen());
    EXPECT_FALSE(key.SetValue("x", REG_SZ, "y"));

    // Create succeeds with read-only rights, but the handle then refuses writes and deletes, and
    // reading a value never set fails.
    ASSERT_TRUE(key.Create(HKEY_LOCAL_MACHINE, "Software\\Sorrel", KEY_READ));
    EXPECT_FALSE(key.SetValue("x", REG_SZ, "y")) << "opened read-only";
    RegValue value;
    EXPECT_FALSE(key.QueryValue("x", value));
    EXPECT_FALSE(key.DeleteValue("x"));

    ASSERT_TRUE(key.Open(HKEY_LOCAL_MACHINE, "Software\\Sorrel", KEY_SET_VALUE));
    EXPECT_TRUE(key.SetValue("x", REG_SZ, "y"));
    // Set-value rights allow writing and deleting but not reading; deleting X also shows that
    // value names match in any case.
    EXPECT_FALSE(key.QueryValue("x", value)) << "opened without query right";
    EXPECT_TRUE(key.DeleteValue("X"));
    EXPECT_EQ(query(HKEY_LOCAL_MACHINE, "Software\\Sorrel", "x"), "<missing>");
}

TEST_F(Registry, CurrentUserIsOneStorePerProgramOthersAreShared) {
    RegKey key;
    ASSERT_TRUE(key.Create(HKEY_CURRENT_USER, "Software\\Sorrel", KEY_ALL_ACCESS));
    ASSERT_TRUE(key.SetValue("Who", REG_SZ, "client"));
    ASSERT_TRUE(key.Create(HKEY_LOCAL_MACHINE, "Software\\Sorrel", KEY_ALL_ACCESS));
    ASSERT_TRUE(key.SetValue("Who", REG_SZ, "machine"));

    // Switching the program name switches the current-user store, while the local-machine store
    // stays shared.
    SetRegistryProgram("SorrelSrv");
    EXPECT_EQ(query(HKEY_CURRENT_USER, "Software\\Sorrel", "Who"), "<missing>");
    EXPECT_EQ(query(HKEY_LOCAL_MACHINE, "Software\\Sorrel", "Who"), "1:machine");
    SetRegistryProgram("Sorrel");
    EXPECT_EQ(query(HKEY_CURRENT_USER, "Software\\Sorrel", "Who"), "1:client");
}

TEST_F(Registry, DamagedHiveIsNeitherReadNorOverwritten) {
    const std::string hive = root / "HKLM.reg";
    const std::string damaged = "not a hive\nK x\n";
    std::ofstream(hive) << damaged;

    RegKey key;
    EXPECT_FALSE(key.Open(HKEY_LOCAL_MACHINE, "x", KEY_READ));
    EXPECT_FALSE(key.Create(HKEY_LOCAL_MACHINE, "y", KEY_ALL_ACCESS));
    std::stringstream after;
    after << std::ifstream(hive).rdbuf();
    // Since the local-machine hive cannot be loaded, neither call writes a fresh hive over it, and
    // its bytes stay as they were.
    EXPECT_EQ(after.str(), damaged);
}

TEST_F(Registry, KeyDepthIsBoundedAndAHiveWithADeeperKeyIsRefused) {
    auto pathOf = [](int levels) {
        std::string path = "k";
        for (int i = 1; i < levels; ++i)
            path += "\\k";
        return path;
    };
    RegKey key;
    ASSERT_TRUE(key.Create(HKEY_LOCAL_MACHINE, pathOf(512), KEY_ALL_ACCESS));
    EXPECT_TRUE(key.SetValue("v", REG_SZ, "deep"));
    EXPECT_EQ(query(HKEY_LOCAL_MACHINE, pathOf(512), "v"), "1:deep");
    EXPECT_TRUE(key.Open(HKEY_LOCAL_MACHINE, pathOf(300), KEY_READ));  // parents exist
    // 512 levels is the deepest key accepted; one level more is refused.
    EXPECT_FALSE(key.Create(HKEY_LOCAL_MACHINE, pathOf(513), KEY_ALL_ACCESS));

    // A 40 KB hive of one key line 20000 levels deep: refused at once, left as it is.
    const std::string hive = root / "HKCR.reg";
    const std::string deep = "SorrelRegistry 1\nK " + pathOf(20000) + "\n";
    std::ofstream(hive) << deep;
    // Although the file starts with a header line, its depth alone gets it refused by Open and
    // Create alike, and its bytes stay as written.
    EXPECT_FALSE(key.Open(HKEY_CLASSES_ROOT, "k", KEY_READ));
    EXPECT_FALSE(key.Create(HKEY_CLASSES_ROOT, "b", KEY_ALL_ACCESS));
    std::stringstream after;
    after << std::ifstream(hive).rdbuf();
    EXPECT_EQ(after.str(), deep);
}

// Several processes change the same key at once: the lock and the atomic replacement keep every write.
TEST_F(Registry, ConcurrentWritersInSeparateProcessesLoseNothing) {
    constexpr int kProcesses = 4, kWrites = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            RegKey key;
            // Each child writes its own 25 names, 4 × 25 = 100 in all, so a lost update would
            // leave fewer.
            bool ok = key.Create(HKEY_CURRENT_USER, "Software\\Sorrel\\Shared", KEY_ALL_ACCESS);
            for (int i = 0; ok && i < kWrites; ++i)
                ok = key.SetValue("v" + std::to_string(p) + "_" + std::to_string(i), REG_SZ, "x");
            // _exit keeps the child from running the parent's exit handlers; a non-zero status
            // marks a failed write.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    RegKey key;
    std::vector<std::string> names;
    ASSERT_TRUE(key.Open(HKEY_CURRENT_USER, "Software\\Sorrel\\Shared", KEY_READ));
    ASSERT_TRUE(key.EnumValues(names));
    EXPECT_EQ(names.size(), static_cast<size_t>(kProcesses * kWrites));
    // Only hive and lock files may remain, so no temporary file from the replacements is left
    // behind.
    for (const auto& entry : std::filesystem::directory_iterator(root.path()))
        EXPECT_TRUE(entry.path().extension() == ".reg" || entry.path().extension() == ".lock")
            << "left behind: " << entry.path();
}

}  // namespace
}  // namespace sorrel
