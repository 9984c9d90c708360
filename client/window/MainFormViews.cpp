// The controls of the work area: tree, pages, detail tabs; showing a page and the selection handler.
#include "client/window/MainFormViews.h"
#include "client/dialogs/Sharefrm.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMimeDatabase>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableView>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "client/channel/DataModulefrm.h"
#include "client/ui/QtText.h"
#include "client/ui/WindowPost.h"
#include "client/ui/widgets/DrawListView.h"
#include "client/ui/widgets/FgBlockState.h"
#include "client/window/MainForm.h"
#include "client/window/TaskListModel.h"
#include "client/window/ViewsPoll.h"
#include "common/FileUnit.h"

namespace sorrel {
namespace {

// Fixed height of every report row; buildList gives it to each list's vertical header.
constexpr int kRowHeight = 24;

// Builds a flat, multi-select tree list for a detail tab, with 120-pixel columns and a 220-pixel
// first column.
QTreeWidget* detailList(QWidget* parent, const char* name, const QStringList& headers) {
    auto* list = new QTreeWidget(parent);
    list->setObjectName(name);
    list->setHeaderLabels(headers);
    list->setRootIsDecorated(false);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setFrameShape(QFrame::NoFrame);
    list->setUniformRowHeights(true);
    // The report lists' row painter keeps their first column for the icon alone; here the first
    // column is the file name, so the list paints its own rows.
    list->setAlternatingRowColors(true);
    list->header()->setDefaultSectionSize(120);
    list->setColumnWidth(0, 220);
    return list;
}

// The size text of a task: the service's size, then the exact byte count grouped by the locale.
QString sizeText(const std::string& fileSize, const std::string& fileSizeEx) {
    // A byte count that does not parse shows as 0. For example, "1.5 MB" and "1572864" give "1.5
    // MB (1,572,864 字节)" in an English locale.
    bool ok = false;
    const qlonglong bytes = QString::fromStdString(fileSizeEx).toLongLong(&ok);
    return QStringFromUtf8(fileSize) + QStringLiteral(" (%1 字节)").arg(QLocale().toString(ok ? bytes : 0));
}

// A report list whose type-ahead search looks at the file names (the first text column), from the
// current row on, wrapping to the top, one pass.
class TReportList : public QTableView {
public:
    using QTableView::QTableView;
    // The search begins at the current row itself, not the next one, so typing more letters keeps
    // a row that still matches; column 1 holds the name. For example, with 5 rows and current row
    // 3, rows 3, 4, 0, 1 and 2 are tried.
    void keyboardSearch(const QString& search) override {
        QAbstractItemModel* m = model();
        const int rows = m == nullptr ? 0 : m->rowCount();
        if (rows == 0 || search.isEmpty()) return;
        // Without a current index, row() is -1, so the search begins at the top.
        const int start = std::max(currentIndex().row(), 0);
        for (int i = 0; i < rows; ++i) {
            const int row = (start + i) % rows;
            if (m->index(row, 1).data().toString().startsWith(search, Qt::CaseInsensitive)) {
                setCurrentIndex(m->index(row, 1));
                selectRow(row);
                return;
            }
        }
    }
};

}  // namespace

TMainFormViews::TMainFormViews(TDM& dm, TSorrelMainForm& form, QWidget* parent)
    : QWidget(parent), dm_(dm), form_(form) {
    setObjectName("pnlViews");
    // post_ carries the poll's results back to this widget; the destructor closes it before
    // joining the workers.
    post_ = TWindowPost::Make(this);
    // The poll gets a tick callback and a snapshot callback, both bound to this; the destructor
    // stops it first.
    poll_ = std::make_unique<TViewsPoll>(
        dm_, post_, [this] { RefreshTick(); },
        [this](const TPollSnapshot& snapshot) { applySnapshot(snapshot); });
    loader_ = std::make_unique<THistoryLoader>(this);
    buildActions();
    // The lists exist only after buildControls, so everything that hooks into them comes after it.
    buildControls();
    buildMenus();
    hookFrame();
    // Rows that come into view (scrolled, grown, a larger list) are asked once the moving settles.
    rowsInView_.setSingleShot(true);
    rowsInView_.setInterval(0);
    connect(&rowsInView_, &QTimer::timeout, this, &TMainFormViews::askMissingRows);
    connect(lvDownloading_->verticalScrollBar(), &QScrollBar::valueChanged, &rowsInView_,
            qOverload<>(&QTimer::start));
    connect(model_, &QAbstractItemModel::rowsInserted, &rowsInView_, qOverload<>(&QTimer::start));
    // Events of the download list's viewport pass through this object's eventFilter, as do those
    // of the three lists (see buildControls).
    lvDownloading_->viewport()->installEventFilter(this);
    tvPages_->expandAll();
    // Showing the download page also sets the tree's current item and clears the details.
    ShowView(pgDownloading);
    pcDetail_->setCurrentIndex(tabTaskInfo);
    // The poll starts only after every control exists, because its callbacks touch them.
    poll_->Start();
}

TMainFormViews::~TMainFormViews() {
    // The poll stops before post_ closes, so no new snapshot is queued; the workers are joined
    // before the members are destroyed.
    poll_->Stop();
    // Snapshots still on their way are dropped, and so is the report of a clear still running.
    post_->Close();
    if (clearWorker_.joinable()) clearWorker_.join();
    if (binWorker_.joinable()) binWorker_.join();
}

// Builds a report list with whole-row selection, no editing, no grid, fixed rows, custom-drawn
// cells, and a context-menu signal in place of a built-in menu. A standard model is made only when
// headers are given; the three lists here pass none and set their own models.
QTableView* TMainFormViews::buildList(const char* name, const QStringList& headers) {
    auto* list = new TReportList(this);
    list->setObjectName(name);
    list->setFrameShape(QFrame::NoFrame);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setShowGrid(false);
    list->setWordWrap(false);
    list->setTabKeyNavigation(false);
    list->verticalHeader()->hide();
    list->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    list->verticalHeader()->setDefaultSectionSize(kRowHeight);
    list->horizontalHeader()->setHighlightSections(false);
    list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    list->horizontalHeader()->setStretchLastSection(true);
    list->setItemDelegate(new TDrawListViewDelegate(list));
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    if (!headers.isEmpty()) {
        auto* model = new QStandardItemModel(0, int(headers.size()), list);
        model->setHorizontalHeaderLabels(headers);
        list->setModel(model);
    }
    return list;
}

void TMainFormViews::buildControls() {
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    auto* bar = new QToolBar(this);
    bar->setObjectName("tbMain");
    buildToolBar(bar);
    box->addWidget(bar);

    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setObjectName("splMain");
    split->setChildrenCollapsible(false);
    box->addWidget(split, 1);
    serviceState_ = new QLabel(QStringLiteral("│服务状态：传输服务没有应答"), this);
    serviceState_->setObjectName("lblServiceState");
    serviceState_->setContentsMargins(8, 2, 8, 2);
    serviceState_->hide();
    box->addWidget(serviceState_);

    tvPages_ = new QTreeWidget(split);
    tvPages_->setObjectName("tvPages");
    tvPages_->setHeaderHidden(true);
    tvPages_->setFrameShape(QFrame::NoFrame);
    tvPages_->setIconSize(QSize(16, 16));
    tvPages_->setContextMenuPolicy(Qt::CustomContextMenu);
    // The tree's shape is fixed: root child 0 is downloading, 1 is finished with five kind nodes
    // below it, and 2 is the recycle bin. ShowView and treeSelectionChanged find the pages by
    // these positions.
    auto* root = new QTreeWidgetItem(tvPages_, {QStringLiteral("Sorrel下载")});
    // The root is enabled but cannot be selected.
    root->setFlags(Qt::ItemIsEnabled);
    root->setIcon(0, form_.windowIcon());
    auto* downloading = new QTreeWidgetItem(root, {QStringLiteral("正在下载")});
    downloading->setIcon(0, TaskStateIcon(TTaskListModel::tsDownloading));
    auto* finished = new QTreeWidgetItem(root, {QStringLiteral("下载完成")});
    finished->setIcon(0, TaskStateIcon(TTaskListModel::tsFinished));
    for (const char* kind : {"影视", "音乐", "文档", "软件", "其它"})
        (new QTreeWidgetItem(finished, {QString::fromUtf8(kind)}))
            ->setIcon(0, QIcon::fromTheme("folder", style()->standardIcon(QStyle::SP_DirIcon)));
    auto* recycle = new QTreeWidgetItem(root, {QStringLiteral("垃圾箱")});
    recycle->setIcon(0, QIcon::fromTheme("user-trash", style()->standardIcon(QStyle::SP_TrashIcon)));
    tvPages_->setMinimumWidth(150);
    connect(tvPages_, &QTreeWidget::itemSelectionChanged, this, &TMainFormViews::treeSelectionChanged);
    // The root stays expanded.
    connect(tvPages_, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* item) {
        if (item == tvPages_->topLevelItem(0)) tvPages_->expandItem(item);
    });
    connect(tvPages_, &QWidget::customContextMenuRequested, this, [this](QPoint at) {
        QTreeWidgetItem* item = tvPages_->itemAt(at);
        // Only the recycle-bin node, matched by its text, has a menu; it is made current first,
        // which also shows the recycle page.
        if (item == nullptr || item->text(0) != QStringLiteral("垃圾箱")) return;
        tvPages_->setCurrentItem(item);
        pmRecycleNode_.popup(tvPages_->viewport()->mapToGlobal(at));
    });

    auto* right = new QSplitter(Qt::Vertical, split);
    right->setObjectName("splPages");
    right->setChildrenCollapsible(false);
    pages_ = new QStackedWidget(right);
    pages_->setObjectName("pcPages");

    // No headers are given, so the list takes TTaskListModel instead of a standard model.
    lvDownloading_ = buildList("lvDownloading", {});
    model_ = new TTaskListModel(lvDownloading_);
    lvDownloading_->setModel(model_);
    lvDownloading_->setIconSize(QSize(16, 16));
    // Widths of the first eight columns in order; the last section still stretches to the view's
    // edge.
    const int widths[] = {25, 230, 80, 110, 80, 70, 80, 70};
    for (int c = 0; c < int(std::size(widths)); ++c)
        lvDownloading_->setColumnWidth(c, widths[c]);
    lvDownloading_->horizontalHeader()->setSectionResizeMode(TTaskListModel::colIcon, QHeaderView::Fixed);
    lvFinished_ = buildList("lvFinished", {});
    finishedModel_ = new THistoryListModel(THistoryListModel::hkFinished, lvFinished_);
    lvFinished_->setModel(finishedModel_);
    lvRecycle_ = buildList("lvRecycle", {});
    recycleModel_ = new THistoryListModel(THistoryListModel::hkRecycle, lvRecycle_);
    lvRecycle_->setModel(recycleModel_);
    // The finished and recycle lists share one layout; column 2 keeps the default width.
    for (QTableView* list : {lvFinished_, lvRecycle_}) {
        list->setIconSize(QSize(16, 16));
        list->setColumnWidth(0, 25);
        list->setColumnWidth(1, 230);
        list->setColumnWidth(3, 260);
        list->setColumnWidth(4, 140);
    }
    // A selectionModel exists only after setModel, so this loop must come after the models are
    // set.
    for (QTableView* list : {lvDownloading_, lvFinished_, lvRecycle_}) {
        pages_->addWidget(list);
        connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                &TMainFormViews::SelectionChanged);
    }
    connect(lvDownloading_, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex& index) { DownloadingRowActivated(index.row()); });
    connect(lvDownloading_, &QWidget::customContextMenuRequested, this,
            [this](QPoint at) { pmDownList_.popup(lvDownloading_->viewport()->mapToGlobal(at)); });
    connect(lvFinished_, &QAbstractItemView::doubleClicked, this, [this] { openFile(); });
    connect(lvFinished_, &QWidget::customContextMenuRequested, this,
            [this](QPoint at) { pmFinished_.popup(lvFinished_->viewport()->mapToGlobal(at)); });
    connect(lvRecycle_, &QWidget::customContextMenuRequested, this,
            [this](QPoint at) { pmRecycle_.popup(lvRecycle_->viewport()->mapToGlobal(at)); });
    for (QTableView* list : {lvDownloading_, lvFinished_, lvRecycle_})
        list->installEventFilter(this);

    // The cast holds because buildDetailArea returns its QTabWidget.
    pcDetail_ = static_cast<QTabWidget*>(buildDetailArea());
    right->addWidget(pcDetail_);
    // New height is shared 3:2 between the pages and the details, and all new width goes to the
    // right side.
    right->setStretchFactor(0, 3);
    right->setStretchFactor(1, 2);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({170, 830});
    right->setSizes({330, 200});
}

QWidget* TMainFormViews::buildDetailArea() {
    auto* tabs = new QTabWidget(this);
    tabs->setObjectName("pcDetail");
    tabs->setTabPosition(QTabWidget::South);
    tabs->setDocumentMode(true);

    taskInfo_ = new QWidget(tabs);
    taskInfo_->setObjectName("tsTaskInfo");
    auto* grid = new QGridLayout(taskInfo_);
    grid->setContentsMargins(12, 12, 12, 12);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    imgFileIcon_ = new QLabel(taskInfo_);
    imgFileIcon_->setObjectName("imgFileIcon");
    imgFileIcon_->setFixedSize(32, 32);
    lblFileName_ = new QLabel(taskInfo_);
    lblFileName_->setObjectName("lblFileName");
    QFont bold = lblFileName_->font();
    bold.setBold(true);
    lblFileName_->setFont(bold);
    lblFileName_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lblFileType_ = new QLabel(taskInfo_);
    lblFileType_->setObjectName("lblFileType");
    lblFileSize_ = new QLabel(taskInfo_);
    lblFileSize_->setObjectName("lblFileSize");
    auto* head = new QGridLayout;
    head->setHorizontalSpacing(8);
    head->addWidget(imgFileIcon_, 0, 0, 2, 1, Qt::AlignTop);
    head->addWidget(lblFileName_, 0, 1, 1, 2);
    head->addWidget(lblFileType_, 1, 1);
    head->addWidget(lblFileSize_, 1, 2);
    head->setColumnStretch(2, 1);
    grid->addLayout(head, 0, 0, 1, 2);
    // Every path field is a read-only line edit, so its text can be copied but not changed.
    const auto box = [this](const char* name) {
        auto* edit = new QLineEdit(taskInfo_);
        edit->setObjectName(name);
        edit->setReadOnly(true);
        return edit;
    };
    auto* lblDest = new QLabel(QStringLiteral("目标文件："), taskInfo_);
    lblDest->setObjectName("lblDestFile");
    edDestFile_ = box("edDestFile");
    lblTempFile_ = new QLabel(QStringLiteral("临时文件名："), taskInfo_);
    lblTempFile_->setObjectName("lblTempFile");
    edTempFile_ = box("edTempFile");
    lblSourceUrl_ = new QLabel(QStringLiteral("原下载地址："), taskInfo_);
    lblSourceUrl_->setObjectName("lblSourceUrl");
    edSourceUrl_ = box("edSourceUrl");
    lblFailReason_ = new QLabel(QStringLiteral("失败原因："), taskInfo_);
    lblFailReason_->setObjectName("lblFailReason");
    edFailReason_ = box("edFailReason");
    grid->addWidget(lblDest, 1, 0);
    grid->addWidget(edDestFile_, 1, 1);
    grid->addWidget(lblTempFile_, 2, 0);
    grid->addWidget(edTempFile_, 2, 1);
    grid->addWidget(lblSourceUrl_, 3, 0);
    grid->addWidget(edSourceUrl_, 3, 1);
    grid->addWidget(lblFailReason_, 4, 0);
    grid->addWidget(edFailReason_, 4, 1);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(5, 1);
    tabs->addTab(taskInfo_, QStringLiteral("任务信息"));

    blockMap_ = new TfrmBlockFlash(tabs);
    blockMap_->setObjectName("frmBlockFlash");
    tabs->addTab(blockMap_, QStringLiteral("区块信息"));

    lvSources_ = detailList(tabs, "lvSources", {"文件名", "下载速度", "源信息", "状态", "下载大小"});
    lvSources_->setColumnWidth(2, 320);
    tabs->addTab(lvSources_, QStringLiteral("源信息"));

    lvUploads_ =
        detailList(tabs, "lvUploads", {"文件名称", "文件大小", "用户帐号", "速度", "总共传输", "网络类型"});
    // tsUploads_ names the same widget as the upload list, which is itself the tab page.
    tsUploads_ = lvUploads_;
    tabs->addTab(lvUploads_, QStringLiteral("P2P上传"));
    // The upload view is off at start.
    tabs->setTabVisible(tabUploads, false);
    connect(tabs, &QTabWidget::currentChanged, this, [this] {
        // A tab shown again starts its block map afresh.
        blockMapReset_ = true;
    });
    // The tabs start with the task-info fields hidden and the block map and source list empty.
    clearDetails();
    return tabs;
}

void TMainFormViews::ShowView(TPage page, QTreeWidgetItem* finishedNode) {
    // Tree signals are blocked while the current item is set here, so treeSelectionChanged does
    // not call back into ShowView.
    const QSignalBlocker quiet(tvPages_);
    QTreeWidgetItem* root = tvPages_->topLevelItem(0);
    // page_ is set before clearing and loading, so SelectionChanged and selectedRows at the end
    // see the new page.
    page_ = page;
    clearDetails();
    switch (page) {
        case pgDownloading:
            pages_->setCurrentWidget(lvDownloading_);
            tvPages_->setCurrentItem(root->child(0));
            break;
        case pgFinished:
            pages_->setCurrentWidget(lvFinished_);
            LoadDownHistory(finishedNode);
            // A kind node under the finished node stays current; without one, the finished node
            // itself becomes current.
            tvPages_->setCurrentItem(finishedNode != nullptr ? finishedNode : root->child(1));
            break;
        case pgRecycle:
            pages_->setCurrentWidget(lvRecycle_);
            LoadRecycleBin();
            tvPages_->setCurrentItem(root->child(2));
            break;
        case pgNone:
            break;
    }
    SelectionChanged();
}

void TMainFormViews::treeSelectionChanged() {
    QTreeWidgetItem* item = tvPages_->currentItem();
    QTreeWidgetItem* root = tvPages_->topLevelItem(0);
    // With no item or the root chosen, no page is active: the actions update and the shown list
    // stays as it was.
    if (item == nullptr || item == root) {
        page_ = pgNone;
        updateActions();
        return;
    }
    // Position decides the page: child 0 is downloading and child 2 the recycle bin. Anything else
    // is the finished node or a kind under it, passed on as the filter node.
    if (item == root->child(0))
        ShowView(pgDownloading);
    else if (item == root->child(2))
        ShowView(pgRecycle);
    else
        ShowView(pgFinished, item);
}

void TMainFormViews::clearDetails() {
    // detailTask_ 0 means nothing is shown, so the next selected task always reloads;
    // blockMapReset_ makes the map start afresh.
    detailTask_ = 0;
    blockMapReset_ = true;
    // The task-info widgets are hidden, not emptied; showTaskDetailsText and ShowHistoryDetails
    // make them visible again.
    for (QWidget* w : taskInfo_->findChildren<QWidget*>())
        w->setVisible(false);
    blockMap_->ClearStates();
    lvSources_->clear();
}

void TMainFormViews::SelectionChanged() {
    updateActions();
    // On the finished page the topmost selected row's history record is shown; the other selected
    // rows do not affect the details.
    if (page_ == pgFinished) {
        const std::vector<int> rows = selectedRows();
        if (rows.empty())
            clearDetails();
        else
            ShowHistoryDetails(recordIdAt(rows.front()));
        return;
    }
    if (page_ != pgDownloading) {
        clearDetails();
        return;
    }
    const std::vector<int> rows = selectedRows();
    // The topmost selected row decides; a row whose task id is 0 counts as no selection.
    const uint32_t task = rows.empty() ? 0 : model_->TaskIdOf(rows.front());
    if (task == 0) {
        clearDetails();
        return;
    }
    // Details reload only when the chosen task changes, so repeated selection signals for the same
    // task do not restart the block map.
    if (task != detailTask_) {
        blockMapReset_ = true;
        ShowTaskDetails(task);
    }
}

void TMainFormViews::showTaskDetailsText(uint32_t task, const std::string& text) {
    // Empty text means the task has no description to show, so the details are cleared.
    if (text.empty()) {
        clearDetails();
        return;
    }
    detailTask_ = task;
    for (QWidget* w : taskInfo_->findChildren<QWidget*>())
        w->setVisible(true);
    // The history view renames these labels, so they are set back here each time.
    lblTempFile_->setText(QStringLiteral("临时文件名："));
    lblSourceUrl_->setText(QStringLiteral("原下载地址："));
    const std::string dest = TaskTextValue(text, "FileName");
    const std::string temp = TaskTextValue(text, "TempFileName");
    edSourceUrl_->setText(QStringFromUtf8(TaskTextValue(text, "MainUrl")));
    edDestFile_->setText(QStringFromUtf8(dest));
    edTempFile_->setText(QStringFromUtf8(temp));
    edSourceUrl_->setCursorPosition(0);
    edDestFile_->setCursorPosition(0);
    edTempFile_->setCursorPosition(0);
    lblFileName_->setText(QStringFromUtf8(FileNamePartOf(dest)));
    lblFileSize_->setText(sizeText(TaskTextValue(text, "FileSize"), TaskTextValue(text, "FileSizeEx")));
    // Icon and type by the temporary file's name, as the desktop's file types name them.
    showFileType(QStringFromUtf8(temp.empty() ? dest : temp));
    showFailReason(TaskFailReason(text));
}

void TMainFormViews::showFailReason(const QString& reason) {
    lblFailReason_->setVisible(!reason.isEmpty());
    edFailReason_->setVisible(!reason.isEmpty());
    // Setting the same text again is skipped, which keeps the cursor position in the box.
    if (edFailReason_->text() == reason) return;
    edFailReason_->setText(reason);
    edFailReason_->setCursorPosition(0);
}

void TMainFormViews::showFileType(const QString& path) {
    // MatchExtension looks only at the name and never at the content, so a file that does not
    // exist yet still gets a type.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    // The desktop names its types in the program's language (the default locale); a name it does not
    // know has no type to name.
    lblFileType_->setText(type.isDefault() ? QStringLiteral("未知类型") : type.comment());
    // The icon comes from the theme's type icon, then its generic icon, then the style's file
    // icon.
    const QIcon icon = QIcon::fromTheme(
        type.iconName(),
        QIcon::fromTheme(type.genericIconName(), style()->standardIcon(QStyle::SP_FileIcon)));
    imgFileIcon_->setPixmap(icon.pixmap(32, 32));
}

// Returns how many pixels the download list lacks to show every column, with the last at its
// default or hinted width and room for a scroll bar; a negative value is spare width. For example,
// with eight columns, the widths set in buildControls (675 for the first seven), a last column
// needing 100, a bar extent of 16 and a 760-pixel viewport with no visible bar, the result is 31.
int TMainFormViews::ColumnsShortfall() const {
    const QHeaderView* header = lvDownloading_->horizontalHeader();
    const int last = header->count() - 1;
    if (last < 0) return 0;
    int needed = std::max(header->defaultSectionSize(), header->sectionSizeHint(last)) +
                 lvDownloading_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, lvDownloading_);
    for (int c = 0; c < last; ++c)
        needed += header->sectionSize(c);
    const QScrollBar* bar = lvDownloading_->verticalScrollBar();
    return needed - lvDownloading_->viewport()->width() - (bar->isVisible() ? bar->width() : 0);
}

void TMainFormViews::ShowHistoryDetails(int64_t id) {
    TDBManager* db = dm_.HistoryDB();
    // With no history database, a missing record or an empty one, the details are cleared.
    const auto record = db == nullptr ? nullptr : db->OpenDownHistoryRecord(id);
    if (!record || record->Count() == 0) {
        clearDetails();
        return;
    }
    // detailTask_ is set to 0 so that going back to the download page reloads the task details.
    detailTask_ = 0;
    const std::string dest = record->Field(0, "FileName").value_or("");
    const std::string referer = record->Field(0, "RefererUrl").value_or("");
    for (QWidget* w : taskInfo_->findChildren<QWidget*>())
        w->setVisible(true);
    // For a history record the two boxes are relabelled: the second shows the source address and
    // the third the referring page, which is hidden when empty.
    lblTempFile_->setText(QStringLiteral("下载地址："));
    lblSourceUrl_->setText(QStringLiteral("引用页地址："));
    edDestFile_->setText(QStringFromUtf8(dest));
    edTempFile_->setText(QStringFromUtf8(record->Field(0, "SourceUrl").value_or("")));
    edSourceUrl_->setText(QStringFromUtf8(referer));
    lblSourceUrl_->setVisible(!referer.empty());
    edSourceUrl_->setVisible(!referer.empty());
    showFailReason({});
    for (QLineEdit* box : {edDestFile_, edTempFile_, edSourceUrl_})
        box->setCursorPosition(0);
    lblFileName_->setText(QStringFromUtf8(FileNamePartOf(dest)));
    // A missing or non-numeric size reads as 0.
    const int64_t size = std::strtoll(record->Field(0, "FileSize").value_or("0").c_str(), nullptr, 10);
    lblFileSize_->setText(QStringFromUtf8(FormatFileSizeText(size, 1)));
    showFileType(QStringFromUtf8(dest));
}

// Returns one row number per selected row of the current page's list, in ascending order; with no
// page, none.
std::vector<int> TMainFormViews::selectedRows() const {
    const QTableView* list = page_ == pgDownloading ? lvDownloading_
                             : page_ == pgFinished  ? lvFinished_
                             : page_ == pgRecycle   ? lvRecycle_
                                                    : nullptr;
    std::vector<int> rows;
    if (list == nullptr || list->selectionModel() == nullptr) return rows;
    for (const QModelIndex& index : list->selectionModel()->selectedRows())
        rows.push_back(index.row());
    // Sorting makes the callers' front() the topmost selected row, not the first one clicked.
    std::sort(rows.begin(), rows.end());
    return rows;
}

uint32_t TMainFormViews::selectedTask() const {
    // Only the download page holds tasks; on any other page the result is 0.
    if (page_ != pgDownloading) return 0;
    const std::vector<int> rows = selectedRows();
    return rows.empty() ? 0 : model_->TaskIdOf(rows.front());
}

}  // namespace sorrel
