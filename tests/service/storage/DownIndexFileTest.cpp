/*
 * Checks that a legacy XML download-task index is converted into the binary task index. `Doc`
 * builds the XML text field by field, and each test writes it into a temporary folder and calls
 * `ConvertLegacyIndex`. Converted files are read back through `decode`, which hands the whole file
 * to `DecodeTaskIndex`. The tests cover a large file's layout and header fields, a GBK
 * declaration, input that must be refused with the file left untouched and no files added, the
 * upper bound on a declared size with its zeros left as holes, external entities, and the file
 * manager loading such an index.
 */
#include "common/DownIndexFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "service/storage/DataStream.h"
#include "service/storage/FileManager.h"
#include "service/storage/JobPool.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

using test::TempFolder;

// Opened in binary mode, so the bytes come back exactly as stored, whether the file holds XML or a
// converted index.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The defaults describe a valid 3000-byte task with 1024-byte blocks: three blocks, so the status
// "05" is one bitmap byte marking blocks 0 and 2. Each test changes only the fields it examines.
struct Doc {
    std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
    std::string doctype;
    std::string fileName = "movie.avi";
    std::string fileSize = "3000";
    std::string sha1 = "";
    std::string brenmoor = "00112233445566778899AABBCCDDEEFF00112233";
    std::string mainUrl = "http://127.0.0.1/movie.avi";
    std::string dest = "/home/u/Downloads/movie.avi";
    std::string temp = "/home/u/Downloads/movie.avi.tmp";
    std::string taskType = "0", downType = "1", finishExec = "true";
    std::string blockSize = "1024";
    std::string status = "05";
    std::string hashes = "";

    // The pieces are joined with no whitespace. `doctype` sits between the declaration and the
    // root, which lets a test inject a DTD. `hashes` holds 40 hex characters per segment digest,
    // while `BlockHashSize` stays 0.
    std::string text() const {
        return declaration + doctype + "<DownTask><TaskParam><FileName>" + fileName +
               "</FileName><FileSize>" + fileSize + "</FileSize><SHA1Hash>" + sha1 +
               "</SHA1Hash><BrenmoorHash>" + brenmoor + "</BrenmoorHash><MainUrl>" + mainUrl +
               "</MainUrl><RefererUrl></RefererUrl><DestFileName>" + dest + "</DestFileName><TempFileName>" +
               temp + "</TempFileName><TaskType>" + taskType + "</TaskType><DownType>" + downType +
               "</DownType><DownFinishExec>" + finishExec +
               "</DownFinishExec></TaskParam><BlockTableInfo><BlockSize>" + blockSize +
               "</BlockSize><BockStatus>" + status +
               "</BockStatus></BlockTableInfo><BlockHashInfo><BlockHashSize>0</BlockHashSize><BlockHash>" +
               hashes + "</BlockHash></BlockHashInfo></DownTask>";
    }
};

// The whole file is passed to `DecodeTaskIndex`, so a trailing or missing byte reaches the decoder
// as it is.
bool decode(const std::string& path, TTaskIndex& index, TFileLayout& layout) {
    const std::string bytes = readFile(path);
    return DecodeTaskIndex(reinterpret_cast<const uint8_t*>(bytes.data()), int64_t(bytes.size()), index,
                           layout);
}

TEST(DownIndexFile, ConvertsALargeTaskInPlaceWithItsFullSizeAndLeavesNothingBeside) {
    TempFolder dir;
    Doc doc;
    doc.fileSize = "3221225472";  // 3 GiB: segments of 2048 blocks
    // The second digest is lower-case here but is expected upper-case below, so the hex text is
    // compared after normalisation.
    doc.hashes = std::string(40, 'A') + std::string(40, 'b');
    const std::string path = dir.write("movie.avi.sdd", doc.text());
    std::string error;
    ASSERT_TRUE(ConvertLegacyIndex(path, error)) << error;

    TTaskIndex index;
    TFileLayout layout;
    ASSERT_TRUE(decode(path, index, layout));
    EXPECT_EQ(index.Header.FileSize, 3221225472LL);
    EXPECT_EQ(layout.SegmentBlocks, 2048);
    // 3221225472 / 1024 gives 3145728 blocks, and 3145728 / 2048 gives 1536 segments, so the last
    // hash index is 1535.
    EXPECT_EQ(layout.Segments, 1536);
    EXPECT_EQ(index.Header.FileName, "movie.avi");
    EXPECT_EQ(index.Header.DestFileName, "/home/u/Downloads/movie.avi");
    EXPECT_EQ(index.Header.MainUrl, "http://127.0.0.1/movie.avi");
    EXPECT_EQ(index.Header.DownType, 1);
    EXPECT_EQ(index.Header.DownFinishExec, 1);
    EXPECT_EQ(SHA1DigestToHex(index.Header.BrenmoorHash), "00112233445566778899AABBCCDDEEFF00112233");
    EXPECT_TRUE(SHA1DigestIsZero(index.Header.SHA1Hash));
    EXPECT_GT(index.Header.CreateTime, 40000.0);
    // The bitmap byte keeps the value of the status text "05".
    EXPECT_EQ(index.BlockBitmap[0], 0x05);
    EXPECT_EQ(SHA1DigestToHex(index.SegmentHashes[0]), std::string(40, 'A'));
    EXPECT_EQ(SHA1DigestToHex(index.SegmentHashes[1]), std::string(40, 'B'));
    EXPECT_TRUE(SHA1DigestIsZero(index.SegmentHashes[2]));  // missing hashes stay zero
    EXPECT_TRUE(SHA1DigestIsZero(index.SegmentHashes[1535]));
    // Exactly one entry in the folder: the index was replaced in place, and no temporary or backup
    // file remains.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(DownIndexFile, ReadsADocumentDeclaredInGbk) {
    TempFolder dir;
    Doc doc;
    doc.declaration = "<?xml version=\"1.0\" encoding=\"GBK\"?>";
    // The names are stored in the ANSI code page under a GBK declaration, and they are expected
    // back as UTF-8 in the header.
    doc.fileName = Utf8ToCodePage("电影.avi", CodePage::Ansi);
    doc.dest = Utf8ToCodePage("/home/u/下载/电影.avi", CodePage::Ansi);
    const std::string path = dir.write("a.sdd", doc.text());
    std::string error;
    ASSERT_TRUE(ConvertLegacyIndex(path, error)) << error;
    TTaskIndex index;
    TFileLayout layout;
    ASSERT_TRUE(decode(path, index, layout));
    EXPECT_EQ(index.Header.FileName, "电影.avi");
    EXPECT_EQ(index.Header.DestFileName, "/home/u/下载/电影.avi");
}

// For each refused case, three things must hold: an error text is set, the file's bytes are
// unchanged, and the folder holds nothing but the file.
TEST(DownIndexFile, RefusesUncheckedInputAndLeavesTheFileAsItWas) {
    struct Case {
        const char* name;
        std::string content;
    };
    // Builds a default `Doc` and applies one change, so each case differs from a valid document in
    // one field only.
    auto with = [](auto change) {
        Doc d;
        change(d);
        return d.text();
    };
    // Against the default three-block, one-segment file: "000000" is three bitmap bytes where one
    // fits, and 80 hex characters are two digests for a single segment.
    const std::vector<Case> cases = {
        {"size 0", with([](Doc& d) { d.fileSize = "0"; })},
        {"negative size", with([](Doc& d) { d.fileSize = "-5"; })},
        {"size not a number", with([](Doc& d) { d.fileSize = "12ab"; })},
        {"size past 64 bits", with([](Doc& d) { d.fileSize = "99999999999999999999"; })},
        {"size near the 64-bit limit", with([](Doc& d) { d.fileSize = "9223372036854775807"; })},
        {"bitmap not hexadecimal", with([](Doc& d) { d.status = "0G"; })},
        {"bitmap longer than the blocks", with([](Doc& d) { d.status = "000000"; })},
        {"bitmap of odd length", with([](Doc& d) { d.status = "050"; })},
        {"hash text not hexadecimal", with([](Doc& d) { d.hashes = std::string(39, '0') + "x"; })},
        {"hashes for more segments than the file has", with([](Doc& d) { d.hashes = std::string(80, '0'); })},
        {"block size of another layout", with([](Doc& d) { d.blockSize = "512"; })},
        {"down type out of range", with([](Doc& d) { d.downType = "300"; })},
        {"Boolean that is none", with([](Doc& d) { d.finishExec = "maybe"; })},
        {"path too long for its field", with([](Doc& d) { d.dest = "/" + std::string(300, 'd'); })},
        {"another root", "<?xml version=\"1.0\"?><ShareFileList></ShareFileList>"},
        {"not XML", "this is no index"},
        {"cut short", Doc().text().substr(0, 200)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case, so the one-entry count is never affected by files an earlier
        // case left behind.
        TempFolder dir;
        const std::string path = dir.write("x.sdd", c.content);
        std::string error;
        EXPECT_FALSE(ConvertLegacyIndex(path, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(readFile(path), c.content);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }
}

// The bound on a declared size is what the index's block map can count, whatever file system the
// index lies on; a few bytes declaring a huge file convert without building or writing its zeros.
TEST(DownIndexFile, ASizeIsBoundByTheBlockMapAndItsZerosAreNotWritten) {
    TempFolder dir;
    std::vector<std::string> folders{dir.path().string()};
    // tmpfs answers a 32-bit file size to pathconf, yet holds larger files.
    struct TShmFolder {
        std::string path;
        // The shared-memory folder is removed on every exit, including when an `ASSERT` returns
        // early.
        ~TShmFolder() {
            std::error_code ignored;
            if (!path.empty()) std::filesystem::remove_all(path, ignored);
        }
    } shm;
    if (std::filesystem::is_directory("/dev/shm")) {
        // The process id keeps the folder name distinct between concurrent runs.
        shm.path = "/dev/shm/sorrel-index-" + std::to_string(::getpid());
        std::filesystem::create_directories(shm.path);
        folders.push_back(shm.path);
    }
    struct Case {
        const char* size;
        bool converts;
    } cases[] = {
        {"3221225472", true},      // 3 GiB
        {"268435456000", true},    // 250 GB
        {"2199023254528", true},   // the last size the block map counts: 2^31 - 1 blocks
        {"2199023254529", false},  //
        {"2199023255552", false},  // 2 TiB
        {"9223372036854775807", false},
    };
    for (const std::string& folder : folders) {
        for (const Case& c : cases) {
            SCOPED_TRACE(folder + " " + c.size);
            Doc doc;
            doc.fileSize = c.size;
            // "FF01" marks blocks 0 to 8. The bytes after these two must be zero, which the check
            // at `kTaskIndexHeaderSize + 2` confirms.
            doc.status = "FF01";
            doc.hashes = std::string(40, 'A');
            const std::string path = folder + "/big.sdd";
            // The file is truncated and rewritten as XML before each case, because the previous
            // case converted the same path.
            std::ofstream(path, std::ios::binary | std::ios::trunc) << doc.text();
            std::string error;
            // 2199023254528 is (2^31 − 1) × 1024. One more byte needs a 2^31st block, so that size
            // and every larger one are refused.
            ASSERT_EQ(ConvertLegacyIndex(path, error), c.converts) << error;
            if (!c.converts) {
                EXPECT_EQ(readFile(path), doc.text());
                continue;
            }
            TFileLayout layout;
            // The expected layout is recomputed from the size, so the file length can be compared
            // with the index length it implies.
            ASSERT_TRUE(TFileLayout::ForSize(std::stoll(c.size), layout));
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_size, layout.IndexLength());
            // The zeros are holes: far less is on disk than the index's length.
            EXPECT_LT(int64_t(st.st_blocks) * 512, int64_t(1) << 20);
            std::ifstream in(path, std::ios::binary);
            std::vector<char> head(size_t(kTaskIndexHeaderSize) + 3);
            in.read(head.data(), std::streamsize(head.size()));
            EXPECT_EQ(uint8_t(head[kTaskIndexHeaderSize]), 0xFF);
            EXPECT_EQ(uint8_t(head[kTaskIndexHeaderSize + 1]), 0x01);
            EXPECT_EQ(uint8_t(head[kTaskIndexHeaderSize + 2]), 0x00);
            // Skips the header and the bitmap to reach the first segment digest. It should be 20
            // bytes of 0xAA, from the 'A' text, followed by the zeroed second digest.
            in.seekg(kTaskIndexHeaderSize + layout.BitmapBytes());
            char hash[21] = {};
            in.read(hash, 21);
            EXPECT_EQ(std::string(hash, 20), std::string(20, '\xAA'));
            EXPECT_EQ(hash[20], 0);
        }
    }
}

// Loading may either fail or succeed. The test only requires that a successful load never carries
// the referenced file's text in the name.
TEST(DownIndexFile, EntitiesAreNeitherFetchedNorExpanded) {
    TempFolder dir;
    const std::string secret = dir.write("secret.txt", "TOP-SECRET");
    Doc doc;
    // The DTD declares an external entity naming a file in the same temporary folder, and `a&e;b`
    // refers to it.
    doc.doctype = "<!DOCTYPE DownTask [<!ENTITY e SYSTEM \"file://" + secret + "\">]>";
    doc.fileName = "a&e;b";
    const std::string path = dir.write("x.sdd", doc.text());
    TLegacyDownTask task;
    std::string error;
    if (LoadDownTask(path, task, error)) {
        EXPECT_EQ(task.FileName.find("TOP-SECRET"), std::string::npos);
    }
}

TEST(DownIndexFile, TheFileManagerLoadsAPreviousVersionIndex) {
    TempFolder dir;
    Doc doc;
    // The data file lies in the test folder, so the loader finds all 3000 bytes behind the
    // received blocks.
    doc.temp = dir / "movie.avi.tmp";
    doc.status = "07";  // blocks 0-2 received: the whole 3000-byte file
    const std::string path = dir.write("movie.avi.sdd", doc.text());
    std::ofstream(doc.temp, std::ios::binary) << std::string(3000, 'x');
    // No storage owner is given, so `LoadIndex` runs on the manager alone, with a single pool
    // thread.
    TJobPool pool{1};
    TFileManager fm(nullptr, &pool);
    fm.IndexFileName = path;
    int64_t received = 0, dataSize = 0;
    ASSERT_TRUE(fm.LoadIndex(received, dataSize)) << fm.LastConvertError;
    EXPECT_EQ(fm.Param.FileSize, 3000);
    // The bitmap value 0x07 gives three received blocks, and the 3000-byte data file keeps all of
    // them.
    EXPECT_EQ(received, 3);
    EXPECT_EQ(dataSize, 3000);
    // After the load, the index on disk is no longer XML: loading converted it in place.
    EXPECT_FALSE(IsXMLFile(path));
}

}  // namespace
}  // namespace sorrel
