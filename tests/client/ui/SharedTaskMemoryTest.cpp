/*
 * Exercises the shared-memory block that hands a download task or a batch of links to the client.
 * Opening a block creates or attaches to a named POSIX object of a fixed size. A writer fills it
 * with a kind number and a length-counted payload, and the reader checks, copies and decodes it.
 * The fixture gives every test its own object name and unlinks it afterwards, so runs never see
 * one another's blocks. The payload-only tests use a zero-filled vector of block size instead of
 * mapped memory.
 */
#include "client/ui/SharedTaskMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace sorrel {
namespace {

class SharedTaskMemoryTest : public ::testing::Test {
protected:
    // Unlinking in the destructor removes the named object even when a failed assertion ended the
    // test early; the name member is still alive during the destructor body.
    ~SharedTaskMemoryTest() override { shm_unlink(name.c_str()); }
    // Names start with '/', as shm_open expects, and the pid plus test name keep parallel runs and
    // separate tests apart.
    std::string name = "/sorrel-test-block-" + std::to_string(getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(SharedTaskMemoryTest, CreatedZeroedPrivateAndSharedWithAWriter) {
    TSharedTaskMemory client;
    // The first open creates the object, and a new block reads as kind 0 with no payload and no
    // waiting task.
    ASSERT_TRUE(client.Open(name));
    EXPECT_EQ(client.Kind(), 0);
    EXPECT_EQ(client.PayloadLength(), 0);
    EXPECT_FALSE(client.HasWaitingTask());
    // On Linux named shared-memory objects appear under /dev/shm, so the mode and size can be
    // checked with stat.
    const std::string path = "/dev/shm" + name;
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // Only the owner may read or write the block.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, static_cast<off_t>(kSharedTaskBlockSize));

    // A second object opening the same name maps the same memory, so what it writes is seen
    // through the first.
    TSharedTaskMemory writer;
    ASSERT_TRUE(writer.Open(name));
    TDownTaskParam param;
    param.MainUrl = "sorrel://file|名字.bin|123|ABC";
    param.LinkTitle = "标题";
    param.RefererUrl = "http://127.0.0.1/page";
    param.FileName = "名字.bin";
    param.ExtraInfo = "extra";
    // A size above 32 bits checks that the full 64-bit value survives the round trip.
    param.FileSize = 0x123456789LL;
    const std::string sha1 = "0123456789abcdef0123456789ABCDEF01234567";
    // Kind 1 is used for a single task here, as kind 2 is for a batch further down.
    ASSERT_TRUE(WriteSharedPayload(writer.Data(), 1, 0, EncodeSharedTask(param, sha1)));
    ASSERT_TRUE(client.HasWaitingTask());
    auto got = DecodeSharedTask(client.Copy());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->MainUrl, param.MainUrl);
    EXPECT_EQ(got->LinkTitle, param.LinkTitle);
    EXPECT_EQ(got->RefererUrl, param.RefererUrl);
    EXPECT_EQ(got->FileName, param.FileName);
    EXPECT_EQ(got->ExtraInfo, param.ExtraInfo);
    EXPECT_EQ(got->FileSize, param.FileSize);
    // The hash comes back as the digest parsed from its 40 hex digits, not as text, and mixed case
    // is accepted.
    EXPECT_EQ(got->SHA1Hash, SharedTaskHash(sha1));
    // The first byte comes from the first two digits, "01".
    EXPECT_EQ(got->SHA1Hash[0], 0x01);
}

TEST_F(SharedTaskMemoryTest, AnObjectOfAnotherSizeIsNotUsed) {
    // O_EXCL makes the test create a fresh object itself, sized 4096 bytes instead of the block
    // size.
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    close(fd);
    TSharedTaskMemory block;
    // Open refuses an existing object whose size does not match, and the block is left marked as
    // not existing.
    EXPECT_FALSE(block.Open(name));
    EXPECT_FALSE(block.Exists());
}

TEST(SharedTaskPayload, StoredLengthDecidesWhatIsRead) {
    // The stored length is the only bound: 1..131064 is a hand-off; beyond the length nothing is read,
    // so a payload cut short by its length does not decode even though the bytes are in the block.
    TDownTaskParam param;
    param.MainUrl = "sorrel://a";
    // An empty hash text is allowed and encodes the zero hash.
    const std::string payload = EncodeSharedTask(param, "");
    // After each valid write, the case's length is written over the stored one. "usable" is the
    // length check alone, while "decodes" also needs the payload to parse within that length. At
    // the maximum length the extra zero bytes after the payload do not stop it decoding.
    struct Case {
        int32_t length;
        bool usable;
        bool decodes;
    } cases[] = {{0, false, false},
                 {-1, false, false},
                 {static_cast<int32_t>(payload.size()), true, true},
                 {static_cast<int32_t>(payload.size()) - 1, true, false},
                 {kSharedTaskPayloadMax, true, true},
                 {kSharedTaskPayloadMax + 1, false, false}};
    for (const Case& c : cases) {
        std::vector<uint8_t> block(kSharedTaskBlockSize, 0);
        WriteSharedPayload(block.data(), 1, 0, payload);
        // The length is stored as four little-endian bytes starting at offset 6 of the block.
        for (int i = 0; i < 4; ++i)
            block[6 + i] = static_cast<uint8_t>(static_cast<uint32_t>(c.length) >> (8 * i));
        EXPECT_EQ(SharedPayloadUsable(block), c.usable) << c.length;
        EXPECT_EQ(DecodeSharedTask(block).has_value(), c.decodes) << c.length;
    }
    std::vector<uint8_t> full(kSharedTaskBlockSize, 0);
    // The writer accepts exactly the maximum and refuses one byte more, the same bound the reader
    // checks.
    EXPECT_TRUE(WriteSharedPayload(full.data(), 1, 0, std::string(kSharedTaskPayloadMax, 'x')));
    EXPECT_FALSE(WriteSharedPayload(full.data(), 1, 0, std::string(kSharedTaskPayloadMax + 1, 'x')));
}

TEST(SharedTaskPayload, HashTextOtherThanFortyHexDigitsIsTheZeroHash) {
    // A value-initialised digest is all zero bytes. Lengths 39 and 41, a non-hex last digit and a
    // leading space all fall back to it below.
    const TSHA1Digest zero{};
    for (const char* text :
         {"", "0123456789abcdef0123456789abcdef0123456", "0123456789abcdef0123456789abcdef012345678",
          "0123456789abcdef0123456789abcdef0123456g", " 123456789abcdef0123456789abcdef01234567"})
        EXPECT_EQ(SharedTaskHash(text), zero) << text;
    EXPECT_NE(SharedTaskHash("ffffffffffffffffffffffffffffffffffffffff"), zero);
}

TEST(SharedTaskPayload, BatchKeepsPairsInOrderAndRefusesAShortList) {
    // A page address and two link/title pairs, kept in this order.
    TSharedBatch batch{"http://127.0.0.1/page", {{"http://127.0.0.1/a", "甲"}, {"ftp://127.0.0.1/b", "乙"}}};
    std::vector<uint8_t> block(kSharedTaskBlockSize, 0);
    std::string payload = EncodeSharedBatch(batch);
    // Kind 2 holds a batch.
    ASSERT_TRUE(WriteSharedPayload(block.data(), 2, 0, payload));
    auto got = DecodeSharedBatch(block);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->PageUrl, batch.PageUrl);
    EXPECT_EQ(got->Links, batch.Links);
    // A count that promises more pairs than follow.
    payload[2 + batch.PageUrl.size()] = 3;
    ASSERT_TRUE(WriteSharedPayload(block.data(), 2, 0, payload));
    // Running out of data before the promised third pair fails the whole decode, instead of
    // returning the two pairs that exist.
    EXPECT_FALSE(DecodeSharedBatch(block).has_value());
}

}  // namespace
}  // namespace sorrel
