// The new-task dialog on its own: name cleaning, the save-folder history file, the space line, file
// links and the OK checks. Offscreen Qt; controls found by their names.
#include "client/NewTaskfrm.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "client/widgets/SkinPanel.h"
#include "common/SHA1.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

// Reads the whole file in binary mode, so the byte-order mark and the CRLF line ends compare byte
// for byte with the expected text.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Looks a control up by its object name. A missing one fails the test with that name but does not
// stop it, and null is returned.
template <class T>
T* child(QWidget& form, const char* name) {
    T* found = form.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Each test gets its own data folder, with the download folder "down/" inside it. The space query
// is replaced by a lambda that records the folder it was asked about and reports free_ and total_.
// It answers false when total_ is 0, which stands for a total that cannot be read.
class NewTaskFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clipboard is shared by every test in the process. Emptying it gives each dialog the
        // same start, whatever ran before.
        QApplication::clipboard()->clear();
        env_.DataDir = dir_.path().string();
        env_.DownDir = dir_ / "down/";
        env_.SpaceQuery = [this](const std::string& folder, uint64_t& freeBytes, uint64_t& totalBytes) {
            queried_ = folder;
            freeBytes = free_;
            totalBytes = total_;
            return total_ > 0;
        };
    }

    std::string historyFile() const { return dir_ / "SaveDir.his"; }

    test::TempFolder dir_;
    TNewTaskEnv env_;
    std::string queried_;
    uint64_t free_ = 1000;
    // With 1000 of 4000 bytes free, 3000 are used: 3000 / 4000 gives the 75 percent the space line
    // shows.
    uint64_t total_ = 4000;
};

TEST(NewTaskNames, OutsideNamesAreCleaned) {
    // The control-character case is split into adjacent literals because "\x01b" would be read as
    // one hex escape. The cases show that control characters go, that the reserved characters
    // become "_", that trailing dots and blanks are trimmed, that only the last path part is kept,
    // and that a name of dots or blanks alone ends up empty.
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"a\x01"
         "b\x1f"
         "c\x7f.txt",
         "abc.txt"},
        {"a:b*c?d\"e<f>g|h.bin", "a_b_c_d_e_f_g_h.bin"},
        {"name.txt.  ..", "name.txt"},
        {"  spaced name .iso . ", "spaced name .iso"},
        {"../../etc/passwd", "passwd"},
        {"dir\\evil.exe", "evil.exe"},
        {".", ""},
        {"..", ""},
        {"...", ""},
        {" . ", ""},
        {"", ""},
        {"\x01\x02", ""},
        {"中文名.mp4", "中文名.mp4"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(CleanNewTaskFileName(input), expected) << input;
}

TEST_F(NewTaskFormTest, HistoryLoadsOnceEachSelectsAndSavesMostRecentFirst) {
    // An empty line and a repeated folder go; folders differing in case are different folders here.
    std::ofstream(historyFile(), std::ios::binary)
        << "\xEF\xBB\xBF/data/a/\r\n\r\n/data/b/\r\n/data/a/\r\n/data/A/\r\n";
    TDownTaskParam param;
    {
        TNewTaskForm form(param, env_);
        form.show();
        // The BOM and the blank line are skipped, the second "/data/a/" is dropped and "/data/A/"
        // stays. The download folder comes last, and the first entry is the one selected.
        const std::vector<std::string> loaded{"/data/a/", "/data/b/", "/data/A/", env_.DownDir};
        EXPECT_EQ(form.SaveDirHistory(), loaded);
        EXPECT_EQ(child<QComboBox>(form, "edtSavePath")->currentText().toStdString(), "/data/a/");

        // Choosing a folder already listed moves it to the top, listed once.
        child<QLineEdit>(form, "edtSourceURL")->setText("ftp://127.0.0.1:9/pub/file.iso");
        // Typed without the trailing slash, the folder still comes back as "/data/b/", both in the
        // history and in DestFileName.
        child<QComboBox>(form, "edtSavePath")->setEditText("/data/b");
        child<QPushButton>(form, "btnOk")->click();
        EXPECT_EQ(form.result(), QDialog::Accepted);
    }
    // The file is read once the form's scope has ended. It has the same BOM and CRLF layout as the
    // one loaded.
    EXPECT_EQ(readFile(historyFile()),
              "\xEF\xBB\xBF/data/b/\r\n/data/a/\r\n/data/A/\r\n" + env_.DownDir + "\r\n");
    // The file name comes from the last part of the address's path, joined to the chosen folder.
    EXPECT_EQ(param.DestFileName, "/data/b/file.iso");
    EXPECT_EQ(param.FileName, "file.iso");
    EXPECT_EQ(param.MainUrl, "ftp://127.0.0.1:9/pub/file.iso");

    // Without a file the download folder is the only item; with the fixed-folder option it is chosen.
    std::remove(historyFile().c_str());
    // Option 1 is the fixed-folder setting, under which the download folder is selected.
    env_.DownDirOption = 1;
    TDownTaskParam again;
    TNewTaskForm form(again, env_);
    form.show();
    EXPECT_EQ(form.SaveDirHistory(), std::vector<std::string>{env_.DownDir});
    EXPECT_EQ(child<QComboBox>(form, "edtSavePath")->currentText().toStdString(), env_.DownDir);
}

TEST_F(NewTaskFormTest, EmptyFolderLeavesHistoryAndUsesDownDir) {
    std::ofstream(historyFile(), std::ios::binary) << "\xEF\xBB\xBF/x/\r\n";
    const std::string before = readFile(historyFile());
    TDownTaskParam param;
    param.MainUrl = "http://127.0.0.1:9/dir/some%20file.zip";
    TNewTaskForm form(param, env_);
    form.show();
    // "%20" in the address becomes a blank in the proposed name.
    EXPECT_EQ(child<QLineEdit>(form, "edtReName")->text().toStdString(), "some file.zip");
    child<QComboBox>(form, "edtSavePath")->setEditText("");
    child<QPushButton>(form, "btnOk")->click();
    EXPECT_EQ(form.result(), QDialog::Accepted);
    // An empty folder leaves the history file byte for byte as it was, and the download folder is
    // used in its place.
    EXPECT_EQ(readFile(historyFile()), before);
    EXPECT_EQ(param.DestFileName, env_.DownDir + "some file.zip");
}

TEST_F(NewTaskFormTest, FileLinkFillsNameAndSizeWithoutPreview) {
    const std::string hash(40, 'a');
    TDownTaskParam param;
    // The link's fields, split by "|", are the name, the size and a 40-digit hex hash. The name
    // "bad\x01name.bin.." is cleaned to "badname.bin".
    param.MainUrl = "sorrel://|file|bad\x01name.bin..|1234|" + hash + "|/";
    param.RefererUrl = "http://127.0.0.1/page";
    TNewTaskForm form(param, env_);
    form.show();
    EXPECT_FALSE(form.Resolving());
    EXPECT_EQ(child<QLineEdit>(form, "edtReName")->text().toStdString(), "badname.bin");
    EXPECT_EQ(param.FileSize, 1234);
    child<QPushButton>(form, "btnOk")->click();
    ASSERT_EQ(form.result(), QDialog::Accepted);
    // The link is kept as given, while the hash field is parsed into BrenmoorHash.
    EXPECT_EQ(param.MainUrl, "sorrel://|file|bad\x01name.bin..|1234|" + hash + "|/");
    EXPECT_EQ(param.TaskType, 0);
    TSHA1Digest expected;
    HexToSHA1Digest(hash, expected);
    EXPECT_EQ(param.BrenmoorHash, expected);
    EXPECT_EQ(param.FileName, "badname.bin");
}

TEST_F(NewTaskFormTest, InvalidSourceKeepsDialogOpenInRed) {
    TDownTaskParam param;
    TNewTaskForm form(param, env_);
    form.show();
    auto* source = child<QLineEdit>(form, "edtSourceURL");
    auto* name = child<QLineEdit>(form, "edtReName");
    source->setText("not an address");
    name->setText("x.bin");
    EXPECT_EQ(child<QLabel>(form, "lblState")->text(), QStringLiteral("您输入的URL不合法，请重新输入！"));
    child<QPushButton>(form, "btnOk")->click();
    EXPECT_TRUE(form.isVisible());
    // A result of 0 is neither Accepted nor a closed dialog, so the invalid address keeps it open.
    EXPECT_EQ(form.result(), 0);
    EXPECT_TRUE(child<QLabel>(form, "lblState")->font().bold());

    // A blank in the path is checked as "%20"; the box keeps the blank.
    source->setText("ftp://127.0.0.1:9/my dir/a b.txt");
    EXPECT_EQ(child<QLabel>(form, "lblState")->text(), QString());
    EXPECT_EQ(source->text().toStdString(), "ftp://127.0.0.1:9/my dir/a b.txt");
    EXPECT_EQ(name->text().toStdString(), "a b.txt");

    // "." is no file name: OK stays disabled.
    name->setText("..");
    EXPECT_FALSE(child<QPushButton>(form, "btnOk")->isEnabled());
}

TEST_F(NewTaskFormTest, SpaceLine) {
    TDownTaskParam param;
    param.MainUrl = "sorrel://|file|f.bin|1000|" + std::string(40, 'b') + "|/";
    TNewTaskForm form(param, env_);
    form.show();
    auto* space = child<TSkinPanel>(form, "pnlSpace");
    // A size equal to the free space does not fit.
    EXPECT_EQ(space->Caption(), QStringLiteral("所需空间：空间不足            可用空间：1,000 Byte"));
    EXPECT_EQ(space->Position(), 75);
    // Total unknown: 100 percent, nothing free.
    total_ = 0;
    child<QComboBox>(form, "edtSavePath")->setEditText("/nowhere/");
    EXPECT_EQ(queried_, "/nowhere/");
    EXPECT_EQ(space->Position(), 100);
    EXPECT_EQ(space->Caption(), QStringLiteral("所需空间：空间不足            可用空间：0 Byte"));
}

}  // namespace
}  // namespace sorrel
