/*
 * Tests how files are classified by extension, how a download task's missing fields are filled in
 * from its address, and how the list of server sources is kept. CompleteDownTaskParam is run over
 * a table of cases, each giving the side, the input record, and the expected name, size, content
 * hash, task type and destination. A second test drives it through TSystemParam settings whose
 * folders are redirected by environment variables. AddServerSource is checked for newest-first
 * order, case-insensitive duplicates and its size limit.
 */
#include "common/FTPTypes.h"

#include <gtest/gtest.h>

#include "common/SystemOptionUnit.h"
#include "common/UrlLinkClass.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

// A 40-digit hex digest, used as a file link's content hash.
const std::string kHash = "00112233445566778899AABBCCDDEEFF00112233";

TEST(ResType, FirstMatchingExtensionAnyCase) {
    // Only the final extension counts, in any letter case (a.mp4.txt is a document, archive.tar.gz
    // is other); names without an extension are other.
    const std::pair<const char*, int32_t> cases[] = {
        {"movie.SRT", rtDocument},   {"clip.RMVB", rtVideo},    {"a.rm", rtVideo},
        {"song.Mp3", rtMusic},       {"x.flac", rtMusic},       {"setup.exe", rtSoftware},
        {"app.ipa", rtSoftware},     {"a.7z", rtOther},         {"a.odt", rtDocument},
        {"a.tar", rtOther},          {"README", rtOther},       {"dots.", rtOther},
        {"archive.tar.gz", rtOther}, {"a.mp4.txt", rtDocument}, {"", rtOther},
    };
    for (const auto& [name, type] : cases)
        EXPECT_EQ(GetResTypeByFileName(name), type) << name;
    EXPECT_EQ(kResTypeNames[rtDocument], "\xE6\x96\x87\xE6\xA1\xA3");
    // The table's first and last entries are pinned, so the order of its entries is part of what
    // is tested.
    EXPECT_EQ(kResTypeTable.front().Extension, ".exe");
    EXPECT_EQ(kResTypeTable.back().Extension, ".flac");
}

struct CompletionCase {
    const char* what;
    TTaskSide side;
    TDownTaskParam in;
    bool accepted;
    std::string fileName;
    int64_t fileSize;
    std::string contentHash;  // hex, or empty for zeros
    uint8_t taskType;
    std::string dest;
};

// Builds an input record with only the address, name, destination and DownType set.
TDownTaskParam record(std::string url, std::string name = "", std::string dest = "", uint8_t downType = 0) {
    TDownTaskParam p;
    p.MainUrl = std::move(url);
    p.FileName = std::move(name);
    p.DestFileName = std::move(dest);
    p.DownType = downType;
    p.TaskType = 9;  // shows whether the side set it
    return p;
}

TEST(DownTaskParam, CompletionFromEveryKindOfAddress) {
    // A well-formed link from MakeFileLink whose name, size and hash must be copied into the
    // record.
    const std::string link = MakeFileLink(kHash, "movie.mkv", 0, 4096);
    // An address that does not parse as a file link, with a name and a size already set.
    TDownTaskParam known = record("sorrel://|file|x|oops|/", "kept.bin");
    known.FileSize = 77;
    // A bad link keeps its existing fields when it has a name and is refused without one.
    // Otherwise the name comes from the given name (trimmed, folder parts removed) or from the
    // decoded last path part. On the Service side TaskType becomes 0 for links and 1 for other
    // addresses; on the Client side it stays 9.
    const CompletionCase cases[] = {
        {"file link", TTaskSide::Service, record(link), true, "movie.mkv", 4096, kHash, 0, "/dl/movie.mkv"},
        {"upper-case link", TTaskSide::Client, record("SORREL://|FILE|a.txt|3|" + kHash + "|/"), true,
         "a.txt", 3, kHash, 9, "/dl/a.txt"},
        {"bad link keeps its fields", TTaskSide::Service, known, true, "kept.bin", 77, "", 0, "/dl/kept.bin"},
        {"bad link without a name", TTaskSide::Service, record("sorrel://|file|x|oops|/"), false, "", 0, "",
         0, ""},
        {"name from the address", TTaskSide::Service, record("  http://h/x/a%20b.zip?q=1  "), true, "a b.zip",
         0, "", 1, "/dl/a b.zip"},
        {"name given", TTaskSide::Service, record("http://h/x/other.zip", " mine.zip "), true, "mine.zip", 0,
         "", 1, "/dl/mine.zip"},
        {"folder part removed", TTaskSide::Client, record("ftp://h/f", "..\\..\\up\\f.txt"), true, "f.txt", 0,
         "", 9, "/dl/f.txt"},
        {"dot-dot is no name", TTaskSide::Service, record("http://h/a/.."), false, "", 0, "", 1, ""},
        {"address without a file", TTaskSide::Service, record("http://h/"), false, "", 0, "", 1, ""},
        {"destination with a folder is kept", TTaskSide::Service,
         record("http://h/f.iso", "", "/mnt/x/f.iso"), true, "f.iso", 0, "", 1, "/mnt/x/f.iso"},
        {"destination without a folder", TTaskSide::Service, record("http://h/f.iso", "", "g.iso"), true,
         "f.iso", 0, "", 1, "/dl/f.iso"},
        {"update package", TTaskSide::Service, record("http://h/new.exe", "", "/mnt/x/new.exe", 1), true,
         "new.exe", 0, "", 1, "/data/Update/new.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TDownTaskParam p = c.in;
        // Every accepted record must come out with CheckFile 1 here.
        EXPECT_EQ(CompleteDownTaskParam(p, c.side, "/dl", true, "/data"), c.accepted);
        EXPECT_EQ(p.FileName, c.fileName);
        EXPECT_EQ(p.FileSize, c.fileSize);
        // An all-zero digest stands for no hash and is compared as empty.
        EXPECT_EQ(SHA1DigestIsZero(p.BrenmoorHash) ? "" : SHA1DigestToHex(p.BrenmoorHash), c.contentHash);
        EXPECT_EQ(p.TaskType, c.taskType);
        if (c.accepted) {
            EXPECT_EQ(p.DestFileName, c.dest);
            EXPECT_EQ(p.CheckFile, 1);
        }
    }
}

TEST(DownTaskParam, CompletionWithTheProgramSettings) {
    test::TempFolder dir;
    // Points the data and registry folders into the temp folder for the duration of the test.
    test::ScopedEnv data{"SORREL_DATA_DIR", dir.path().string()};
    test::ScopedEnv registry{"SORREL_REGISTRY_DIR", dir / "registry"};
    TSystemParam settings(dir / "Syscfg.ini", TSettingsOwner::Client);
    settings.DownDir = "/home/u/Downloads/";
    settings.CheckFile = false;
    TDownTaskParam p = record("http://h/f.zip");
    p.CheckFile = 1;
    ASSERT_TRUE(CompleteDownTaskParam(p, TTaskSide::Client, settings));
    // DownDir ends with a slash, and the file name is appended to it directly.
    EXPECT_EQ(p.DestFileName, "/home/u/Downloads/f.zip");
    // The settings' CheckFile false overrides the record's 1.
    EXPECT_EQ(p.CheckFile, 0);
}

// A full list refuses the newcomer: the sources found first stay.
TEST(ServerSources, NewestFirstNoDuplicatesAtMost31) {
    std::vector<TP2SSourceInfo> list;
    auto source = [](std::string url) {
        TP2SSourceInfo s;
        s.Url = s.EffectiveUrl = std::move(url);
        return s;
    };
    EXPECT_TRUE(AddServerSource(list, source("http://a/f")));
    EXPECT_TRUE(AddServerSource(list, source("http://b/f")));
    // Duplicates compare without regard to letter case, so the upper-case form of a/f is refused.
    EXPECT_FALSE(AddServerSource(list, source("HTTP://A/F")));
    ASSERT_EQ(list.size(), 2u);
    // New sources go to the front of the list.
    EXPECT_EQ(list.front().Url, "http://b/f");
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(AddServerSource(list, source("http://m" + std::to_string(i) + "/f")), i < 29) << i;
    EXPECT_EQ(list.size(), kMaxServerSources);
    EXPECT_EQ(list.front().Url, "http://m28/f");
    // The oldest source is still last, so when the list is full the newcomer is refused and
    // nothing is dropped.
    EXPECT_EQ(list.back().Url, "http://a/f");
}

}  // namespace
}  // namespace sorrel
