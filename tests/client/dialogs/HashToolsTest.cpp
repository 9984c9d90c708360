// The hash thread in both modes against digests that sha1sum computes over the file and its segments,
// its cancel and its end while running; the hash dialog against the web stand-in (the same SHA-1, another
// one, a page it does not know) and for a file from an ordinary web address.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "client/dialogs/CheckHashfrm.h"
#include "client/links/CalcFileHashThread.h"
#include "common/Common.h"
#include "common/SHA1.h"
#include "support/Deadline.h"
#include "support/StandinProcess.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// sha1sum's digest of a file, upper case.
std::string sha1sum(const fs::path& file) {
    const std::string command = "sha1sum '" + file.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char line[128] = {};
    const bool read = fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    std::string hex = read ? std::string(line, 40) : std::string();
    for (char& c : hex)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return hex;
}

// A file of the given size whose bytes are not all alike, sparse past the first MiB.
void writeFile(const fs::path& file, int64_t size) {
    test::WritePatternFile(file, static_cast<uint64_t>(std::min<int64_t>(size, 1 << 20)));
    fs::resize_file(file, static_cast<uintmax_t>(size));
}

// Runs the thread to its end; the end handler ran on the hash thread.
void runToEnd(TCalcBrenmoorHashThread& thread) {
    std::atomic<bool> ended{false};
    thread.OnTerminate = [&](TCalcBrenmoorHashThread&) { ended = true; };
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(test::PollUntil([&] { return ended.load(); }, 120s));
}

TEST(CalcBrenmoorHashThread, BothModesMatchSha1sumOverTheFileAndItsSegments) {
    test::TempFolder dir;
    const fs::path file = dir.path() / "f.bin";
    const int64_t size = 3 * 262144 + 1000;  // three full segments and a short one
    writeFile(file, size);
    const std::string bytes = test::ReadFile(file);
    std::string expectedDigests;  // the segment digests, as bytes, in order
    std::vector<std::string> segmentHex;
    for (int64_t offset = 0; offset < size; offset += 262144) {
        const fs::path part = dir.path() / ("part" + std::to_string(offset));
        test::WriteFile(part, bytes.substr(size_t(offset), 262144));
        segmentHex.push_back(sha1sum(part));
        TSHA1Digest d{};
        ASSERT_TRUE(HexToSHA1Digest(segmentHex.back(), d));
        expectedDigests.append(reinterpret_cast<const char*>(d.data()), d.size());
    }
    test::WriteFile(dir.path() / "digests", expectedDigests);

    for (const bool noPause : {true, false}) {
        TCalcBrenmoorHashThread segmented(file.string(), noPause, TCalcBrenmoorHashThread::kModeSegmented);
        runToEnd(segmented);
        EXPECT_TRUE(segmented.Result());
        EXPECT_EQ(segmented.FileSize(), size);
        ASSERT_EQ(segmented.SegmentCount(), 4);
        ASSERT_EQ(segmented.SegmentDigests().size(), 4u);
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(SHA1DigestToHex(segmented.SegmentDigests()[i]), segmentHex[i]) << i;
        EXPECT_EQ(SHA1DigestToHex(segmented.Digest()), sha1sum(dir.path() / "digests"));
        EXPECT_EQ(segmented.Progress(), 100);
        TSHA1Digest fast{};
        ASSERT_TRUE(CalcFastFileHash(file.string(), fast));
        EXPECT_EQ(segmented.FastHash(), fast);
    }

    TCalcBrenmoorHashThread whole(file.string(), true, TCalcBrenmoorHashThread::kModeWholeFile);
    runToEnd(whole);
    EXPECT_TRUE(whole.Result());
    EXPECT_EQ(SHA1DigestToHex(whole.Digest()), sha1sum(file));
    // The segments are counted in both modes, their digests kept only in the segmented one.
    EXPECT_EQ(whole.SegmentCount(), 4);
    EXPECT_TRUE(whole.SegmentDigests().empty());
    EXPECT_FALSE(SHA1DigestIsZero(whole.FastHash()));
}

TEST(CalcBrenmoorHashThread, SegmentsFollowTheSizeRuleAtItsBounds) {
    test::TempFolder dir;
    const struct {
        int64_t size;
        int32_t segments;
    } cases[] = {{0, 0}, {1, 1}, {262144, 1}, {262145, 2}, {134217728, 512}, {134217729, 257}};
    for (const auto& c : cases) {
        const fs::path file = dir.path() / ("s" + std::to_string(c.size));
        test::WriteFile(file, "");
        fs::resize_file(file, uintmax_t(c.size));
        TCalcBrenmoorHashThread thread(file.string(), true, TCalcBrenmoorHashThread::kModeSegmented);
        runToEnd(thread);
        EXPECT_TRUE(thread.Result()) << c.size;
        EXPECT_EQ(thread.SegmentCount(), c.segments) << c.size;
        EXPECT_EQ(int32_t(thread.SegmentDigests().size()), c.segments) << c.size;
        if (c.size == 0) {  // the SHA-1 of no data
            EXPECT_EQ(SHA1DigestToHex(thread.Digest()), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
        }
    }
}

TEST(CalcBrenmoorHashThread, AFileThatCannotBeReadGivesNoDigest) {
    test::TempFolder dir;
    for (const int32_t mode :
         {TCalcBrenmoorHashThread::kModeSegmented, TCalcBrenmoorHashThread::kModeWholeFile}) {
        TCalcBrenmoorHashThread thread((dir.path() / "missing.bin").string(), true, mode);
        runToEnd(thread);
        EXPECT_FALSE(thread.Result());
        EXPECT_TRUE(SHA1DigestIsZero(thread.Digest()));
        EXPECT_EQ(SHA1DigestToHex(thread.Digest()), std::string(40, '0'));
        EXPECT_TRUE(thread.SegmentDigests().empty());
    }
}

TEST(CalcBrenmoorHashThread, CancelMidwayEndsWithoutADigestAndAnEndWhileRunningIsSafe) {
    test::TempFolder dir;
    const fs::path file = dir.path() / "big.bin";
    writeFile(file, int64_t(1) << 30);
    for (const int32_t mode :
         {TCalcBrenmoorHashThread::kModeSegmented, TCalcBrenmoorHashThread::kModeWholeFile}) {
        // With the pauses between reads a gigabyte takes far longer than the wait for the first percent.
        TCalcBrenmoorHashThread thread(file.string(), false, mode);
        std::atomic<bool> ended{false};
        thread.OnTerminate = [&](TCalcBrenmoorHashThread&) { ended = true; };
        ASSERT_TRUE(thread.Start());
        ASSERT_TRUE(test::PollUntil([&] { return thread.Progress() > 0 || ended; }, 60s));
        thread.Cancel();
        ASSERT_TRUE(test::PollUntil([&] { return ended.load(); }, 60s));
        EXPECT_FALSE(thread.Result()) << mode;
        EXPECT_LT(thread.Progress(), 100);
        EXPECT_TRUE(SHA1DigestIsZero(thread.Digest()));
    }
    // Destroyed while it runs: it is stopped and waited for.
    auto running = std::make_unique<TCalcBrenmoorHashThread>(file.string(), false,
                                                             TCalcBrenmoorHashThread::kModeSegmented);
    ASSERT_TRUE(running->Start());
    running.reset();
}

// The dialog on one file, with the web stand-in naming SHA-1 texts for its pages.
class CheckHashFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = dir_.path() / "down.bin";
        writeFile(file_, 300000);
        sha1_ = sha1sum(file_);
        std::string lower = sha1_;
        for (char& c : lower)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        test::WriteFile(dir_.path() / "web.ini",
                        "[pick:aaaa1111]\nFileName=down.bin\nSha1=" + sha1_ +
                            "\n[pick:bbbb2222]\nFileName=down.bin\nSha1=" + lower +
                            "\n[pick:cccc3333]\nFileName=down.bin\nSha1=" + std::string(40, 'F') + "\n");
        web_ = std::make_unique<test::TStandinProcess>(
            SORREL_STANDIN_WEB,
            std::vector<std::string>{"--port", "0", "--config", (dir_.path() / "web.ini").string()});
        const std::string host = "127.0.0.1:" + std::to_string(web_->Port);
        saved_ = NetDiskHosts();
        SetNetDiskHosts({host, host, "", ""});
    }
    void TearDown() override { SetNetDiskHosts(saved_); }

    // The label's text once the hash (and the lookup it starts, if any) ended.
    QString check(const std::string& source, bool online = true) {
        TCheckHashForm form(QString::fromStdString(file_.string()), source, [online] { return online; });
        form.show();
        form.StartHash();
        auto* hash = form.findChild<QLineEdit*>("edtFileHash");
        EXPECT_TRUE(QTest::qWaitFor([&] { return !form.Hashing(); }, 60000));
        EXPECT_EQ(hash->text().toStdString(), sha1_);
        EXPECT_EQ(form.findChild<QProgressBar*>("ProgressBar1")->value(), 100);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !form.LookingUp(); }, 60000));
        return form.findChild<QLabel*>("lblFileHash")->text();
    }

    test::TempFolder dir_;
    fs::path file_;
    std::string sha1_;
    std::unique_ptr<test::TStandinProcess> web_;
    TNetDiskHosts saved_;
};

TEST_F(CheckHashFormTest, TheServicesSha1IsComparedExactly) {
    const QString source = QStringLiteral("源文件Hash(SHA1): ");
    EXPECT_EQ(check(FilePageBase() + "aaaa1111"), source + QString::fromStdString(sha1_) + " - 相同");
    // The service's lower case is not the client's upper case.
    EXPECT_EQ(check(FilePageBase() + "bbbb2222"),
              source + QString::fromStdString(sha1_).toLower() + QStringLiteral(" - 不相同"));
    EXPECT_EQ(check(FilePageBase() + "cccc3333"), source + QString(40, 'F') + QStringLiteral(" - 不相同"));
}

TEST_F(CheckHashFormTest, WithoutAnAnswerOrAPageOnlyTheHashIsShown) {
    const QString plain = QString::fromUtf8(TCheckHashForm::kHashLabel);
    EXPECT_EQ(check(FilePageBase() + "dddd4444"), plain);         // a page the service does not know
    EXPECT_EQ(check("http://127.0.0.1:1/down.bin"), plain);       // an ordinary web address: no lookup
    EXPECT_EQ(check(FilePageBase() + "aaaa1111", false), plain);  // offline: no lookup
}

TEST_F(CheckHashFormTest, ClosingDuringTheHashOrTheLookupEndsBoth) {
    // A page whose answer comes late, and a big file whose hash is still running.
    test::WriteFile(dir_.path() / "web.ini", "[pick:eeee5555]\nSha1=" + sha1_ + "\nDelayMs=20000\n");
    auto form = std::make_unique<TCheckHashForm>(QString::fromStdString(file_.string()),
                                                 FilePageBase() + "eeee5555", [] { return true; });
    form->StartHash();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->LookingUp(); }, 60000));
    // The lookup's request is broken, not waited out.
    const auto start = std::chrono::steady_clock::now();
    form.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    const fs::path big = dir_.path() / "big.bin";
    writeFile(big, int64_t(1) << 30);
    {
        TCheckHashForm form(QString::fromStdString(big.string()), "", [] { return true; });
        form.StartHash();
        EXPECT_TRUE(form.Hashing());
    }
}

TEST(ShowCheckHash, AFileThatDoesNotExistOpensNothing) {
    test::TempFolder dir;
    bool opened = false;
    QTimer::singleShot(0, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            opened = true;
            modal->close();
        }
    });
    ShowCheckHash(nullptr, QString::fromStdString((dir.path() / "none.bin").string()), "",
                  [] { return true; });
    ShowCheckHash(nullptr, QString::fromStdString(dir.path().string()), "", [] { return true; });
    EXPECT_FALSE(opened);
}

}  // namespace
}  // namespace sorrel
