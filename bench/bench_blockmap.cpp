// The block map and the list rows as the main window draws them, offscreen:
// - BM_BlockMapRedraw: the block map brought to a new list of 8188 segment states (the most the
//   service sends) and painted, as the once-a-second poll does; beside BM_PlainCellFill, the same
//   8188 cells filled straight into an image of the same size (the floor for any drawing of them).
// - BM_ListPaint: a report list of 30 rows painted with the row delegate; beside BM_ListPaintPlain, the
//   same list with Qt's own delegate.
// Run with --benchmark_repetitions=N: the cases are interleaved at random and their medians reported.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QStandardItemModel>
#include <QTreeView>
#include <random>
#include <vector>

#include "client/ui/widgets/DrawListView.h"
#include "client/ui/widgets/FgBlockState.h"
#include "client/ui/widgets/WinColor.h"

namespace {

using namespace sorrel;

constexpr int kStates = 8188;
// The block page of a main window at its least size.
constexpr int kMapWidth = 760, kMapHeight = 260;

std::vector<uint8_t> randomStates(unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> states(kStates);
    for (uint8_t& s : states) {
        const unsigned r = random() % 10;
        s = r < 5 ? 255 : r < 7 ? 1 : 0;
    }
    return states;
}

void BM_BlockMapRedraw(benchmark::State& state) {
    TfrmBlockFlash map;
    map.resize(kMapWidth, kMapHeight);
    map.show();
    const std::vector<uint8_t> lists[] = {randomStates(1), randomStates(2)};
    map.ShowAllStates(lists[0]);
    QApplication::processEvents();
    size_t turn = 0;
    for (auto _ : state) {
        map.UpdateStates(lists[++turn % 2]);
        map.Grid()->viewport()->repaint();
    }
    state.counters["cells"] = map.Grid()->CellCount();
    state.counters["redraws/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PlainCellFill(benchmark::State& state) {
    QImage image(kMapWidth, kMapHeight, QImage::Format_RGB32);
    const std::vector<uint8_t> lists[] = {randomStates(1), randomStates(2)};
    const int columns = kMapWidth / 10, rows = kMapHeight / 10;
    const QColor colours[] = {WinColor(0xC0C0C0), WinColor(0xFF0000), WinColor(0x0000FF)};
    size_t turn = 0;
    for (auto _ : state) {
        const std::vector<uint8_t>& list = lists[++turn % 2];
        QPainter painter(&image);
        painter.fillRect(image.rect(), Qt::white);
        for (int i = 0; i < kStates; ++i) {
            const int row = i / columns;
            if (row >= rows) break;
            const QColor& colour = list[size_t(i)] == 255 ? colours[1]
                                   : list[size_t(i)] == 1 ? colours[2]
                                                          : colours[0];
            painter.fillRect((i % columns) * 10, row * 10, 10, 10, colour);
        }
    }
    state.counters["redraws/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void fillRows(QStandardItemModel& model) {
    model.setColumnCount(6);
    model.setHorizontalHeaderLabels({"文件名", "大小", "已完成", "进度", "速度", "剩余时间"});
    QPixmap icon(16, 16);
    icon.fill(QColor(0x40, 0x80, 0xC0));
    for (int row = 0; row < 30; ++row) {
        QList<QStandardItem*> items;
        items << new QStandardItem(QIcon(icon), QStringLiteral("一个很长的文件名_%1.iso").arg(row));
        items << new QStandardItem(QStringLiteral("%1 MB").arg(100 + row));
        items << new QStandardItem(QStringLiteral("%1 MB").arg(row * 3));
        items << new QStandardItem(row % 5 == 4 ? QStringLiteral("-1") : QString::number(row * 3.4, 'f', 1));
        items << new QStandardItem(QStringLiteral("%1 KB/s").arg(row * 17));
        items << new QStandardItem(QStringLiteral("00:%1:00").arg(row, 2, 10, QChar('0')));
        model.appendRow(items);
    }
}

void paintList(benchmark::State& state, bool rowDelegate) {
    QStandardItemModel model;
    fillRows(model);
    QTreeView view;
    view.setRootIsDecorated(false);
    view.setUniformRowHeights(true);
    view.setModel(&model);
    TDrawListViewDelegate delegate;
    if (rowDelegate) view.setItemDelegate(&delegate);
    view.resize(780, 40 + 30 * 22);
    view.show();
    QApplication::processEvents();
    for (auto _ : state)
        view.viewport()->repaint();
    state.counters["rows"] = model.rowCount();
}

void BM_ListPaint(benchmark::State& state) {
    paintList(state, true);
}
void BM_ListPaintPlain(benchmark::State& state) {
    paintList(state, false);
}

BENCHMARK(BM_BlockMapRedraw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainCellFill)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListPaint)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListPaintPlain)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Interleaved repetitions with medians unless the command line says otherwise.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=9",
                interleave = "--benchmark_enable_random_interleaving=true",
                aggregates = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, {repetitions.data(), interleave.data(), aggregates.data()});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
