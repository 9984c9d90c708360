#include "service/session/ServerAddrManager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/ScopedThreads.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

using test::TempFolder;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A server-list answer body: the entry strings as the command stream carries them.
class Answer {
public:
    explicit Answer(const std::vector<std::string>& entries) {
        stream_.SetWriteBuffer(buffer_, sizeof buffer_);
        for (const auto& e : entries)
            stream_.WriteAnsiString(e);
        reader_.SetReadBuffer(buffer_, sizeof buffer_);
    }
    TCmdStream& reader() { return reader_; }

private:
    char buffer_[8192] = {};
    TCmdStream stream_, reader_;
};

void fill(TServerAddrManager& book, uint16_t version, const std::vector<std::string>& entries) {
    Answer answer(entries);
    book.FillFromServerList(version, static_cast<uint32_t>(entries.size()), answer.reader());
}

std::string pick(const TServerAddrManager& book, int32_t number, int32_t group) {
    uint16_t port = 0;
    uint32_t ip = 0;
    if (!book.GetServer(number, group, port, ip)) return "none";
    in_addr a{};
    a.s_addr = ip;
    return std::string(inet_ntoa(a)) + ":" + std::to_string(port);
}

TEST(ServerAddrManager, AMissingFileGivesAnEmptyBookOfVersionOneAndIsWritten) {
    TempFolder dir;
    const std::string path = dir / "Bootstap.dat";
    {
        TServerAddrManager book(path);
        EXPECT_EQ(book.ListVersion(), 1);
        EXPECT_EQ(book.GetCount(0), 0u);
        EXPECT_EQ(pick(book, 7, 0), "none");
    }
    const std::string image = readFile(path);
    ASSERT_EQ(image.size(), 3702u);
    EXPECT_EQ(image.substr(0, 6), std::string("\x76\x0e\0\0\x01\0", 6));
}

TEST(ServerAddrManager, PicksByNumberModuloTheGroupsCount) {
    TempFolder dir;
    TServerAddrManager book(dir / "Bootstap.dat");
    fill(book, 9,
         {"0:10.0.0.1:5000", "0:10.0.0.2:5001", "1:10.0.1.1:6000", "1:10.0.1.2:6001", "1:10.0.1.3:6002"});
    EXPECT_EQ(book.ListVersion(), 9);
    EXPECT_EQ(book.GetCount(0), 2u);
    EXPECT_EQ(pick(book, 7, 0), "10.0.0.2:5001");   // 7 mod 2 = 1
    EXPECT_EQ(pick(book, -5, 0), "10.0.0.1:5000");  // negative counts as 0
    uint8_t hash[20] = {};
    hash[0] = 250, hash[1] = 250, hash[2] = 250, hash[3] = 250;  // byte sum 1000
    EXPECT_EQ(TServerAddrManager::HashNumber(hash), 1000);
    EXPECT_EQ(pick(book, TServerAddrManager::HashNumber(hash), 1), "10.0.1.2:6001");  // 1000 mod 3 = 1
    EXPECT_EQ(pick(book, 0, 21), "none");
    EXPECT_EQ(book.GetCount(-1), 0u);
    EXPECT_EQ(book.GetCount(21), 0u);
}

TEST(ServerAddrManager, AFullRefillIsSavedAndLoadsAgain) {
    TempFolder dir;
    const std::string path = dir / "Bootstap.dat";
    {
        TServerAddrManager book(path);
        fill(book, 4, {"6:10.9.8.7:7000", "0:localhost:6661"});
    }
    TServerAddrManager again(path);
    EXPECT_EQ(again.ListVersion(), 4);
    EXPECT_EQ(pick(again, 3, 6), "10.9.8.7:7000");
    EXPECT_EQ(pick(again, 3, 0), "127.0.0.1:6661");
}

TEST(ServerAddrManager, MalformedEntriesEndTheRefillWhichIsKeptInMemoryButNotSaved) {
    const std::vector<std::vector<std::string>> answers = {
        {"0:10.0.0.1:5000", "21:10.0.0.2:5001", "0:10.0.0.3:5002"},
        {"0:10.0.0.1:5000", "-1:10.0.0.2:5001"},
        {"0:10.0.0.1:5000", "0:10.0.0.2"},
        {"0:10.0.0.1:5000", "0:10.0.0.2:70000"},
    };
    for (const auto& entries : answers) {
        SCOPED_TRACE(entries[1]);
        TempFolder dir;
        const std::string path = dir / "Bootstap.dat";
        TServerAddrManager book(path);
        const std::string before = readFile(path);
        fill(book, 5, entries);
        EXPECT_EQ(book.GetCount(0), 1u);
        EXPECT_EQ(pick(book, 0, 0), "10.0.0.1:5000");
        EXPECT_EQ(readFile(path), before);
    }
}

TEST(ServerAddrManager, AGroupHoldsAtMostTwentyOneEntries) {
    TempFolder dir;
    TServerAddrManager book(dir / "Bootstap.dat");
    std::vector<std::string> entries;
    for (int i = 1; i <= 23; ++i)
        entries.push_back("2:10.0.2." + std::to_string(i) + ":" + std::to_string(i));
    entries.push_back("3:10.0.3.1:1");
    fill(book, 2, entries);
    EXPECT_EQ(book.GetCount(2), 21u);
    EXPECT_EQ(pick(book, 20, 2), "10.0.2.21:21");
    EXPECT_EQ(pick(book, 0, 3), "10.0.3.1:1");  // entries after the 22nd still count
}

TEST(ServerAddrManager, AHostThatDoesNotResolveKeepsItsPlaceButIsNeverPicked) {
    TempFolder dir;
    TServerAddrManager book(dir / "Bootstap.dat");
    fill(book, 2, {"0::1", "0:10.0.0.2:2"});  // an empty host name resolves to nothing
    EXPECT_EQ(book.GetCount(0), 2u);
    EXPECT_EQ(pick(book, 0, 0), "none");
    EXPECT_EQ(pick(book, 1, 0), "10.0.0.2:2");
}

TEST(ServerAddrManager, FilesOfTheWrongShapeAreResetAndRewritten) {
    TServerAddrManager::TTable table{};
    table[0].Group = 0;
    table[0].Count = 1;
    table[0].Entries[0] = {0, 0x0100000A, 5000};
    const std::string good = TServerAddrManager::EncodeFile(7, table);
    std::string wrongWord = good;
    wrongWord[0] = static_cast<char>(0x74);  // says 3700
    std::string hugeCount = good;
    hugeCount[6 + 4] = static_cast<char>(0xFF), hugeCount[6 + 7] = static_cast<char>(0x7F);

    struct Case {
        const char* name;
        std::string content;
        uint16_t version;
        uint32_t count;
        bool rewritten;
    };
    const std::vector<Case> cases = {
        {"good", good, 7, 1, false},
        {"one byte more", good + '\0', 1, 0, true},
        {"first word 3700", wrongWord, 1, 0, true},
        {"count past the block", hugeCount, 7, 21, false},
        {"empty", "", 0, 0, false},
        {"short", "abc", 1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::string path = dir.write("Bootstap.dat", c.content);
        TServerAddrManager book(path);
        EXPECT_EQ(book.ListVersion(), c.version);
        EXPECT_EQ(book.GetCount(0), c.count);
        if (c.rewritten) {
            EXPECT_EQ(readFile(path).size(), 3702u);
        } else {
            EXPECT_EQ(readFile(path), c.content);
        }
    }
}

TEST(ServerAddrManager, LookUpsDuringRefillsSeeAWholeTable) {
    TempFolder dir;
    TServerAddrManager book(dir / "Bootstap.dat");
    std::vector<std::string> a, b;
    for (int i = 1; i <= 20; ++i)
        a.push_back("0:10.0.0." + std::to_string(i) + ":1000");
    for (int i = 1; i <= 7; ++i)
        b.push_back("0:10.0.1." + std::to_string(i) + ":2000");
    fill(book, 1, a);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    test::ScopedThreads reader([&] { stop = true; });
    reader.Start([&] {
        while (!stop) {
            for (int n = 0; n < 20; ++n) {
                const std::string s = pick(book, n, 0);
                if (s == "none" ||
                    (s.find(":1000") == std::string::npos && s.find(":2000") == std::string::npos))
                    ++torn;
            }
        }
    });
    for (int round = 0; round < 50; ++round)
        fill(book, static_cast<uint16_t>(round), round % 2 ? a : b);
    reader.Join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace sorrel
