#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/IniFile.h"
#include "platform/Registry.h"
#include "support/TestEnv.h"

// Every fsync of this program passes through here, so a test can see which files and folders were
// made durable, in which order; the call itself goes on to the kernel.
namespace {
std::mutex syncedLock;
std::vector<std::string> synced;  // "dir:<path>" or "file:<path>"
}  // namespace

extern "C" int fsync(int fd) {
    char link[64];
    char target[PATH_MAX] = {};
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    struct stat st {};
    ::fstat(fd, &st);
    {
        std::lock_guard guard(syncedLock);
        synced.push_back(std::string(S_ISDIR(st.st_mode) ? "dir:" : "file:") + (n > 0 ? target : "?"));
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace sorrel {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> takeSynced() {
    std::lock_guard guard(syncedLock);
    return std::exchange(synced, {});
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

size_t entriesIn(const fs::path& folder) {
    return size_t(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(ReplaceFileAtomically, WritesSyncsRenamesThenSyncsTheFolder) {
    test::TempFolder dir;
    const std::string path = dir / "data.bin";
    const std::string folder = fs::canonical(dir.path()).string();
    takeSynced();
    ASSERT_EQ(ReplaceFileAtomically(path, std::string("new\0content", 11)), 0);
    EXPECT_EQ(readFile(path), std::string("new\0content", 11));
    const auto calls = takeSynced();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].rfind("file:" + folder + "/data.bin.tmp.", 0), 0u) << calls[0];
    EXPECT_EQ(calls[1], "dir:" + folder);
    EXPECT_EQ(entriesIn(dir.path()), 1u);  // no temporary file left
}

TEST(ReplaceFileAtomically, KeepsAnExistingFilesModeAndGivesANewOneTheAskedMode) {
    test::TempFolder dir;
    const std::string kept = dir.write("kept", "old");
    ::chmod(kept.c_str(), 0640);
    ASSERT_EQ(ReplaceFileAtomically(kept, "new", 0600), 0);
    const std::string fresh = dir / "fresh";
    ASSERT_EQ(ReplaceFileAtomically(fresh, "x", 0600), 0);
    struct stat st {};
    ::stat(kept.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ::stat(fresh.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ReplaceFileAtomically, TheOldContentStaysUntilTheRenameAndAFailureLeavesNoTrace) {
    test::TempFolder dir;
    const std::string path = dir.write("state", "old");
    std::string seen;
    ASSERT_EQ(ReplaceFileAtomically(path, "new", 0644, [&] { seen = readFile(path); }), 0);
    EXPECT_EQ(seen, "old");
    // A folder in the way: the rename fails, the folder stays, no temporary file is left.
    fs::create_directory(dir / "busy");
    EXPECT_NE(ReplaceFileAtomically(dir / "busy", "new"), 0);
    EXPECT_TRUE(fs::is_directory(dir / "busy"));
    EXPECT_EQ(entriesIn(dir.path()), 2u);
    EXPECT_EQ(ReplaceFileAtomically(dir / "missing/file", "x"), ENOENT);
}

std::vector<TFilePiece> whole(const std::string& bytes) {
    return {TFilePiece{0, bytes}};
}

// Four files in two folders: nothing is in place before the commit; the commit syncs every new file
// before the first rename and each folder once after the last.
TEST(TReplaceBatch, SyncsEveryFileBeforeAnyRenameAndEachFolderOnce) {
    test::TempFolder dir;
    fs::create_directory(dir / "a");
    fs::create_directory(dir / "b");
    const std::string a = fs::canonical(dir / "a").string(), b = fs::canonical(dir / "b").string();
    const std::vector<std::string> paths = {a + "/1", a + "/2", b + "/3", a + "/4"};
    for (const std::string& path : paths)
        ASSERT_EQ(ReplaceFileAtomically(path, "old"), 0);
    takeSynced();
    std::vector<std::string> syncedAtFirstRename;
    std::vector<std::string> seenBeforeRename;
    {
        TReplaceBatch batch;
        const std::string bytes = "new";
        for (const std::string& path : paths)
            ASSERT_EQ(batch.Add(path, whole(bytes), bytes.size(), 0644,
                                [&, path] {
                                    if (syncedAtFirstRename.empty()) syncedAtFirstRename = takeSynced();
                                    seenBeforeRename.push_back(readFile(path));
                                }),
                      0);
        EXPECT_EQ(batch.Add(dir / "missing/5", whole(bytes), bytes.size()), ENOENT);
        EXPECT_EQ(batch.Size(), 4u);
        for (const std::string& path : paths)
            EXPECT_EQ(readFile(path), "old");
        EXPECT_TRUE(takeSynced().empty());
        ASSERT_EQ(batch.Commit(), 0);
    }
    ASSERT_EQ(syncedAtFirstRename.size(), 4u);
    for (const std::string& call : syncedAtFirstRename)
        EXPECT_TRUE(call.starts_with("file:")) << call;
    EXPECT_EQ(seenBeforeRename, std::vector<std::string>(4, "old"));
    EXPECT_EQ(takeSynced(), (std::vector<std::string>{"dir:" + a, "dir:" + b}));
    for (const std::string& path : paths)
        EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(entriesIn(a), 3u);  // no temporary file left
    EXPECT_EQ(entriesIn(b), 1u);
}

// A batch dropped before its commit, and one whose rename fails, leave the old files and no temporary
// file behind.
TEST(TReplaceBatch, WhatIsNotCommittedLeavesNoTrace) {
    test::TempFolder dir;
    const std::string path = dir.write("state", "old");
    fs::create_directory(dir / "busy");
    {
        TReplaceBatch dropped;
        ASSERT_EQ(dropped.Add(path, whole("new"), 3), 0);
    }
    EXPECT_EQ(readFile(path), "old");
    EXPECT_EQ(entriesIn(dir.path()), 2u);
    {
        TReplaceBatch failing;
        ASSERT_EQ(failing.Add(dir / "busy", whole("new"), 3), 0);
        ASSERT_EQ(failing.Add(path, whole("new"), 3), 0);
        EXPECT_NE(failing.Commit(), 0);
    }
    EXPECT_TRUE(fs::is_directory(dir / "busy"));
    EXPECT_EQ(readFile(path), "old");
    EXPECT_EQ(entriesIn(dir.path()), 2u);
}

TEST(ReplaceFileKeepingOld, TheOldContentIsKeptDurablyBeforeTheNewTakesItsPlace) {
    test::TempFolder dir;
    const std::string folder = fs::canonical(dir.path()).string();
    const std::string path = dir.write("list", "old");
    const std::string fresh = dir.write("list.bak", "new");
    const std::string kept = dir.write("list.old", "stale");
    takeSynced();
    std::vector<std::string> before;
    std::string pathThen, keptThen;
    ASSERT_EQ(ReplaceFileKeepingOld(fresh, path, kept,
                                    [&] {
                                        before = takeSynced();
                                        pathThen = readFile(path);
                                        keptThen = readFile(kept);
                                    }),
              0);
    // At the moment of the rename the new file and the kept name are on disk, the file still old.
    EXPECT_EQ(before, (std::vector<std::string>{"file:" + folder + "/list.bak", "dir:" + folder}));
    EXPECT_EQ(pathThen, "old");
    EXPECT_EQ(keptThen, "old");
    EXPECT_EQ(takeSynced(), std::vector<std::string>{"dir:" + folder});
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(readFile(kept), "old");
    EXPECT_FALSE(fs::exists(fresh));

    // Nothing to keep: the new file is simply put in place.
    const std::string other = dir.write("other.bak", "x");
    ASSERT_EQ(ReplaceFileKeepingOld(other, dir / "other", dir / "other.old"), 0);
    EXPECT_EQ(readFile(dir / "other"), "x");
    EXPECT_FALSE(fs::exists(dir / "other.old"));
    // No new file: the file stays as it was.
    EXPECT_EQ(ReplaceFileKeepingOld(dir / "none.bak", path, kept), ENOENT);
    EXPECT_EQ(readFile(path), "new");
}

// The writers of settings files replace them through the helper, folder sync included.
TEST(ReplaceFileAtomically, SettingsWritersSyncTheFolderAfterTheFile) {
    test::TempFolder dir;
    const std::string folder = fs::canonical(dir.path()).string();
    test::ScopedEnv registryDir("SORREL_REGISTRY_DIR", folder);
    SetRegistryProgram("AtomicFileTest");
    const std::pair<const char*, std::function<bool()>> writers[] = {
        {"ini", [&] { return TIniFile(dir / "Setting.ini").WriteString("Proxy", "Server", "127.0.0.1"); }},
        {"registry",
         [&] {
             RegKey key;
             return key.Create(RegRoot::CurrentUser, "Software\\Test", KEY_WRITE) &&
                    key.SetValue("Name", REG_SZ, "value");
         }},
    };
    for (const auto& [name, write] : writers) {
        takeSynced();
        ASSERT_TRUE(write()) << name;
        const auto calls = takeSynced();
        ASSERT_GE(calls.size(), 2u) << name;
        EXPECT_EQ(calls[calls.size() - 2].rfind("file:" + folder + "/", 0), 0u) << name << " " << calls[0];
        EXPECT_EQ(calls.back(), "dir:" + folder) << name;
    }
    SetRegistryProgram("");
}

}  // namespace
}  // namespace sorrel
