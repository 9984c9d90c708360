// The folder scan over a tree with media files, a link loop, a link out of the tree, an unreadable
// folder and a named pipe; adding one file to the share table; the sharing window paging through a table
// of several pages, hashing a typed file, and announcing and withdrawing it to the real service, whose
// share list shows both.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>

#include <gtest/gtest.h>

#include "client/channel/DataModulefrm.h"
#include "client/dialogs/Sharefrm.h"
#include "client/dialogs/UfrmProgress.h"
#include "client/links/ScanDiskClass.h"
#include "client/links/ShareScan.h"
#include "common/DBFileManagerClass.h"
#include "common/SHA1.h"
#include "common/UrlLinkClass.h"
#include "support/Deadline.h"
#include "support/ServiceProcess.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void sized(const fs::path& file, int64_t size) {
    fs::create_directories(file.parent_path());
    test::WriteFile(file, "");
    fs::resize_file(file, uintmax_t(size));
}

// Takes from this thread the right to read past folder permissions (a test run as root has it) while it
// lives, so a folder of mode 000 is unreadable here as it is for a person. Threads started meanwhile
// inherit the restriction.
class TNoReadOverride {
public:
    TNoReadOverride() {
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~TNoReadOverride() {
        if (active_) syscall(SYS_capset, &header_, saved_);
    }
    TNoReadOverride(const TNoReadOverride&) = delete;
    TNoReadOverride& operator=(const TNoReadOverride&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool active_ = false;
};

// A media tree: what the scan must add and everything it must pass by.
struct MediaTree {
    explicit MediaTree(const fs::path& root) : top(root / "media") {
        sized(top / "a.mp3", kMinShareFileSize);               // added: exactly the minimum
        sized(top / "short.mp3", kMinShareFileSize - 1);       // one byte short
        sized(top / "sub/deep/film.MKV", 300000);              // added, extension in any case
        sized(top / "sub/noext", 300000);                      // no extension
        sized(top / "sub/text.txt", 300000);                   // not media
        sized(top / "Tempo/skipped.avi", 300000);              // under a folder whose path has "/Temp"
        sized(top / ".hidden/h.avi", 300000);                  // hidden folder
        sized(top / "sub/.h.avi", 300000);                     // hidden file
        sized(top / (std::string(47, 'n') + ".mp3"), 300000);  // 51 characters
        sized(top / (std::string(46, 'm') + ".mp3"), 300000);  // 50 characters: added
        sized(root / "outside/escape.avi", 300000);            // only reachable by a link out
        fs::create_directory_symlink(root / "outside", top / "out");
        fs::create_directory_symlink("..", top / "sub/loop");      // a link to its parent
        fs::create_symlink(top / "a.mp3", top / "sub/again.mp3");  // a link to a file inside: added
        sized(top / "locked/inside.avi", 300000);                  // in an unreadable folder
        fs::permissions(top / "locked", fs::perms::none);
        mkfifo((top / "pipe.mp3").c_str(), 0644);  // a named pipe: never opened
    }
    ~MediaTree() { fs::permissions(top / "locked", fs::perms::owner_all); }
    fs::path top;
};

TEST(SearchFile, MediaFilesAreFoundWithoutLeavingTheTreeLoopingOrOpeningAPipe) {
    test::TempFolder dir;
    MediaTree tree(dir.path());
    std::vector<std::string> found;
    int unreadable = 0;
    int64_t total = 0;
    {
        const TNoReadOverride restricted;
        TSearchFile search;
        search.SkipFolders = ShareSkippedFolders();
        search.Skip = true;
        search.SetExtensions(kMediaExtensions);
        search.ExtFilter = true;
        search.AttrMask = faAnyFile & ~(faHidden | faSysFile);
        search.MaxDepth = 100;
        search.OnFound = [&](TSearchFile&, const std::string& folder, const TSearchRec& entry) {
            found.push_back(fs::path(folder + entry.Name).lexically_relative(tree.top).string());
        };
        EXPECT_TRUE(search.Search(tree.top.string()));
        unreadable = search.UnreadableFolders();
        total = TSearchFile::CountFiles(tree.top.string());
    }
    std::vector<std::string> expected = {std::string(46, 'm') + ".mp3",
                                         std::string(47, 'n') + ".mp3",
                                         "a.mp3",
                                         "short.mp3",
                                         "sub/again.mp3",
                                         "sub/deep/film.MKV"};
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(unreadable, 1);
    // Every regular file in the tree, hidden ones too, through no link out and no loop.
    // (the locked folder's file is not seen, the link to a.mp3 is).
    EXPECT_EQ(total, 11);
}

TEST(ShareScan, SystemTreesAreKnownOnlyFromTheRoot) {
    for (const char* path : {"/proc", "/proc/1", "/usr/share", "/dev", "/run/user"})
        EXPECT_TRUE(IsSystemTree(path)) << path;
    for (const char* path : {"/home/a/usr", "/usrlocal", "/home/proc/x", "/"})
        EXPECT_FALSE(IsSystemTree(path)) << path;
}

TEST(SearchFile, DepthAndStopBoundTheWalk) {
    test::TempFolder dir;
    sized(dir.path() / "t/1.mp3", 1);
    sized(dir.path() / "t/a/2.mp3", 1);
    sized(dir.path() / "t/a/b/3.mp3", 1);
    for (const int depth : {0, 1, 2}) {
        TSearchFile search;
        search.MaxDepth = depth;
        int count = 0;
        search.OnFound = [&](TSearchFile&, const std::string&, const TSearchRec&) { ++count; };
        search.Search((dir.path() / "t").string());
        EXPECT_EQ(count, depth + 1) << depth;
    }
    TSearchFile search;
    search.OnFound = [](TSearchFile& s, const std::string&, const TSearchRec&) { s.Stop(); };
    EXPECT_FALSE(search.Search((dir.path() / "t").string()));
}

TEST(ShareTable, AddingAFileFollowsTheTableAndTheHash) {
    test::TempFolder dir;
    TDBFileServer table((dir.path() / "UserData.db").string());
    const std::string file = (dir.path() / "f.avi").string();
    sized(file, 5000);
    const std::string hash(40, 'A');
    EXPECT_FALSE(AddToShareTable(table, (dir.path() / "none.avi").string(), "", 0));
    sized(dir.path() / "empty.avi", 0);
    EXPECT_FALSE(AddToShareTable(table, (dir.path() / "empty.avi").string(), "", 0));  // an empty file
    ASSERT_TRUE(AddToShareTable(table, file, "", 0));
    TShareFileInfo info;
    ASSERT_EQ(table.FindByPath(file, &info), 0);
    EXPECT_EQ(info.FileSize, 5000);
    EXPECT_EQ(info.ShareFileStatus, sfsCalcHash);
    EXPECT_EQ(info.OwnerCount, 1);
    // Again without a hash, or with the one it has: unchanged.
    EXPECT_FALSE(AddToShareTable(table, file, "", 0));
    ASSERT_TRUE(AddToShareTable(table, file, hash, 5000));
    EXPECT_FALSE(AddToShareTable(table, file, hash, 5000));
    ASSERT_EQ(table.FindByPath(file, &info), 0);
    EXPECT_EQ(SHA1DigestToHex(info.Hash), hash);
    EXPECT_EQ(info.ShareFileStatus, sfsUpServer);
    // Saved: another reader sees it.
    TDBFileServer reader((dir.path() / "UserData.db").string());
    ASSERT_TRUE(reader.LoadFromFile());
    EXPECT_EQ(reader.Count(), 1);
}

// The window over a client module whose service never answers (paging and the folder scan need none).
class ShareFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        TDMConfig config;
        config.DataDir = (dir_.path() / "data").string();
        config.StartNetWatcher = false;
        dm_ = std::make_unique<TDM>(config);
        ASSERT_TRUE(dm_->BindError().empty());
    }
    template <class T>
    T* child(const char* name) {
        T* c = form_->findChild<T*>(name);
        EXPECT_NE(c, nullptr) << name;
        return c;
    }
    void click(const char* name) { QTest::mouseClick(child<QPushButton>(name), Qt::LeftButton); }
    QString caption() { return child<QGroupBox>("GroupBox1")->title(); }
    QTreeWidget* list() { return child<QTreeWidget>("ListView1"); }

    test::TempFolder dir_;
    std::unique_ptr<TDM> dm_;
    std::unique_ptr<TShareForm> form_;
};

TEST_F(ShareFormTest, FortyOneRecordsMakeThreePagesShownFromTheLastIndexDown) {
    for (int i = 0; i < 41; ++i) {
        TShareFileInfo info;
        info.Path = "/share/f" + std::to_string(i) + ".avi";
        info.FileSize = 1000 + i;
        info.OwnerCount = 1;
        info.ShareFileStatus = uint8_t(i % 6);
        if (i == 0) info.LastWriteTime = 46024.5;  // 2026-01-02 12:00
        ASSERT_TRUE(dm_->ShareTable().AddFileInfo(info, false));
    }
    form_ = std::make_unique<TShareForm>(*dm_);
    form_->show();
    auto* pages = child<QComboBox>("ComboBox1");
    ASSERT_EQ(pages->count(), 3);
    EXPECT_EQ(pages->itemText(2), QStringLiteral("第3页"));
    EXPECT_EQ(caption(), QStringLiteral("共享列表 [第1页/总3页 当前页文件数20/总文件数41]"));
    EXPECT_EQ(list()->topLevelItem(0)->text(0), "/share/f19.avi");
    EXPECT_EQ(list()->topLevelItem(19)->text(0), "/share/f0.avi");
    EXPECT_EQ(list()->topLevelItem(0)->text(6), QStringLiteral("正在计算Hash"));  // state 19 % 6
    // Times never set are empty, not day 0 (1899-12-30); a set one is shown.
    EXPECT_EQ(list()->topLevelItem(0)->text(4), "");
    EXPECT_EQ(list()->topLevelItem(0)->text(5), "");
    EXPECT_TRUE(list()->topLevelItem(19)->text(5).startsWith("2026-01-02"))
        << list()->topLevelItem(19)->text(5).toStdString();
    click("btnPriorPage");  // on the first page: nothing
    EXPECT_EQ(pages->currentIndex(), 0);
    click("btnLastPage");
    EXPECT_EQ(caption(), QStringLiteral("共享列表 [第3页/总3页 当前页文件数1/总文件数41]"));
    EXPECT_EQ(list()->topLevelItemCount(), 1);
    EXPECT_EQ(list()->topLevelItem(0)->text(0), "/share/f40.avi");
    EXPECT_EQ(list()->topLevelItem(0)->text(1), "1040");
    click("btnNextPage");  // on the last page: nothing
    EXPECT_EQ(pages->currentIndex(), 2);
    click("btnPriorPage");
    EXPECT_EQ(caption(), QStringLiteral("共享列表 [第2页/总3页 当前页文件数20/总文件数41]"));
    click("btnShowAll");
    EXPECT_EQ(list()->topLevelItemCount(), 41);
    EXPECT_EQ(list()->topLevelItem(0)->text(0), "/share/f40.avi");
    pages->setCurrentIndex(0);
    click("btnGotoPage");
    EXPECT_EQ(list()->topLevelItemCount(), 20);
    click("btnFirstPage");
    EXPECT_EQ(caption(), QStringLiteral("共享列表 [第1页/总3页 当前页文件数20/总文件数41]"));
}

TEST_F(ShareFormTest, AFolderScanAddsItsMediaFilesWithProgressAndCanBeCancelled) {
    MediaTree tree(dir_.path());
    form_ = std::make_unique<TShareForm>(*dm_);
    form_->OnChooseFolder = [&] { return QString::fromStdString(tree.top.string()); };
    form_->show();
    {
        const TNoReadOverride restricted;
        click("btnAddShareDir");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !form_->Scanning(); }, 60000));
    }
    TfrmProgress* progress = form_->ProgressWindow();
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->findChild<QPushButton*>("btnClose")->text(), QStringLiteral("(&X)关闭"));
    EXPECT_EQ(progress->findChild<QLabel*>("lblFileCount")->text(), QStringLiteral("共扫描文件数: 4"));
    EXPECT_EQ(progress->findChild<QLabel*>("lblMsg")->text(), QStringLiteral("扫描完毕 (1个文件夹无法读取)"));
    // a.mp3, its link, film.MKV and the 50-character name; read again into the list.
    EXPECT_EQ(dm_->ShareTable().Count(), 4);
    EXPECT_EQ(list()->topLevelItemCount(), 4);
    EXPECT_EQ(list()->topLevelItem(0)->text(6), QStringLiteral("等待计算Hash"));
    TDBFileServer saved((dir_.path() / "data/Data/UserData.db").string());
    ASSERT_TRUE(saved.LoadFromFile());
    EXPECT_EQ(saved.Count(), 4);

    // A big tree, cancelled by the progress window's button: the window goes and no summary is shown.
    for (int i = 0; i < 3000; ++i)
        sized(dir_.path() / "many" / std::to_string(i % 30) / (std::to_string(i) + ".avi"), 300000);
    form_->ScanFolder(QString::fromStdString((dir_.path() / "many").string()));
    ASSERT_TRUE(form_->Scanning());
    QTest::mouseClick(progress->findChild<QPushButton*>("btnClose"), Qt::LeftButton);
    EXPECT_FALSE(progress->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form_->Scanning(); }, 60000));
    EXPECT_TRUE(progress->CancelledByUser());
    EXPECT_NE(progress->findChild<QPushButton*>("btnClose")->text(), QStringLiteral("(&X)关闭"));
    // Esc on the progress window cancels as its button does.
    form_->ScanFolder(QString::fromStdString((dir_.path() / "many").string()));
    ASSERT_TRUE(form_->Scanning());
    QTest::keyClick(progress, Qt::Key_Escape);
    EXPECT_FALSE(progress->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form_->Scanning(); }, 60000));
    EXPECT_TRUE(progress->CancelledByUser());
    // Closed while a scan runs: the window goes, the scan with it.
    form_->ScanFolder(QString::fromStdString((dir_.path() / "many").string()));
    form_.reset();
}

// The window against the real service: a typed file is hashed, announced and withdrawn.
TEST(ShareFormService, AHashedFileIsAnnouncedAndWithdrawnInTheServicesList) {
    test::TempFolder root;
    test::WriteServiceSettings(root.path());
    const fs::path file = root.path() / "down/clip.mkv";
    test::WritePatternFile(file, 600000);
    TSHA1Digest expected{};
    ASSERT_TRUE(CalcFileSegmentedHash(file.string(), expected, nullptr, nullptr, true, nullptr));
    test::ServiceProcess service(root.path());
    ASSERT_TRUE(service.WaitRunning()) << service.LogText();
    TDM dm(test::ClientConfigFor(service.DataDir()));
    dm.RegisterClient(1);
    TShareForm form(dm);
    form.show();
    auto* path = form.findChild<QLineEdit*>("edtFilePath");
    path->setFocus();
    QTest::keyClicks(path, QString::fromStdString(file.string()));
    QTest::keyClick(path, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form.Hashing(); }, 60000));
    const std::string hex = SHA1DigestToHex(expected);
    EXPECT_EQ(form.findChild<QLineEdit*>("edtFileHash")->text().toStdString(), hex);
    EXPECT_EQ(form.findChild<QLineEdit*>("edtFileSize")->text(), "600000");
    EXPECT_EQ(form.findChild<QLineEdit*>("edtP2PLink")->text().toStdString(),
              MakeFileLink(hex, "clip.mkv", 0, 600000));
    EXPECT_EQ(form.findChild<QGroupBox*>("GroupBox2")->title(), QStringLiteral("分块Hash[分块数3]"));
    const QStringList lines = form.findChild<QPlainTextEdit*>("mmoBlockHash")->toPlainText().split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("第[1]块Hash："))) << lines[0].toStdString();
    EXPECT_EQ(form.findChild<QProgressBar*>("ProgressBar1")->value(), 100);

    const std::string listFile = service.DataDir() + "/Data/UserData.db";
    const auto serviceHas = [&](TShareFileInfo* out) {
        TDBFileServer list(listFile);
        return list.LoadFromFile() && list.FindByPath(file.string(), out) >= 0;
    };
    QTest::mouseClick(form.findChild<QPushButton*>("btnAddShareFile"), Qt::LeftButton);
    auto* rows = form.findChild<QTreeWidget*>("ListView1");
    ASSERT_EQ(rows->topLevelItemCount(), 1);
    EXPECT_EQ(rows->topLevelItem(0)->text(6), QStringLiteral("等待上报"));
    TShareFileInfo info;
    ASSERT_TRUE(test::PollUntil([&] { return serviceHas(&info); }, 30s)) << service.LogText();
    EXPECT_EQ(SHA1DigestToHex(info.Hash), hex);
    EXPECT_EQ(info.FileSize, 600000);
    // Closed and opened again in the same session, the list shows the file as the service keeps it.
    form.close();
    ASSERT_FALSE(form.isVisible());
    form.show();
    ASSERT_EQ(rows->topLevelItemCount(), 1);
    EXPECT_EQ(rows->topLevelItem(0)->text(0).toStdString(), file.string());
    EXPECT_EQ(rows->topLevelItem(0)->text(2).toStdString(), hex);
    EXPECT_EQ(form.findChild<QGroupBox*>("GroupBox1")->title(),
              QStringLiteral("共享列表 [第1页/总1页 当前页文件数1/总文件数1]"));

    rows->setCurrentItem(rows->topLevelItem(0));
    form.OnConfirm = [](const QString& q) { return q == QStringLiteral("确认要删除当前共享文件吗？"); };
    QTest::mouseClick(form.findChild<QPushButton*>("btnDelShareFile"), Qt::LeftButton);
    EXPECT_EQ(rows->topLevelItemCount(), 0);
    // The service writes its list of a withdrawal when it next saves: at the latest when it stops.
    // A request answered after the withdrawal was sent: the service has taken it in by then.
    EXPECT_GE(dm.GetTaskCount(), 0);
    dm.StopService();
    int status = 0;
    ASSERT_TRUE(service.WaitExit(10s, status)) << service.LogText();
    EXPECT_FALSE(serviceHas(&info));
}

}  // namespace
}  // namespace sorrel
