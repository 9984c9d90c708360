/*
 * Tests the skinned panel and button widgets, the message-box helpers and two application-wide
 * event filters. Widgets are rendered into images over a white fill and checked by single pixels
 * or pixel counts. Modal dialogs are answered by a test helper set up before the call. A zero-time
 * timer runs inside the dialog's event loop to reach the active box, tick its check box and check
 * its button texts. Each filter is installed on the application for its test and removed at the
 * end.
 */
#include <gtest/gtest.h>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>

#include "client/ui/widgets/FileDialogTexts.h"
#include "client/ui/widgets/MsgDialogs.h"
#include "client/ui/widgets/SkinButton.h"
#include "client/ui/widgets/SkinPanel.h"
#include "client/ui/widgets/WinColor.h"
#include "tools/ModalAnswer.h"

namespace sorrel {
namespace {

QImage render(QWidget& w) {
    // Premultiplied ARGB filled white, so any part the widget leaves transparent reads as white.
    QImage image(w.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    w.render(&image);
    return image;
}

TEST(SkinPanel, PlainStyleBarRoundsHalfToEvenAndKeepsNoConstraints) {
    TSkinPanel panel;
    panel.resize(201, 40);
    panel.SetPosition(50);
    // 201 pixels at 50% is 100.5, rounded to even 100; 203 is 101.5, rounded to even 102.
    EXPECT_EQ(TSkinPanel::BarWidth(201, 50), 100);
    EXPECT_EQ(TSkinPanel::BarWidth(203, 50), 102);
    const QImage image = render(panel);
    // Column 99 is still bar colour and column 100 is not, matching a width of 100 counted from x
    // = 0.
    EXPECT_EQ(QColor(image.pixel(99, 20)), WinColor(0xE8C49C));
    EXPECT_NE(QColor(image.pixel(100, 20)), WinColor(0xE8C49C));
    EXPECT_EQ(QColor(image.pixel(0, 20)), WinColor(0xC59900));  // the left border
    // The plain style leaves the size limits at Qt's defaults.
    EXPECT_EQ(panel.minimumSize(), QSize(0, 0));
    EXPECT_EQ(panel.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
}

TEST(SkinPanel, AnEqualValueDoesNotRepaint) {
    TSkinPanel panel;
    // Setting each property to the value it already holds requests no repaint, and a changed style
    // requests exactly one.
    const int before = panel.RepaintRequests();
    panel.SetPanelStyle(spsNormal);
    panel.SetIndent(0);
    panel.SetPosition(0);
    EXPECT_EQ(panel.RepaintRequests(), before);
    panel.SetPanelStyle(spsMsg);
    EXPECT_EQ(panel.RepaintRequests(), before + 1);
}

TEST(SkinPanel, BitmapStylesSetTheirMinimumSizeAndStretchInNinePieces) {
    TSkinPanel panel;
    panel.SetPanelStyle(spsMsg);
    // Each bitmap style sets its own minimum size, and switching style replaces the previous one.
    EXPECT_EQ(panel.minimumSize(), QSize(44, 159));
    panel.SetPanelStyle(spsMain);
    EXPECT_EQ(panel.minimumSize(), QSize(340, 191));
    panel.resize(600, 400);
    const QImage image = render(panel);
    // The title strip keeps its height and runs the whole width; the body is the surface colour.
    EXPECT_EQ(QColor(image.pixel(590, 15)).blue() > 150, true);
    EXPECT_EQ(QColor(image.pixel(300, 200)), QColor(0xF7, 0xF8, 0xFA));
}

QImage twoCells(QColor first, QColor second) {
    // A 40 by 20 strip of two 20 by 20 cells: the left cell in the first colour, the right cell in
    // the second.
    QImage picture(40, 20, QImage::Format_ARGB32);
    picture.fill(first);
    for (int x = 20; x < 40; ++x)
        for (int y = 0; y < 20; ++y)
            picture.setPixelColor(x, y, second);
    return picture;
}

TEST(SkinButton, CustomStyleDrawsTheStatesCellAndSizesFromThePicture) {
    TSkinButton button;
    // A new button starts at 70 by 29.
    EXPECT_EQ(button.size(), QSize(70, 29));
    button.SetBtnSytle(bsCustom);
    button.SetStateCount(2);
    button.SetPNGObject(twoCells(Qt::red, Qt::blue));
    // With two states the picture splits into two cells, and the button takes one cell's 20 by 20.
    EXPECT_EQ(button.size(), QSize(20, 20));
    EXPECT_EQ(QColor(render(button).pixel(10, 10)), QColor(Qt::red));
    button.setEnabled(false);  // state 3 with two cells draws cell 1
    EXPECT_EQ(button.DrawState(), 3);
    // Here state 3 maps to cell 1, because only two cells exist.
    EXPECT_EQ(button.CellOf(3), 1);
    EXPECT_EQ(QColor(render(button).pixel(10, 10)), QColor(Qt::blue));
    // Zero and negative counts are ignored, so the count stays 2.
    button.SetStateCount(0);
    button.SetStateCount(-1);
    EXPECT_EQ(button.StateCount(), 2);
}

TEST(SkinButton, StatesFollowTheMouseAndSelection) {
    QWidget host;
    TSkinButton button(&host);
    // Showing the host makes the button visible so the events below reach it.
    host.show();
    EXPECT_EQ(button.DrawState(), 0);
    // Entering gives state 1 and pressing gives 2. Releasing while still over the button goes back
    // to 1, and leaving returns to 0.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&button, &enter);
    EXPECT_EQ(button.DrawState(), 1);
    QTest::mousePress(&button, Qt::LeftButton);
    EXPECT_EQ(button.DrawState(), 2);
    QTest::mouseRelease(&button, Qt::LeftButton);
    EXPECT_EQ(button.DrawState(), 1);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&button, &leave);
    EXPECT_EQ(button.DrawState(), 0);
    // A selected button draws in state 2 with no mouse over it.
    button.SetSelected(true);
    EXPECT_EQ(button.DrawState(), 2);
}

TEST(SkinButton, ADisabledCaptionIsDrawnTwiceLightThenGrey) {
    TSkinButton button;
    button.SetBtnSytle(bsCustom);
    button.SetStateCount(2);
    QImage plain(200, 30, QImage::Format_ARGB32);
    plain.fill(Qt::black);
    // A black picture, so neither caption colour can be mistaken for the background.
    button.SetPNGObject(plain);
    button.setText("WWWW");
    button.setEnabled(false);
    const QImage image = render(button);
    int grey = 0, light = 0;
    // Both the palette's light colour and the fixed grey 0xC2C2C2 must appear in the rendered
    // caption.
    const QColor lightColour = button.palette().color(QPalette::Light);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            grey += c == WinColor(0xC2C2C2);
            light += c == lightColour;
        }
    }
    EXPECT_GT(grey, 0);
    EXPECT_GT(light, 0);
}

TEST(MsgDialogs, CheckBoxStateComesBackOnlyWithOk) {
    bool checked = false;
    {
        test::TModalAnswer answer(QMessageBox::Cancel);
        QTimer::singleShot(0, [] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                box->findChild<QCheckBox*>("CheckBox")->setChecked(true);
        });
        // checked is written back only on Ok, so ticking the box and then cancelling leaves it
        // false.
        EXPECT_EQ(ShowCheckBoxDialog(nullptr, "Sorrel", "删除任务?", QMessageBox::Question,
                                     QMessageBox::Ok | QMessageBox::Cancel, {"确定", "取消"},
                                     "同时删除文件(&D)", checked),
                  QMessageBox::Cancel);
        EXPECT_FALSE(checked);
    }

    test::TModalAnswer ok(QMessageBox::Ok);
    QTimer::singleShot(0, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            // The given texts replace the standard button captions.
            EXPECT_EQ(box->button(QMessageBox::Ok)->text(), "确定");
            EXPECT_EQ(box->button(QMessageBox::Cancel)->text(), "取消");
            box->findChild<QCheckBox*>("CheckBox")->setChecked(true);
        }
    });
    EXPECT_EQ(ShowCheckBoxDialog(nullptr, "Sorrel", "删除任务?", QMessageBox::Question,
                                 QMessageBox::Ok | QMessageBox::Cancel, {"确定", "取消"}, "同时删除文件(&D)",
                                 checked),
              QMessageBox::Ok);
    EXPECT_TRUE(checked);
}

TEST(MsgDialogs, MissingFileOffersThreeChoices) {
    test::TModalAnswer answer(QMessageBox::No);
    // The chosen button comes straight back as the result.
    EXPECT_EQ(ShowMissingFileDialog(nullptr, "/home/u/a.zip"), QMessageBox::No);
    // Exactly one box is shown, and its text is the path, a blank line and then the prompt.
    ASSERT_EQ(answer.titles.size(), 1);
    EXPECT_EQ(answer.titles[0], "提示");
    EXPECT_EQ(answer.texts[0], "/home/u/a.zip\n\n文件已经从本地硬盘删除或移动，您可以选择");
}

// A short message under a long caption: the box is widened until the caption and the title bar's
// buttons fit, once, as the application's filter shows it; a box wider than its caption stays as it is.
TEST(MsgDialogs, MessageBoxesAreWideEnoughForTheirCaptions) {
    TMessageBoxCaptionFit fit;
    QApplication::instance()->installEventFilter(&fit);
    // The expected width uses the bold subwindow title-bar font, plus 140 pixels of room.
    QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
    titleFont.setBold(true);
    for (const QString& caption : {QStringLiteral("添加/编辑 代理服务器"), QStringLiteral("保存设置")}) {
        SCOPED_TRACE(caption.toStdString());
        QMessageBox box(QMessageBox::Information, caption, QStringLiteral("好。"), QMessageBox::Ok);
        box.show();
        // Processing events lets the filter act on the show before the width is read.
        QApplication::processEvents();
        EXPECT_GE(box.width(), QFontMetrics(titleFont).horizontalAdvance(caption) + 140);
        const int width = box.width();
        // Hiding and showing again must not widen the box a second time.
        box.hide();
        box.show();
        QApplication::processEvents();
        EXPECT_EQ(box.width(), width);
    }
    QApplication::instance()->removeEventFilter(&fit);
}

// File dialogs name a folder's type in Chinese (Qt's own catalogue has no text for it).
TEST(FileDialogTexts, FoldersAreNamedInChinese) {
    // A real subfolder, so the model has a folder row to describe.
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("子目录")));
    TFileDialogTexts texts;
    QApplication::instance()->installEventFilter(&texts);
    QFileDialog dialog(nullptr, QStringLiteral("选择"), dir.path());
    // Qt's own dialog is forced so that its file system model exists as a child object.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.show();
    auto* model = dialog.findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    const QString folder = QDir(dir.path()).filePath(QStringLiteral("子目录"));
    // The model loads asynchronously, so the test waits up to ten seconds for the folder's row.
    EXPECT_TRUE(QTest::qWaitFor([&] { return model->index(folder).isValid(); }, 10000));
    // Column 2 of the file system model is the type column.
    const QModelIndex type = model->index(folder).siblingAtColumn(2);
    EXPECT_EQ(model->data(type).toString(), QStringLiteral("文件夹"));
    dialog.close();
    QApplication::instance()->removeEventFilter(&texts);
}

}  // namespace
}  // namespace sorrel
