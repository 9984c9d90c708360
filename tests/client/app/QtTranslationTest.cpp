// Qt's own texts in the program's language: the buttons Qt names itself read in Chinese.
#include "client/app/QtTranslation.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLocale>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QPushButton>
#include <QTranslator>

#include <gtest/gtest.h>

namespace sorrel {
namespace {

TEST(QtTranslation, QtsOwnButtonsReadInChinese) {
    QMessageBox before(QMessageBox::Question, "t", "m", QMessageBox::Ok | QMessageBox::Cancel);
    ASSERT_EQ(before.button(QMessageBox::Ok)->text().remove(u'&'), QStringLiteral("OK"));

    QTranslator* translator = InstallQtTranslation(*QApplication::instance());
    ASSERT_NE(translator, nullptr) << "qt6-translations-l10n is not installed (scripts/install-deps.sh)";
    QMessageBox box(QMessageBox::Question, "t", "m",
                    QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(box.button(QMessageBox::Ok)->text().remove(u'&'), QStringLiteral("确定"));
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text().remove(u'&'), QStringLiteral("取消"));
    EXPECT_EQ(box.button(QMessageBox::Yes)->text(), QStringLiteral("是(&Y)"));
    EXPECT_EQ(box.button(QMessageBox::No)->text(), QStringLiteral("否(&N)"));
    // Dates and the desktop's type names follow the program's language too (a task's file type).
    EXPECT_EQ(QLocale().language(), QLocale::Chinese);
    EXPECT_EQ(QMimeDatabase().mimeTypeForName("application/zip").comment(), QStringLiteral("Zip 归档文件"));
    QCoreApplication::removeTranslator(translator);
    delete translator;
}

}  // namespace
}  // namespace sorrel
