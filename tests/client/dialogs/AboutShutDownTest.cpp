// The about box and the shutdown countdown on their own: the about box's texts, link and closing; the
// countdown's label and bar second by second, "立即关机" at once, and a power-off still unanswered when
// the countdown is closed (the recording seam; nothing is ever powered off).
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "client/dialogs/AboutFrm.h"
#include "client/dialogs/ShutDownForm.h"
#include "platform/PowerOff.h"
#include "support/ModalScript.h"

namespace sorrel {
namespace {

using namespace std::chrono_literals;

TEST(AboutFormTest, ShowsTheProductLineOpensTheLinkAndCloses) {
    TAboutForm about(QStringLiteral("http://127.0.0.1:1/about"));
    std::vector<QUrl> opened;
    about.OnOpenUrl = [&opened](const QUrl& url) { opened.push_back(url); };
    about.show();
    EXPECT_EQ(about.lbl4->text(), QStringLiteral("VarroSorrel 2.1测试版 (Ver 2.1.11.121)"));
    EXPECT_GE(about.width(), 321);
    QTest::mouseClick(about.lblURL, Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toString(), "http://127.0.0.1:1/about");
    QTest::mouseClick(about.btnOK, Qt::LeftButton);
    EXPECT_EQ(about.result(), QDialog::Accepted);
    // Without an address there is no link to click.
    TAboutForm bare(QString{});
    bare.show();
    EXPECT_FALSE(bare.lblURL->isVisible());
}

// A power-off that answers only when told.
class THeldPowerOff : public IPowerOff {
public:
    void PowerOff(TDone done) override { held = std::move(done); }
    TDone held;
};

TEST(AutoShutDownFormTest, CountsDownSecondBySecondThenPowersOff) {
    TRecordingPowerOff powerOff;
    TAutoShutDownForm form(powerOff, nullptr, 10);
    int quits = 0;
    form.OnQuit = [&quits] { ++quits; };
    std::vector<QString> labels;
    std::vector<int> bar;
    QObject::connect(form.ShutdownTimer, &QTimer::timeout, &form, [&] {
        labels.push_back(form.TimeIntLabel->text());
        bar.push_back(form.TimeProgressBar->value());
    });
    EXPECT_EQ(form.TimeIntLabel->text(), "30");
    EXPECT_EQ(form.TimeProgressBar->value(), 0);
    EXPECT_EQ(form.ShutdownButton->focusPolicy(), Qt::ClickFocus);
    EXPECT_EQ(form.exec(), QDialog::Accepted);
    ASSERT_GE(labels.size(), 31u);
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(labels[i], QString::number(29 - i));
        EXPECT_EQ(bar[i], i + 1);
    }
    EXPECT_EQ(powerOff.Calls, 1);
    EXPECT_EQ(quits, 1);
}

// The window is wide enough for its whole title beside the title bar's icon and buttons.
TEST(AutoShutDownFormTest, TheWindowIsWideEnoughForItsTitle) {
    TRecordingPowerOff powerOff;
    TAutoShutDownForm form(powerOff);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const QFontMetrics metrics(form.font());
    EXPECT_GE(form.width(), metrics.horizontalAdvance(form.windowTitle()) + 6 * metrics.height())
        << form.width();
    form.CancelButton->click();
}

TEST(AutoShutDownFormTest, ShutDownNowAsksOnceAndALateAnswerAfterCloseIsDropped) {
    THeldPowerOff powerOff;
    bool quit = false;
    {
        TAutoShutDownForm form(powerOff);
        form.OnQuit = [&quit] { quit = true; };
        form.show();
        QTest::mouseClick(form.ShutdownButton, Qt::LeftButton);
        QTest::mouseClick(form.ShutdownButton, Qt::LeftButton);
        EXPECT_FALSE(form.ShutdownTimer->isActive());
        ASSERT_TRUE(static_cast<bool>(powerOff.held));
        form.close();
    }
    powerOff.held(true, "");
    EXPECT_FALSE(quit);
}

}  // namespace
}  // namespace sorrel
