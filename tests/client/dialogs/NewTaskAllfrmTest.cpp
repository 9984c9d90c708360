// The batch dialog's lists, driven as a person does (offscreen Qt): which handed links are listed and
// how, and the extension, type, keyword and selection choices as a table of cases.
#include "client/dialogs/NewTaskAllfrm.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>

#include <gtest/gtest.h>

#include "client/channel/DataModulefrm.h"
#include "support/ModalScript.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

using Links = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> itemsOf(const Links& links) {
    std::vector<std::string> items{"http://127.0.0.1/page.html"};
    for (const auto& [address, text] : links) {
        items.push_back(address);
        items.push_back(text);
    }
    return items;
}

class NewTaskAllFormTest : public ::testing::Test {
protected:
    void open(std::vector<std::string> items) {
        form_ = std::make_unique<TNewTaskAllForm>(dm_, std::move(items));
        form_->show();
        ASSERT_TRUE(QtPollUntil([&] { return form_->Filled(); }));
        files_ = form_->findChild<QTreeWidget*>("lvFile");
        exts_ = form_->findChild<QListWidget*>("lvExt");
    }

    // One letter a file: 1 checked, 0 not.
    std::string fileChecks() const {
        std::string out;
        for (int i = 0; i < files_->topLevelItemCount(); ++i)
            out += files_->topLevelItem(i)->checkState(0) == Qt::Checked ? '1' : '0';
        return out;
    }
    std::string extChecks() const {
        std::string out;
        for (int i = 0; i < exts_->count(); ++i)
            out += exts_->item(i)->checkState() == Qt::Checked ? '1' : '0';
        return out;
    }
    std::string selectedType() const {
        for (const char* name : {"rbAll", "rbPic", "rbAudio", "rbVedio", "rbCustom"})
            if (form_->findChild<QRadioButton*>(name)->isChecked()) return name;
        return "";
    }
    QString total() const { return form_->findChild<QLabel*>("lblTotal")->text(); }

    // A person's acts: "rbPic" clicks a type button, "ext:.zip" toggles that extension with the space
    // key, "key:text" types into the keyword box, "clear" empties it with backspaces, "Label4" and the
    // other labels are clicked, "select:0,2" clicks those rows (with Ctrl after the first).
    void act(const std::string& action) {
        if (action.starts_with("rb")) {
            QTest::mouseClick(form_->findChild<QRadioButton*>(action.c_str()), Qt::LeftButton);
        } else if (action.starts_with("ext:")) {
            const QString ext = QString::fromStdString(action.substr(4));
            for (int i = 0; i < exts_->count(); ++i) {
                if (exts_->item(i)->data(Qt::UserRole).toString() != ext) continue;
                // Moved to with the keyboard, then toggled with the space key.
                exts_->setFocus();
                exts_->setCurrentItem(exts_->item(i));
                QTest::keyClick(exts_, Qt::Key_Space);
            }
        } else if (action.starts_with("key:")) {
            TypeText(form_->findChild<QLineEdit*>("edtFilter"), QString::fromStdString(action.substr(4)));
        } else if (action == "clear") {
            auto* box = form_->findChild<QLineEdit*>("edtFilter");
            while (!box->text().isEmpty())
                QTest::keyClick(box, Qt::Key_Backspace);
        } else if (action.starts_with("select:")) {
            Qt::KeyboardModifiers mods;
            for (const QString& row : QString::fromStdString(action.substr(7)).split(',')) {
                const QRect rect = files_->visualItemRect(files_->topLevelItem(row.toInt()));
                QTest::mouseClick(files_->viewport(), Qt::LeftButton, mods,
                                  QPoint(rect.right() - 4, rect.center().y()));
                mods = Qt::ControlModifier;
            }
        } else {
            QTest::mouseClick(form_->findChild<QLabel*>(action.c_str()), Qt::LeftButton);
        }
        QApplication::processEvents();
    }

    test::TempFolder dir_;
    TDM dm_{test::ClientConfigFor(dir_.path().string())};
    std::unique_ptr<TNewTaskAllForm> form_;
    QTreeWidget* files_ = nullptr;
    QListWidget* exts_ = nullptr;
};

// What a link text gives: its extension for the lists, and the file name the adding asks for.
TEST(BatchLinkText, ExtensionAndFileName) {
    const struct {
        const char* text;
        const char* ext;
        const char* name;
    } cases[] = {
        {"Film.MKV", ".mkv", "Film.MKV"},
        {"archive.tar.gz", ".gz", "archive.tar.gz"},
        {"no extension", "", "no extension"},
        {"v1.2/readme", "", "v1.2_readme"},
        {"a:b*c?d\"e<f>g|h.zip", ".zip", "a_b_c_d_e_f_g_h.zip"},
        {"tab\there\x01.jpg", ".jpg", "tabhere.jpg"},
        {"trailing dots...", ".", "trailing dots"},
        {"..", ".", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BatchTextExtension(c.text), c.ext) << c.text;
        EXPECT_EQ(BatchFileName(c.text), c.name) << c.text;
    }
}

TEST_F(NewTaskAllFormTest, ListsEachUsableAddressOnceWithItsFirstText) {
    std::vector<std::string> items = itemsOf({
        {"http://127.0.0.1/a.zip", "  A.ZIP  "},
        {"http://127.0.0.1/a.zip", "second text"},       // listed already
        {"http://127.0.0.1/empty", "   "},               // no text
        {"/home/user/local.jpg", "local.jpg"},           // a local path
        {"javascript:void(0)", "script.jpg"},            // not a download address
        {"http://127.0.0.1/x\x01y.jpg", "control.jpg"},  // a control character
        {"http://127.0.0.1/tab\t.jpg", "tab.jpg"},       // a tab inside
        {"file:///etc/passwd", "passwd.txt"},            // another scheme
        {"ftp://127.0.0.1/pub/readme", "readme"},        // no extension
        {" http://127.0.0.1/b.JPG ", "Photo.JPG"},
        {"http://127.0.0.1/dir.v2/get", "dir.v2/get"},  // a dot before the last slash is no extension
    });
    items.push_back("http://127.0.0.1/unpaired.zip");  // an unpaired last entry
    open(items);

    ASSERT_EQ(files_->topLevelItemCount(), 4);
    const std::vector<std::vector<QString>> rows = {
        {"A.ZIP", ".zip", "http://127.0.0.1/a.zip"},
        {"readme", "", "ftp://127.0.0.1/pub/readme"},
        {"Photo.JPG", ".jpg", "http://127.0.0.1/b.JPG"},
        {"dir.v2/get", "", "http://127.0.0.1/dir.v2/get"},
    };
    for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(files_->topLevelItem(i)->text(c), rows[size_t(i)][size_t(c)]) << i << "," << c;
    EXPECT_EQ(fileChecks(), "1010");
    // Extensions in the order the files bring them; the empty one unchecked.
    ASSERT_EQ(exts_->count(), 3);
    EXPECT_EQ(exts_->item(0)->text(), ".zip");
    // The empty extension is named, and a double click on it opens no editor.
    EXPECT_EQ(exts_->item(1)->text(), QStringLiteral("（无扩展名）"));
    EXPECT_EQ(exts_->item(1)->data(Qt::UserRole).toString(), "");
    QTest::mouseDClick(exts_->viewport(), Qt::LeftButton, {}, exts_->visualItemRect(exts_->item(1)).center());
    EXPECT_FALSE(exts_->isPersistentEditorOpen(exts_->item(1)));
    EXPECT_EQ(exts_->findChild<QLineEdit*>(), nullptr);
    EXPECT_EQ(exts_->item(2)->text(), ".jpg");
    EXPECT_EQ(extChecks(), "101");
    EXPECT_EQ(total(), QStringLiteral("共2个文件"));
    EXPECT_EQ(selectedType(), "rbAll");  // filling changed nothing through the extension rule
}

struct ChoiceCase {
    const char* name;
    std::vector<std::string> actions;
    const char* files;  // one letter a file, see fileChecks
    const char* type;
};
void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << c.name;
}

// Files: 0 a.jpg, 1 b.zip, 2 c.jpg, 3 notes (no extension), 4 song.mp3, 5 d.zip with "key" in its address.
const Links kChoiceLinks = {
    {"http://127.0.0.1/pics/a.jpg", "a.jpg"},  {"http://127.0.0.1/b.zip", "b.zip"},
    {"http://127.0.0.1/pics/c.jpg", "c.jpg"},  {"http://127.0.0.1/notes", "notes"},
    {"http://127.0.0.1/song.mp3", "song.mp3"}, {"http://127.0.0.1/key/d.zip", "d.zip"},
};

class ChoiceTest : public NewTaskAllFormTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ChoiceTest, ChecksFollowThePersonsChoices) {
    open(itemsOf(kChoiceLinks));
    ASSERT_EQ(fileChecks(), "111011");
    for (const std::string& action : GetParam().actions)
        act(action);
    EXPECT_EQ(fileChecks(), GetParam().files);
    EXPECT_EQ(selectedType(), GetParam().type);
    const std::string files = GetParam().files;
    EXPECT_EQ(total(), QStringLiteral("共%1个文件").arg(std::count(files.begin(), files.end(), '1')));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChoiceTest,
    ::testing::Values(
        // Pictures: .jpg on, .zip and .mp3 off, and the type left at "自定义" since not every file is on.
        ChoiceCase{"Pictures", {"rbPic"}, "101000", "rbCustom"},
        ChoiceCase{"Audio", {"rbAudio"}, "000010", "rbCustom"},
        ChoiceCase{"Video", {"rbVedio"}, "000000", "rbCustom"},
        // "全部" turns every extension on, the empty one too, so every file is on.
        ChoiceCase{"AllAfterPictures", {"rbPic", "rbAll"}, "111111", "rbAll"},
        ChoiceCase{"ExtensionOff", {"ext:.zip"}, "101010", "rbCustom"},
        ChoiceCase{"EmptyExtensionOn", {"ext:"}, "111111", "rbAll"},
        // The keyword checks the addresses holding it, case-sensitive; trimmed in place.
        ChoiceCase{"Keyword", {"key:pics"}, "101000", "rbAll"},
        ChoiceCase{"KeywordCase", {"key:PICS"}, "000000", "rbAll"},
        ChoiceCase{"KeywordBlanks", {"key: key "}, "000001", "rbAll"},
        ChoiceCase{"KeywordCleared", {"key:pics", "clear"}, "111111", "rbAll"},
        // An extension turned off wins over the keyword that had checked its files.
        ChoiceCase{"ExtensionAfterKeyword", {"key:.zip", "ext:.zip"}, "000000", "rbCustom"},
        ChoiceCase{"SelectAll", {"ext:.jpg", "Label4"}, "111111", "rbCustom"},
        ChoiceCase{"Invert", {"lblSelectNone"}, "000100", "rbAll"},
        ChoiceCase{"Highlighted", {"select:1,3,4", "lblSelectHigh"}, "010110", "rbAll"}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

TEST_F(NewTaskAllFormTest, CancelClosesWithoutAdding) {
    open(itemsOf(kChoiceLinks));
    QTest::mouseClick(form_->findChild<QPushButton*>("btnCancel"), Qt::LeftButton);
    EXPECT_FALSE(form_->isVisible());
    EXPECT_EQ(form_->result(), QDialog::Rejected);
    EXPECT_EQ(form_->Adder(), nullptr);
    form_->show();
    QTest::keyClick(form_.get(), Qt::Key_Escape);
    EXPECT_FALSE(form_->isVisible());
    EXPECT_EQ(form_->Adder(), nullptr);
}

// Thousands of links fill in slices: the window answers between them and the lists end complete.
TEST_F(NewTaskAllFormTest, LargeBatchFillsInSlices) {
    Links links;
    for (int i = 0; i < 3000; ++i)
        links.push_back({"http://127.0.0.1/f/" + std::to_string(i) + (i % 2 ? ".zip" : ".jpg"),
                         "file " + std::to_string(i) + (i % 2 ? ".zip" : ".jpg")});
    form_ = std::make_unique<TNewTaskAllForm>(dm_, itemsOf(links));
    QSignalSpy filled(form_.get(), &TNewTaskAllForm::FillFinished);
    form_->show();
    // Not all at once: the first turn of the loop after showing lists one slice.
    QApplication::processEvents();
    EXPECT_FALSE(form_->Filled());
    ASSERT_TRUE(QtPollUntil([&] { return form_->Filled(); }));
    EXPECT_EQ(filled.count(), 1);
    EXPECT_EQ(form_->findChild<QTreeWidget*>("lvFile")->topLevelItemCount(), 3000);
    EXPECT_EQ(form_->findChild<QListWidget*>("lvExt")->count(), 2);
    EXPECT_EQ(form_->findChild<QLabel*>("lblTotal")->text(), QStringLiteral("共3000个文件"));
}

}  // namespace
}  // namespace sorrel
