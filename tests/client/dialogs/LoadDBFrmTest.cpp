// The conversion dialog as a person sees it: its caption and texts, a close or Esc that does nothing
// while it converts, the end that closes it by itself, and a file left as it was, named in the dialog
// until the person clicks its button.
#include "client/dialogs/LoadDBFrm.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "support/LegacyData.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

TEST(LoadDBFrm, ConvertsWithoutTakingInputAndEndsByItself) {
    test::TempFolder dir;
    test::WriteLegacyFolder(dir.path().string(), 2, 2, 2, 2);
    int ensured = 0;
    TLoadDBForm form(dir.path().string(), [&ensured] { return ++ensured > 0; });
    form.LoadShareHis = form.LoadTaskHis = form.LoadDownHis = true;
    EXPECT_EQ(form.windowTitle(), QStringLiteral("导入旧数据"));
    auto* status = form.findChild<QLabel*>("lblStatus");
    auto* bar = form.findChild<QProgressBar*>("ProgressBar1");
    ASSERT_TRUE(status && bar && form.findChild<QLabel*>("Label1"));
    EXPECT_EQ(status->text(), QStringLiteral("正在导入旧数据记录，请稍后..."));
    EXPECT_EQ(form.findChild<QLabel*>("Label1")->text(), QStringLiteral("正在导入数据..."));
    EXPECT_EQ(bar->maximum(), 100);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // Esc and the frame's close are refused while the conversion has not ended.
    QTest::keyClick(&form, Qt::Key_Escape);
    EXPECT_FALSE(form.close());
    EXPECT_TRUE(form.isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form.isVisible(); }, 60000));
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_EQ(status->text(), QStringLiteral("导入完成"));
    EXPECT_EQ(bar->value(), 100);
    EXPECT_EQ(ensured, 1);
    EXPECT_EQ(form.Report().TaskIndexes, 2);
    EXPECT_TRUE(form.Report().Refused.empty());
}

TEST(LoadDBFrm, AFileLeftAsItWasIsNamedUntilThePersonCloses) {
    test::TempFolder dir;
    const test::LegacyFolder f = test::WriteLegacyFolder(dir.path().string(), 1, 1, 1, 2);
    test::WriteText(f.IndexPaths[0], "<DownTask><TaskParam>");
    TLoadDBForm form(dir.path().string(), [] { return true; });
    form.LoadShareHis = form.LoadTaskHis = form.LoadDownHis = true;
    form.show();
    auto* ok = form.findChild<QPushButton*>("btnOK");
    auto* list = form.findChild<QPlainTextEdit*>("RefusedFiles");
    ASSERT_TRUE(ok && list);
    EXPECT_FALSE(ok->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return ok->isVisible(); }, 60000));
    EXPECT_TRUE(list->isVisible());
    EXPECT_TRUE(list->toPlainText().contains(QString::fromStdString(f.IndexPaths[0])));
    EXPECT_FALSE(list->toPlainText().contains(QString::fromStdString(f.IndexPaths[1])));
    QTest::qWait(200);
    EXPECT_TRUE(form.isVisible());
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.result(), QDialog::Accepted);
}

}  // namespace
}  // namespace sorrel
