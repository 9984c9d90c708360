/*
 * Runs the main window: search conditions, the result table, buttons for the current or ticked
 * files, and a status box. A search or a clean runs on one worker thread, worker_, which shares
 * cancel_, found_ and counts_ with the GUI thread and hands back results and its end through
 * queued calls. phase_ keeps the two apart, and a clean always continues into a refresh search:
 * OnClean, cleanWalkDone, startSearch, searchDone, cleanDone. Two 250 ms timers repaint progress
 * while the worker runs. File choosers and opening go through the OnChoose and OnOpen hooks set in
 * the constructor.
 */
#include "CacheToolDlg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTimeEdit>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "CacheAboutDlg.h"
#include "CacheFileActions.h"
#include "CacheFileModel.h"
#include "CacheFolder.h"
#include "CacheIcons.h"

namespace wendle {
namespace {

// Six progress frames, shown in turn after the status text at each timer tick.
const char* const kFrames[] = {"[>>    >>]", "[ >>    >]", "[  >>    ]",
                               "[   >>   ]", "[    >>  ]", "[>    >> ]"};
// The worker posts found files in batches of at most 512, or sooner once 50 ms have passed since
// the last post. The GUI thread then gets a few large appends instead of one call per file.
constexpr size_t kBatch = 512;
constexpr auto kBatchTime = std::chrono::milliseconds(50);
constexpr const char* kHomePage = "https://sorrel.example/wendle";

// Sets an object name and returns the widget, so creation, naming and assignment fit in one
// expression.
template <typename T>
T* named(T* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}

// Auto-default is off, so pressing Enter in the dialog does not press whichever button has focus.
QPushButton* button(const char* id, const QString& text, QWidget* parent) {
    auto* b = named(new QPushButton(text, parent), id);
    b->setAutoDefault(false);
    return b;
}

// The information label: a link coloured as given (0x00C80000 is blue 200), opened on a click.
class TLinkLabel : public QLabel {
public:
    TLinkLabel(const QString& text, QWidget* parent, std::function<void()> onClick)
        : QLabel(text, parent), onClick_(std::move(onClick)) {
        // Plain text, so the shown address is never read as markup.
        setTextFormat(Qt::PlainText);
        setCursor(Qt::PointingHandCursor);
        QPalette p = palette();
        p.setColor(QPalette::WindowText, QColor(0, 0, 200));
        setPalette(p);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        // The click fires only when the left button is released inside the label, so dragging off
        // it cancels.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) onClick_();
        QLabel::mouseReleaseEvent(event);
    }

private:
    std::function<void()> onClick_;
};

}  // namespace

CCacheToolDlg::CCacheToolDlg(QWidget* parent) : QDialog(parent) {
    setObjectName("CCacheToolDlg");
    setWindowTitle("Wendle V2.1");
    setWindowIcon(WendleIcon());
    // The constructor only sets the hooks; the rest of the dialog calls them instead of the file
    // dialogs and the desktop opener directly.
    OnChooseSaveFile = [this](const QString& ext, const QString& name) {
        return QFileDialog::getSaveFileName(this, QString(), name,
                                            QString("保存文件(*.%1);;所有文件(*)").arg(ext));
    };
    OnChooseFolder = [this] {
        return QFileDialog::getExistingDirectory(this, "所选择路径:", QString(), QFileDialog::ShowDirsOnly);
    };
    OnOpenFile = [](const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    OnOpenUrl = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
    buildControls();
    setStatus("设置搜索条件，点击搜索就可以找到IE缓存中符合条件的文件。如果文件过多，可以先清理IE缓存。");
}

// Raising cancel_ before joining lets a running walk stop early. The thread must be joined before
// worker_ is destroyed.
CCacheToolDlg::~CCacheToolDlg() {
    cancel_ = true;
    joinWorker();
}

void CCacheToolDlg::buildControls() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(12, 12, 12, 12);
    root->setSpacing(8);

    auto* top = new QHBoxLayout;
    auto* conditions = new QGroupBox("搜索条件", this);
    auto* grid = new QGridLayout(conditions);
    grid->setContentsMargins(12, 12, 12, 12);
    grid->setSpacing(8);
    grid->addWidget(new QLabel("文件类型：", conditions), 0, 0);
    type_ = named(new QComboBox(conditions), "1000");
    type_->setEditable(true);
    type_->addItems({"*", "flv", "wmv", "wma", "mp3", "swf", "jpg", "mid"});
    type_->setCurrentIndex(0);
    type_->lineEdit()->setMaxLength(9);
    grid->addWidget(type_, 0, 1);
    grid->addWidget(new QLabel("访问时间：", conditions), 1, 0);
    anyTime_ = named(new QRadioButton("不限", conditions), "1023");
    inWindow_ = named(new QRadioButton("符合条件", conditions), "1024");
    auto* group = new QButtonGroup(this);
    group->addButton(anyTime_);
    group->addButton(inWindow_);
    // The conditions start as the last hour up to now.
    QDateTime start = QDateTime::currentDateTime().addSecs(-3600), end = QDateTime::currentDateTime();
    startDate_ = named(new QDateEdit(start.date(), conditions), "1012");
    startTime_ = named(new QTimeEdit(start.time(), conditions), "1015");
    endDate_ = named(new QDateEdit(end.date(), conditions), "1014");
    endTime_ = named(new QTimeEdit(end.time(), conditions), "1016");
    for (QDateEdit* d : {startDate_, endDate_}) {
        d->setCalendarPopup(true);
        d->setDisplayFormat("yyyy-MM-dd");
        // Wide enough for a full date, plus room for the calendar button.
        d->setMinimumWidth(d->fontMetrics().horizontalAdvance("8888-88-88") + 48);
    }
    for (QTimeEdit* t : {startTime_, endTime_})
        t->setDisplayFormat("HH:mm:ss");
    grid->addWidget(anyTime_, 1, 1);
    grid->addWidget(startDate_, 1, 2);
    grid->addWidget(startTime_, 1, 3);
    grid->addWidget(inWindow_, 2, 1);
    grid->addWidget(endDate_, 2, 2);
    grid->addWidget(endTime_, 2, 3);
    grid->setColumnStretch(4, 1);
    top->addWidget(conditions, 1);

    auto* actions = new QVBoxLayout;
    QPushButton* about = button("1008", "关 于", this);
    clean_ = button("1007", "清理IE缓存", this);
    search_ = button("1001", "搜 索", this);
    actions->addWidget(about);
    actions->addWidget(clean_);
    actions->addWidget(search_);
    actions->addStretch();
    top->addLayout(actions);
    root->addLayout(top);

    auto* results = new QGroupBox("搜索结果", this);
    auto* resultsLayout = new QVBoxLayout(results);
    resultsLayout->setContentsMargins(12, 12, 12, 12);
    resultsLayout->setSpacing(8);
    model_ = new TCacheFileModel(this);
    list_ = named(new QTableView(results), "1006");
    list_->setModel(model_);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setShowGrid(true);
    list_->verticalHeader()->hide();
    list_->verticalHeader()->setDefaultSectionSize(list_->fontMetrics().height() + 6);
    list_->setWordWrap(false);
    const int widths[] = {197, 60, 60, 128};
    // The given widths, widened where the header's text needs more.
    for (int c = 0; c < 4; ++c) {
        QString header = model_->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        list_->setColumnWidth(c, std::max(widths[c], list_->fontMetrics().horizontalAdvance(header) + 24));
    }
    list_->horizontalHeader()->setStretchLastSection(true);
    list_->setMinimumSize(480, 220);
    resultsLayout->addWidget(list_, 1);
    auto* listButtons = new QHBoxLayout;
    all_ = named(new QCheckBox("全选", results), "1019");
    invert_ = named(new QCheckBox("反选", results), "1021");
    none_ = named(new QCheckBox("全不选", results), "1020");
    saveTicked_ = button("1009", "保存选中", results);
    deleteCurrent_ = button("1026", "删除当前", results);
    viewCurrent_ = button("1025", "查看当前", results);
    saveCurrent_ = button("1005", "保存当前", results);
    for (QWidget* w : {static_cast<QWidget*>(all_), static_cast<QWidget*>(invert_),
                       static_cast<QWidget*>(none_), static_cast<QWidget*>(saveTicked_)})
        listButtons->addWidget(w);
    listButtons->addStretch();
    for (QPushButton* b : {deleteCurrent_, viewCurrent_, saveCurrent_})
        listButtons->addWidget(b);
    resultsLayout->addLayout(listButtons);
    root->addWidget(results, 1);

    statusBox_ = named(new QPlainTextEdit(this), "1022");
    statusBox_->setReadOnly(true);
    statusBox_->setFixedHeight(statusBox_->fontMetrics().height() * 3 + 12);
    root->addWidget(statusBox_);

    auto* bottom = new QHBoxLayout;
    auto* link = new TLinkLabel(QString("Sorrel 软件工作室  %1").arg(kHomePage), this,
                                [this] { OnOpenUrl(kHomePage); });
    link->setObjectName("1027");
    bottom->addWidget(link);
    bottom->addStretch();
    QPushButton* quit = button("1029", "退 出", this);
    bottom->addWidget(quit);
    root->addLayout(bottom);

    searchTimer_ = named(new QTimer(this), "11");
    searchTimer_->setInterval(250);
    cleanTimer_ = named(new QTimer(this), "10");
    cleanTimer_->setInterval(250);
    connect(searchTimer_, &QTimer::timeout, this, &CCacheToolDlg::searchTick);
    connect(cleanTimer_, &QTimer::timeout, this, &CCacheToolDlg::cleanTick);

    // The any-time button starts checked, so the four time fields start disabled, in step with
    // what the two buttons' handlers do.
    anyTime_->setChecked(true);
    for (QWidget* w : std::initializer_list<QWidget*>{startDate_, startTime_, endDate_, endTime_})
        w->setEnabled(false);
    connect(anyTime_, &QRadioButton::clicked, this, [this] {
        for (QWidget* w : std::initializer_list<QWidget*>{startDate_, startTime_, endDate_, endTime_})
            w->setEnabled(false);
    });
    connect(inWindow_, &QRadioButton::clicked, this, [this] {
        for (QWidget* w : std::initializer_list<QWidget*>{startDate_, startTime_, endDate_, endTime_})
            w->setEnabled(true);
    });
    // The buttons for the current file wait for a selection, and saving ticked files waits for a
    // tick.
    for (QPushButton* b : {viewCurrent_, saveTicked_, saveCurrent_, deleteCurrent_})
        b->setEnabled(false);

    connect(about, &QPushButton::clicked, this, &CCacheToolDlg::onAbout);
    connect(search_, &QPushButton::clicked, this, &CCacheToolDlg::OnSearch);
    connect(clean_, &QPushButton::clicked, this, &CCacheToolDlg::OnClean);
    connect(quit, &QPushButton::clicked, this, &CCacheToolDlg::reject);
    // All and none act only when ticked on. They then clear the other two boxes, so at most one
    // shows as ticked; unticking one by hand changes nothing in the list.
    connect(all_, &QCheckBox::clicked, this, [this](bool on) {
        if (!on) return;
        model_->SetAllChecked(true);
        invert_->setChecked(false);
        none_->setChecked(false);
    });
    connect(none_, &QCheckBox::clicked, this, [this](bool on) {
        if (!on) return;
        model_->SetAllChecked(false);
        all_->setChecked(false);
        invert_->setChecked(false);
    });
    // Invert stays ticked and inverts the ticks on each click, since every click is a new
    // inversion.
    connect(invert_, &QCheckBox::clicked, this, [this] {
        invert_->setChecked(true);
        model_->InvertChecks();
        all_->setChecked(false);
        none_->setChecked(false);
    });
    // Saving ticked files is enabled exactly while at least one row is ticked.
    connect(model_, &TCacheFileModel::TicksChanged, this,
            [this] { saveTicked_->setEnabled(model_->TickedCount() > 0); });
    // Both a click and a selection change refresh the status, so clicking the already selected row
    // shows its path again.
    connect(list_, &QTableView::clicked, this, &CCacheToolDlg::selectionChanged);
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CCacheToolDlg::selectionChanged);
    connect(list_, &QTableView::doubleClicked, this, &CCacheToolDlg::onView);
    connect(viewCurrent_, &QPushButton::clicked, this, &CCacheToolDlg::onView);
    connect(deleteCurrent_, &QPushButton::clicked, this, &CCacheToolDlg::onDelete);
    connect(saveCurrent_, &QPushButton::clicked, this, &CCacheToolDlg::onSaveCurrent);
    connect(saveTicked_, &QPushButton::clicked, this, &CCacheToolDlg::onSaveTicked);
    resize(680, 560);
}

// status_ keeps the text as given, with its \r\n endings; the box shows it with plain \n.
void CCacheToolDlg::setStatus(const QString& text) {
    status_ = text;
    QString shown = text;
    shown.replace("\r\n", "\n");
    statusBox_->setPlainText(shown);
}

void CCacheToolDlg::tell(const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, windowTitle(), text, QMessageBox::Ok, this);
    // Plain text, so file names are shown as they are, not read as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// Does nothing when no thread was started or it was already joined.
void CCacheToolDlg::joinWorker() {
    if (worker_.joinable()) worker_.join();
}

// A second press while a search or clean runs only raises cancel_. The worker notices it, and the
// end is reported through searchDone or cleanWalkDone.
void CCacheToolDlg::OnSearch() {
    if (phase_ != Idle) {
        cancel_ = true;
        search_->setText("搜 索");
        return;
    }
    startSearch();
}

void CCacheToolDlg::startSearch() {
    found_ = 0;
    phase_ = Searching;
    search_->setText("暂停搜索");
    QDateTime start(startDate_->date(), startTime_->time()), end(endDate_->date(), endTime_->time());
    // The times are checked before the list is cleared, so a bad range keeps the old results.
    // Inside a clean run, the clean is finished here because no search will follow.
    if (start > end) {
        tell("开始时间必须小于结束时间。");
        phase_ = cleanRun_ ? Cleaning : Idle;
        search_->setText("搜 索");
        if (cleanRun_) cleanDone();
        return;
    }
    model_->Clear();
    noSelection();
    // An editable combo box can show empty text; then the selected item's text is used as the
    // filter.
    filter_ = type_->currentText().isEmpty() ? type_->itemText(type_->currentIndex()) : type_->currentText();
    TSearchOptions options;
    options.filter = filter_.toStdString();
    options.anyTime = anyTime_->isChecked();
    options.start = start.toSecsSinceEpoch();
    options.end = end.toSecsSinceEpoch();
    // The timer starts before the folder lookup, so searchDone, which stops it, ends both the
    // failure path and the normal one.
    searchTimer_->start();
    std::string folder, message;
    if (!GetCacheFolder(folder, message)) {
        tell(QString::fromStdString(message));
        searchDone(false);
        return;
    }
    // Any earlier worker is joined first, because assigning to a joinable std::thread ends the
    // program.
    joinWorker();
    cancel_ = false;
    // folder and options are copied into the thread; it touches the dialog only through cancel_,
    // found_ and queued calls.
    worker_ = std::thread([this, folder, options] {
        std::vector<TCacheFile> batch;
        auto last = std::chrono::steady_clock::now();
        // Moves the batch into a queued call, so Append runs on the GUI thread. The moved-from
        // vector is reassigned to empty before reuse.
        auto hand = [this, &batch, &last] {
            if (batch.empty()) return;
            QMetaObject::invokeMethod(
                this, [this, rows = std::move(batch)]() mutable { model_->Append(std::move(rows)); },
                Qt::QueuedConnection);
            batch = {};
            last = std::chrono::steady_clock::now();
        };
        bool finished = SearchCache(folder, options, cancel_, [&](TCacheFile&& file) {
            batch.push_back(std::move(file));
            found_.fetch_add(1);
            if (batch.size() >= kBatch || std::chrono::steady_clock::now() - last > kBatchTime) hand();
        });
        // The last partial batch is posted before the end notice. Queued calls to one object run
        // in order, so every row is appended before searchDone.
        hand();
        QMetaObject::invokeMethod(
            this, [this, finished] { searchDone(!finished); }, Qt::QueuedConnection);
    });
}

void CCacheToolDlg::searchDone(bool cancelled) {
    // The worker posted this call as its last step, so the join waits at most for its thread to
    // return.
    joinWorker();
    searchTimer_->stop();
    search_->setText("搜 索");
    // A cancel raised after the walk finished still reports the search as cancelled.
    cancelled = cancelled || cancel_;
    setStatus(cancelled ? QString("取消搜索!  (已经搜索到 %1 个符合条件的文件)\r\n").arg(found_.load())
                        : QString("搜索完毕!  (共搜索到 %1 个符合条件的文件)\r\n").arg(found_.load()));
    cancel_ = false;
    // Inside a clean run this search was the clean's refresh, so the clean's own summary replaces
    // the search message.
    if (cleanRun_) {
        cleanDone();
    } else {
        phase_ = Idle;
    }
    emit SearchFinished();
}

void CCacheToolDlg::OnClean() {
    if (phase_ != Idle) {
        cancel_ = true;
        clean_->setText("清理IE缓存");
        return;
    }
    // cleanRun_ marks the whole clean-then-search sequence, while phase_ marks only the part
    // running now.
    phase_ = Cleaning;
    cleanRun_ = true;
    cleanCancelled_ = false;
    counts_.handled = 0;
    counts_.failed = 0;
    cleanTimer_->start();
    clean_->setText("暂停清理");
    std::string folder, message;
    if (!GetCacheFolder(folder, message)) {
        tell(QString::fromStdString(message));
        // Even without a folder, the run goes on through cleanWalkDone and startSearch, whose end
        // finishes the clean.
        cleanWalkDone(false);
        return;
    }
    joinWorker();
    cancel_ = false;
    worker_ = std::thread([this, folder] {
        bool finished = CleanCache(folder, cancel_, counts_);
        QMetaObject::invokeMethod(
            this, [this, finished] { cleanWalkDone(!finished); }, Qt::QueuedConnection);
    });
}

void CCacheToolDlg::cleanWalkDone(bool cancelled) {
    joinWorker();
    // phase_ is set to Idle, then startSearch moves it to Searching for the refresh search.
    cleanCancelled_ = cancelled || cancel_;
    cancel_ = false;
    phase_ = Idle;
    startSearch();
}

void CCacheToolDlg::cleanDone() {
    cleanTimer_->stop();
    clean_->setText("清理IE缓存");
    int handled = counts_.handled, failed = counts_.failed;
    QString head = cleanCancelled_ ? "取消清理!" : "IE缓存文件清理完毕!";
    setStatus(failed > 0
                  ? QString("%1  (已经清理 %2 , %3 个文件无法删除)\r\n").arg(head).arg(handled).arg(failed)
                  : QString("%1  (已经清理 %2)\r\n").arg(head).arg(handled));
    cleanRun_ = false;
    phase_ = Idle;
    emit CleanFinished();
}

void CCacheToolDlg::searchTick() {
    setStatus(
        QString("正在搜索IE缓存文件，请稍候……  (已经搜索到 %1 个符合条件的文件)\r\n").arg(found_.load()) +
        kFrames[searchFrame_]);
    // Cycles 0 to 5 over kFrames.
    searchFrame_ = (searchFrame_ + 1) % 6;
}

void CCacheToolDlg::cleanTick() {
    // The counts are read once into locals, so the choice of message and its numbers agree while
    // the worker keeps counting.
    int handled = counts_.handled, failed = counts_.failed;
    QString text = failed > 0 ? QString("正在清理IE缓存文件，请稍候……  (已经清理 %1 , %2 个文件无法删除)\r\n")
                                    .arg(handled)
                                    .arg(failed)
                              : QString("正在清理IE缓存文件，请稍候……  (已经清理 %1)\r\n").arg(handled);
    setStatus(text + kFrames[cleanFrame_]);
    cleanFrame_ = (cleanFrame_ + 1) % 6;
}

int CCacheToolDlg::selectedRow() const {
    QModelIndexList rows = list_->selectionModel()->selectedRows();
    // With single selection the first selected row is the only one; the result is -1 when nothing
    // is selected.
    return rows.isEmpty() ? -1 : rows.first().row();
}

void CCacheToolDlg::selectionChanged() {
    int row = selectedRow();
    if (row < 0) return noSelection();
    setStatus("当前选中: " + QString::fromStdString(model_->File(row).path));
    for (QPushButton* b : {viewCurrent_, saveCurrent_, deleteCurrent_})
        b->setEnabled(true);
}

void CCacheToolDlg::noSelection() {
    setStatus("当前没有选中任何文件!");
    for (QPushButton* b : {viewCurrent_, saveCurrent_, deleteCurrent_})
        b->setEnabled(false);
}

void CCacheToolDlg::onView() {
    int row = selectedRow();
    if (row < 0) {
        tell("当前没有选中任何文件!");
        return noSelection();
    }
    QString path = QString::fromStdString(model_->File(row).path);
    std::string reason;
    // Files that could run when opened are refused, and MayOpen's reason goes into the message.
    if (!MayOpen(path.toStdString(), reason)) {
        tell(QString("不能打开 %1: %2").arg(path, QString::fromStdString(reason)));
    } else {
        setStatus(path);
        OnOpenFile(path);
    }
    // Shows the selected path in the status box again and keeps the buttons enabled.
    selectionChanged();
}

void CCacheToolDlg::onDelete() {
    int row = selectedRow();
    if (row < 0) {
        tell("当前没有选中任何文件!");
        return noSelection();
    }
    std::string path = model_->File(row).path;
    int code = 0;
    // If the first unlink fails, a regular file is made 0644 and the unlink is tried once more;
    // only the second error is reported.
    if (::unlink(path.c_str()) != 0) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(path.c_str(), 0644);
        if (::unlink(path.c_str()) != 0) code = errno;
    }
    QString shown = QString::fromStdString(path);
    if (code != 0) {
        tell(QString("删除 %1 失败, 错误号: %2").arg(shown).arg(code));
        return;
    }
    tell(QString("删除 %1 完毕").arg(shown));
    // When idle, the search is rerun so the list matches the folder again. While a search or clean
    // runs, only the row is dropped.
    if (phase_ == Idle)
        startSearch();
    else
        model_->RemoveRow(row);
}

void CCacheToolDlg::onSaveCurrent() {
    int row = selectedRow();
    if (row < 0) {
        tell("当前没有选中任何文件!");
        return noSelection();
    }
    const TCacheFile& file = model_->File(row);
    // Before any search filter_ is empty, so the combo box text supplies the dialog's extension
    // filter.
    QString chosen = OnChooseSaveFile(filter_.isEmpty() ? type_->currentText() : filter_,
                                      QString::fromStdString(file.name));
    if (chosen.isEmpty()) return;
    // Removes every ".*" in the chosen name, so "clip.flv.*" becomes "clip.flv".
    chosen.remove(".*");
    if (int code = CopyFileReplacing(file.path, chosen.toStdString()); code != 0)
        tell(QString("保存 %1 失败: %2").arg(chosen, QString::fromLocal8Bit(std::strerror(code))));
}

void CCacheToolDlg::onSaveTicked() {
    if (model_->TickedCount() == 0) {
        tell("当前没有选中的文件!");
        return;
    }
    QString folder = OnChooseFolder();
    if (folder.isEmpty()) return;
    std::vector<int> rows;
    std::vector<std::string> names;
    // Rows and names are gathered first, so DistinctNames sees every name before any copy is made;
    // target i belongs to rows[i].
    for (int r = 0; r < model_->rowCount(); ++r) {
        if (!model_->Checked(r)) continue;
        rows.push_back(r);
        names.push_back(model_->File(r).name);
    }
    std::vector<std::string> targets = DistinctNames(names);
    QStringList failures;
    for (size_t i = 0; i < rows.size(); ++i) {
        const TCacheFile& file = model_->File(rows[i]);
        // Each copy replaces a same-named file already in the folder. Failures are collected, and
        // the remaining files are still copied.
        if (int code = CopyFileReplacing(file.path, folder.toStdString() + "/" + targets[i]); code != 0)
            failures << QString::fromStdString(file.path) + ": " +
                            QString::fromLocal8Bit(std::strerror(code));
    }
    if (!failures.isEmpty()) {
        // Long lists are cut: 25 failures show the first 20 and a line with the total of 25.
        if (failures.size() > 20)
            failures = failures.mid(0, 20) << QString("…… (共 %1 个)").arg(failures.size());
        tell("以下文件未能保存:\n" + failures.join('\n'));
    }
}

void CCacheToolDlg::onAbout() {
    CCacheAboutDlg about(this);
    about.exec();
}

// Raising cancel_ lets a running walk stop after the dialog closes; the destructor joins it.
void CCacheToolDlg::reject() {
    cancel_ = true;
    QDialog::reject();
}

}  // namespace wendle
