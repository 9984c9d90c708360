// The batch dialog with 5000 links (offscreen Qt). Side by side in one run, alternating which goes first,
// medians over the rounds:
//   fill:  the dialog's lists filled in slices (time from showing to complete, and the window thread's
//          longest hold meanwhile; goal under 16 ms) beside a plain list view given the same rows at once;
//   add:   the links added to the real SorrelSrv through the dialog after the first file's dialog and
//          "确定" (links per second) beside the same records sent by the command protocol alone from a
//          plain thread (goal: at least 0.8 of it). The service's list is emptied before each run; it
//          holds at most 101 tasks and answers the rest with a refusal, in both columns alike.
//   bench_batch [ROUNDS]
#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "BenchSupport.h"
#include "client/app/DMClientCommands.h"
#include "client/channel/DataModulefrm.h"
#include "client/dialogs/NewTaskAllfrm.h"
#include "client/dialogs/NewTaskfrm.h"
#include "support/LoopBlockProbe.h"
#include "support/ModalScript.h"
#include "support/ServiceProcess.h"
#include "support/ServiceStart.h"
#include "support/TestServers.h"

using namespace sorrel;
using sorrel::bench::Clock;
using sorrel::bench::Median;
using sorrel::bench::Ms;

namespace {

constexpr int kLinks = 5000;

std::vector<std::string> batchItems() {
    std::vector<std::string> items{"http://127.0.0.1:9/page.html"};
    for (int i = 0; i < kLinks; ++i) {
        // A port nothing listens on: the tasks the service creates fail at once and stay idle.
        items.push_back("http://127.0.0.1:9/files/f" + std::to_string(i) + (i % 3 ? ".zip" : ".jpg"));
        items.push_back("file " + std::to_string(i) + (i % 3 ? ".zip" : ".jpg"));
    }
    return items;
}

struct TFill {
    double Ms = 0;
    double LongestMs = 0;
    double ShowMs = 0;
};

// From showing to complete; the hold of showing the window itself (any dialog's) apart from the
// longest hold of the fill after it.
TFill fillDialog(TDM& dm, const std::vector<std::string>& items) {
    TNewTaskAllForm form(dm, items);
    test::LoopBlockProbe probe;
    const auto t0 = Clock::now();
    form.show();
    const double showMs = Ms(Clock::now() - t0);
    probe.Restart();
    // The window's own loop, never put to sleep from outside, so the probe sees only the fill's holds.
    QEventLoop loop;
    QObject::connect(&form, &TNewTaskAllForm::FillFinished, &loop, &QEventLoop::quit);
    if (!form.Filled()) loop.exec();
    const TFill fill{Ms(Clock::now() - t0), probe.TakeLongestMs(), showMs};
    form.hide();
    return fill;
}

TFill fillPlain(const std::vector<std::string>& items) {
    QTreeWidget list;
    list.setColumnCount(3);
    list.show();
    QApplication::processEvents();
    test::LoopBlockProbe probe;
    const auto t0 = Clock::now();
    QList<QTreeWidgetItem*> rows;
    for (size_t i = 1; i + 1 < items.size(); i += 2) {
        auto* row = new QTreeWidgetItem(
            {QString::fromStdString(items[i + 1]), QString(), QString::fromStdString(items[i])});
        row->setCheckState(0, Qt::Checked);
        rows.append(row);
    }
    list.addTopLevelItems(rows);
    QApplication::processEvents();
    const double took = Ms(Clock::now() - t0);
    QApplication::processEvents();
    return {took, probe.TakeLongestMs()};
}

void emptyService(TDM& dm) {
    for (int round = 0; round < 50 && dm.GetTaskCount() != 0; ++round) {
        const int32_t count = dm.GetTaskCount();
        for (int32_t i = 0; i < count; ++i) {
            const auto id =
                std::strtoul(test::TaskTextValue(dm.GetTaskInfoByIndex(i), "TaskID").c_str(), nullptr, 10);
            if (id != 0) dm.DeleteTask(static_cast<uint32_t>(id), true);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

struct TAdd {
    double PerSecond = 0;
    double LongestMs = 0;
    size_t Done = 0;
};

// Through the dialog: the first file's dialog accepted and "确定", then the rest timed.
TAdd addThroughDialog(TDM& dm, const std::vector<std::string>& items) {
    TAdd result;
    Clock::time_point answered;
    test::LoopBlockProbe probe;
    TModalScript script({
        [](QWidget* modal) {
            auto* form = qobject_cast<TNewTaskAllForm*>(modal);
            if (form == nullptr || !form->Filled()) return false;
            form->findChild<QPushButton*>("btnOK")->click();
            return true;
        },
        [](QWidget* modal) {
            auto* form = qobject_cast<TNewTaskForm*>(modal);
            if (form == nullptr || form->Resolving()) return false;
            form->findChild<QPushButton*>("btnOk")->click();
            return true;
        },
        [&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (box == nullptr) return false;
            answered = Clock::now();
            probe.Restart();
            box->button(QMessageBox::Ok)->click();
            return true;
        },
    });
    TNewTaskAllForm form(dm, items);
    QObject::connect(&form, &TNewTaskAllForm::accepted, [&] {
        const double seconds = Ms(Clock::now() - answered) / 1000.0;
        result.Done = form.Adder()->Done();
        result.PerSecond = double(result.Done - 1) / seconds;
        result.LongestMs = probe.TakeLongestMs();
    });
    form.exec();
    return result;
}

// The same records by the command protocol alone, from a plain thread.
TAdd addBare(TDM& dm, const std::vector<std::string>& items) {
    TAdd result;
    std::thread sender([&] {
        std::vector<TDownTaskParam> params;
        for (size_t i = 1; i + 1 < items.size(); i += 2) {
            TDownTaskParam param;
            param.MainUrl = items[i];
            param.FileName = items[i + 1];
            param.RefererUrl = items[0];
            param.DestFileName = dm.SystemParam().DownDir.Get() + "/" + items[i + 1];
            params.push_back(param);
        }
        dm.SendAddTask(params[0]);
        const auto t0 = Clock::now();
        for (size_t i = 1; i < params.size(); ++i)
            dm.SendAddTask(params[i]);
        result.PerSecond = double(params.size() - 1) / (Ms(Clock::now() - t0) / 1000.0);
        result.Done = params.size();
    });
    sender.join();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("SORREL_ALLOW_ROOT", "1", 0);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    signal(SIGPIPE, SIG_IGN);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    QApplication app(argc, argv);
    test::TempFolder root;
    test::WriteServiceSettings(root.path());
    test::ServiceProcess service(root.path());
    if (!service.WaitRunning()) {
        std::fprintf(stderr, "the service did not start:\n%s\n", service.LogText().c_str());
        return 1;
    }
    TDM dm(test::ClientConfigFor((root.path() / "data").string()));
    dm.SystemParam().AutoStopSrv = false;
    TDMClientCommands commands(dm);
    commands.SetDialogParent(nullptr);
    dm.RegisterClient(1);
    for (int i = 0; i < 100 && dm.GetTaskCount() < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<std::string> items = batchItems();

    std::vector<double> dialogFill, dialogHold, dialogShow, plainFill, plainHold;
    std::vector<double> dialogRate, dialogAddHold, bareRate;
    for (int r = 0; r < rounds; ++r) {
        const bool dialogFirst = r % 2 == 0;
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == dialogFirst) {
                const TFill f = fillDialog(dm, items);
                dialogFill.push_back(f.Ms);
                dialogHold.push_back(f.LongestMs);
                dialogShow.push_back(f.ShowMs);
            } else {
                const TFill f = fillPlain(items);
                plainFill.push_back(f.Ms);
                plainHold.push_back(f.LongestMs);
            }
        }
        for (int side = 0; side < 2; ++side) {
            emptyService(dm);
            if ((side == 0) == dialogFirst) {
                const TAdd a = addThroughDialog(dm, items);
                dialogRate.push_back(a.PerSecond);
                dialogAddHold.push_back(a.LongestMs);
                if (a.Done != size_t(kLinks))
                    std::printf("round %d: the dialog ended after %zu links\n", r, a.Done);
            } else {
                bareRate.push_back(addBare(dm, items).PerSecond);
            }
        }
    }
    emptyService(dm);

    std::printf("batch of %d links, %d rounds, medians\n", kLinks, rounds);
    std::printf("fill   dialog in slices   %8.1f ms   longest hold %6.2f ms   (goal < 16 ms)\n",
                Median(dialogFill), Median(dialogHold));
    std::printf("       (showing the dialog itself held the thread %.2f ms)\n", Median(dialogShow));
    std::printf("fill   plain list at once %8.1f ms   longest hold %6.2f ms\n", Median(plainFill),
                Median(plainHold));
    std::printf("add    through the dialog %8.0f links/s   longest hold %6.2f ms\n", Median(dialogRate),
                Median(dialogAddHold));
    std::printf("add    protocol alone     %8.0f links/s\n", Median(bareRate));
    std::printf("add    ratio              %8.2f   (goal >= 0.80)\n", Median(dialogRate) / Median(bareRate));
    return 0;
}
