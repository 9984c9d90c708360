/*
 * Checks the readers for the previous version's data: text-to-date and text-to-integer conversion,
 * the XML history file with its three item collections, and the XML share list store. Each test
 * writes its input into a temporary folder, loads it, and reads items one at a time through index
 * accessors that report a conversion error per item. Comparing the file's bytes afterwards shows
 * whether the store wrote anything back. A store that fails to load still reports one item, the
 * same count as an empty list.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/legacy/DBFileManagerClass_XML.h"
#include "client/legacy/LegacyValues.h"
#include "client/legacy/UserHisFile.h"
#include "platform/CodePage.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

using test::TempFolder;

// Returns the file's raw bytes; a missing file gives an empty string, because the unopened
// stream's iterator is at its end at once.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LegacyValues, DateTimeFormsThePreviousVersionWrote) {
    struct Case {
        const char* text;
        bool ok;
        TDateTime expected;
    };
    // Accepted: '-', '/' or '.' used throughout the date, one- or two-digit fields, optional
    // seconds, a 'T' separator with the fraction dropped, and blanks around the text. Refused:
    // impossible days and months, mixed separators, two-digit years, hour 24, an hour without
    // minutes, trailing characters, and empty or non-date text.
    const std::vector<Case> cases = {
        {"2009-3-7 8:05:09", true, EncodeDateTime(2009, 3, 7, 8, 5, 9, 0)},
        {"2009/03/07 18:05", true, EncodeDateTime(2009, 3, 7, 18, 5, 0, 0)},
        {"2009.3.7", true, EncodeDateTime(2009, 3, 7, 0, 0, 0, 0)},
        {"2009-03-07T08:05:09.123", true, EncodeDateTime(2009, 3, 7, 8, 5, 9, 0)},
        {" 2008-02-29 23:59:59 ", true, EncodeDateTime(2008, 2, 29, 23, 59, 59, 0)},
        {"2009-02-29", false, 0},
        {"2009-13-01", false, 0},
        {"2009-3/7", false, 0},
        {"09-3-7", false, 0},
        {"2009-3-7 24:00", false, 0},
        {"2009-3-7 8", false, 0},
        {"2009-3-7x", false, 0},
        {"", false, 0},
        {"yesterday", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at -1, which no expected time equals, so a success that left value untouched
        // could not match.
        TDateTime value = -1;
        EXPECT_EQ(LegacyTextToDateTime(c.text, value), c.ok);
        // Only successes are compared; what a refused text leaves in value is not checked.
        if (c.ok) {
            EXPECT_DOUBLE_EQ(value, c.expected);
        }
    }
    int32_t n = 0;
    // 2^32 is one past the largest unsigned 32-bit value, so it cannot fit an int32 and is
    // refused.
    EXPECT_FALSE(LegacyTextToInt32("4294967296", n));
    int64_t w = 0;
    // Surrounding blanks and a leading plus are accepted, and the value needs more than 32 bits.
    EXPECT_TRUE(LegacyTextToInt64(" +5000000000 ", w));
    EXPECT_EQ(w, 5000000000LL);
    // One sign at most.
    for (const char* bad : {"+-5", "++5", "+", "-+5", "+ 5"})
        EXPECT_FALSE(LegacyTextToInt64(bad, w)) << bad;
    EXPECT_TRUE(LegacyTextToInt64("-5", w));
    EXPECT_EQ(w, -5);
}

TEST(UserHisFile, ReadsTheThreeCollectionsAndFailsOnlyTheItemThatDoesNotConvert) {
    TempFolder dir;
    // The file name is written in the ANSI code page under a GBK declaration, so reading must
    // convert it back to UTF-8. The first download has a size above 32 bits and an empty
    // RefererUrl; the second has the unparseable BeginTime "soon".
    const std::string path = dir.write(
        "HisData.db",
        "<?xml version=\"1.0\" encoding=\"GBK\"?><UserHis><DownHisFile>"
        "<DownHisItem><FileName>" +
            Utf8ToCodePage("/下载/a.mp3", CodePage::Ansi) +
            "</FileName><FileSize>5000000000</FileSize><FileHash>AB</FileHash>"
            "<BeginTime>2009-3-7 8:05:09</BeginTime><FinishTime>2009-3-7 9:00:00</FinishTime>"
            "<SourceUrl>http://127.0.0.1/a.mp3</SourceUrl><RefererUrl/><AvgSpeed>1000</AvgSpeed>"
            "<DownType>1</DownType></DownHisItem>"
            "<DownHisItem><FileName>b</FileName><FileSize>12</FileSize><BeginTime>soon</BeginTime>"
            "<FinishTime>2009-3-7</FinishTime><AvgSpeed>1</AvgSpeed><DownType>0</DownType></DownHisItem>"
            "</DownHisFile><UpHisFile><UpHisItem><FileName>u</FileName><FileSize>1</FileSize>"
            "<BeginTime>2009-3-7</BeginTime><FinishTime>2009-3-8</FinishTime><AvgSpeed>2</AvgSpeed>"
            "<UpType>3</UpType></UpHisItem></UpHisFile>"
            "<DelHisFile><DelHisItem><FileName>d</FileName><FileSize>7</FileSize><AvgSpeed>0</AvgSpeed>"
            "<DestFileName>/x/d</DestFileName><DownType>2</DownType><BeginTime>2009-1-1</BeginTime>"
            "<FinishTime>2009-1-2</FinishTime><DelTime>2009-1-3 4:05</DelTime><SrcFileState>1</SrcFileState>"
            "<DownMemo>memo</DownMemo><IndexFileName>/x/d.sdd</IndexFileName></DelHisItem></DelHisFile>"
            "</UserHis>");
    std::string error;
    auto his = LoadUserHis(path, error);
    ASSERT_TRUE(his) << error;
    ASSERT_EQ(his->DownHisCount(), 2);
    TDownHisItem down;
    // Items convert on request by index, so one bad item does not stop the load or the other
    // items.
    ASSERT_TRUE(his->DownHisItem(0, down, error)) << error;
    EXPECT_EQ(down.FileName, "/下载/a.mp3");
    EXPECT_EQ(down.FileSize, 5000000000LL);
    EXPECT_EQ(down.RefererUrl, "");
    EXPECT_EQ(down.DownType, 1);
    EXPECT_DOUBLE_EQ(down.BeginTime, EncodeDateTime(2009, 3, 7, 8, 5, 9, 0));
    // Item 1 fails by itself, and its error names the field that did not convert.
    EXPECT_FALSE(his->DownHisItem(1, down, error));
    EXPECT_NE(error.find("BeginTime"), std::string::npos);
    // An index past the end also fails rather than reading out of range.
    EXPECT_FALSE(his->DownHisItem(2, down, error));
    TUpHisItem up;
    ASSERT_TRUE(his->UpHisItem(0, up, error)) << error;
    EXPECT_EQ(up.UpType, 3);
    TDelHisItem del;
    ASSERT_TRUE(his->DelHisItem(0, del, error)) << error;
    EXPECT_EQ(del.IndexFileName, "/x/d.sdd");
    EXPECT_EQ(del.SrcFileState, 1);
    EXPECT_DOUBLE_EQ(del.DelTime, EncodeDateTime(2009, 1, 3, 4, 5, 0, 0));
}

TEST(UserHisFile, RefusesWhatIsNotAHistoryDocument) {
    TempFolder dir;
    std::string error;
    // A SQLite header, a share-list root and a missing file each refuse to load as a history.
    EXPECT_FALSE(LoadUserHis(dir.write("a", "SQLite format 3"), error));
    EXPECT_FALSE(LoadUserHis(dir.write("b", "<ShareFileList/>"), error));
    EXPECT_FALSE(LoadUserHis(dir / "missing", error));
}

TEST(XMLDBFileServer, AMissingFileBecomesTheEmptyListWithItsOneEmptyItem) {
    TempFolder dir;
    const std::string path = dir / "Data/UserData.db";
    {
        // After the store is gone, a file holding kEmptyShareFileList exists at this path inside a
        // Data folder that was not there before. It loads as a list of one item.
        TXMLDBFileServer store(path);
        EXPECT_TRUE(store.Loaded());
        EXPECT_EQ(store.Count(), 1);
        TShareFileItem item;
        std::string error;
        EXPECT_FALSE(store.Items(0, item, error));  // its TimeStamp does not convert
        // Index 1 is past that single item.
        EXPECT_FALSE(store.Items(1, item, error));
    }
    EXPECT_EQ(readFile(path), kEmptyShareFileList);
}

TEST(XMLDBFileServer, AFileThatDoesNotLoadIsNeverOverwritten) {
    const std::vector<std::string> contents = {"not xml at all", "<ShareFileList><ShareFile>",
                                               "<?xml version=\"1.0\"?><UserHis/>"};
    // Each content fails for a different reason: not XML, unclosed elements, or a well-formed
    // document with the wrong root.
    for (const auto& content : contents) {
        SCOPED_TRACE(content);
        TempFolder dir;
        const std::string path = dir.write("UserData.db", content);
        {
            TXMLDBFileServer store(path);
            EXPECT_FALSE(store.Loaded());
            EXPECT_FALSE(store.LoadError().empty());
            EXPECT_EQ(store.Count(), 1);
            // An explicit save must still leave the unreadable file exactly as it was.
            store.SaveToFile();
        }
        EXPECT_EQ(readFile(path), content);
    }
}

TEST(XMLDBFileServer, ReadsItemsWithNonNumbersAsZeroAndNeverOverwritesTheFile) {
    TempFolder dir;
    // In the first item, FileSize, OwnerCount and ShareFileStatus are not numbers and
    // LastWriteTime is empty; each reads as 0 instead of failing the item. The second item leaves
    // out several elements.
    const std::string content =
        "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<ShareFileList>"
        "<ShareFile><FileName>" +
        Utf8ToCodePage("/共享/电影.avi", CodePage::Ansi) +
        "</FileName><FileSize>12x</FileSize>"
        "<BrenmoorHash>00112233445566778899AABBCCDDEEFF00112233</BrenmoorHash>"
        "<OwnerCount>many</OwnerCount><TimeStamp>2010-5-6 7:08:09</TimeStamp>"
        "<FileType>2</FileType><LastWriteTime></LastWriteTime>"
        "<ShareFileStatus>-</ShareFileStatus></ShareFile>"
        "<ShareFile><FileName>/b</FileName><FileSize>3</FileSize>"
        "<TimeStamp>2010-5-6</TimeStamp><FileType>1</FileType></ShareFile>"
        "</ShareFileList>";
    const std::string path = dir.write("UserData.db", content);
    {
        TXMLDBFileServer store(path);
        ASSERT_TRUE(store.Loaded());
        ASSERT_EQ(store.Count(), 2);
        // The item is read while the store is locked, and the lock is released right after.
        store.Lock(true);
        TShareFileItem item;
        std::string error;
        ASSERT_TRUE(store.Items(0, item, error)) << error;
        store.Lock(false);
        EXPECT_EQ(item.FileName, "/共享/电影.avi");
        EXPECT_EQ(item.FileSize, 0);
        EXPECT_EQ(item.OwnerCount, 0);
        EXPECT_EQ(item.LastWriteTime, 0);
        EXPECT_EQ(item.ShareFileStatus, 0);
        EXPECT_EQ(item.FileType, 2);
        EXPECT_DOUBLE_EQ(item.TimeStamp, EncodeDateTime(2010, 5, 6, 7, 8, 9, 0));
    }
    // Loading and reading wrote nothing, so the CRLF and the code-page bytes are still as written.
    EXPECT_EQ(readFile(path), content);
    {
        TXMLDBFileServer restoring(path);
        ::unlink(path.c_str());  // a file that has gone meanwhile is restored from the loaded document
    }
    // Both items come back, the converted file name included, so the file restored from the loaded
    // document keeps the original content.
    TXMLDBFileServer again(path);
    ASSERT_TRUE(again.Loaded());
    ASSERT_EQ(again.Count(), 2);
    TShareFileItem item;
    std::string error;
    ASSERT_TRUE(again.Items(0, item, error)) << error;
    EXPECT_EQ(item.FileName, "/共享/电影.avi");
    ASSERT_TRUE(again.Items(1, item, error)) << error;
    EXPECT_EQ(item.FileSize, 3);
}

}  // namespace
}  // namespace sorrel
