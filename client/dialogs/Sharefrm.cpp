/*
 * Shows the shared-file list from the data module's share table one page at a time, hashes one
 * chosen file on a worker and scans folders into the table on another. Pressing Enter in the path
 * box or choosing a file starts a hash; a one-second timer polls its progress while the window is
 * shown, and hashDone fills the name, size, hash, web hash, link and segment list. Adding and
 * deleting files go through the data module and then patch the visible rows. A folder scan writes
 * straight into the share table, and ReadShareList skips reloading the table from file while that
 * scan runs or the table holds unsaved changes. Closing only hides the window; the destructor
 * cancels and joins both workers.
 */
#include "client/dialogs/Sharefrm.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <iterator>

#include "client/channel/DataModulefrm.h"
#include "client/dialogs/UfrmProgress.h"
#include "client/links/CalcFileHashThread.h"
#include "client/links/ShareScan.h"
#include "client/ui/ClientUtilsDesktop.h"
#include "client/ui/QtText.h"
#include "common/DBFileManagerClass.h"
#include "common/DBManagerUnit.h"
#include "common/FileUnit.h"
#include "common/UrlLinkClass.h"

namespace sorrel {

namespace {

// Holds the table's lock for a walk by index.
struct TTableLock {
    // The constructor locks the table and the destructor unlocks it, so the lock ends with the
    // scope in showIndices even on a continue.
    explicit TTableLock(TDBFileServer& t) : table(t) { table.Lock(true); }
    ~TTableLock() { table.Lock(false); }
    TDBFileServer& table;
};

}  // namespace

QString ShareFileStatusText(uint8_t state) {
    // sfsCalcHash, sfsCalcing, sfsUpServer, sfsUping, sfsOK, sfsDelete
    static const char* const texts[] = {"等待计算Hash", "正在计算Hash", "等待上报",
                                        "正在上报",     "已共享",       "等待删除"};
    // std::size gives 6, so states 0 to 5 have text and any higher state shows empty.
    return state < std::size(texts) ? QString::fromUtf8(texts[state]) : QString();
}

TShareForm::TShareForm(TDM& dm, QWidget* parent) : QWidget(parent, Qt::Window), dm_(dm) {
    setObjectName("ShareForm");
    setWindowTitle(QStringLiteral("共享管理"));
    buildControls();
    timer1_.setObjectName("Timer1");
    timer1_.setInterval(1000);
    connect(&timer1_, &QTimer::timeout, this, &TShareForm::tick);
    // The window is at least 820 by 640, larger if its layout asks for more, and is centred on the
    // primary screen when there is one.
    resize(sizeHint().expandedTo(QSize(820, 640)));
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

TShareForm::~TShareForm() {
    // Both workers stop at their next read or entry and are joined here.
    if (hash_.Running()) hash_.Get()->Cancel();
    if (scan_.Running()) scan_.Get()->Cancel();
    hash_.Reset();
    scan_.Reset();
}

QPushButton* TShareForm::button(const char* name, const char* caption) {
    auto* b = new QPushButton(QString::fromUtf8(caption), this);
    b->setObjectName(name);
    b->setAutoDefault(false);
    return b;
}

void TShareForm::buildControls() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 12, 12, 12);
    outer->setSpacing(8);
    auto* top = new QFormLayout;
    auto* pathRow = new QHBoxLayout;
    edtFilePath_ = new QLineEdit(this);
    edtFilePath_->setObjectName("edtFilePath");
    connect(edtFilePath_, &QLineEdit::returnPressed, this, &TShareForm::StartHash);
    pathRow->addWidget(edtFilePath_, 1);
    QPushButton* open = button("btnOpen", "打开...");
    connect(open, &QPushButton::clicked, this, [this] {
        // OnChooseFile replaces the file dialog when set. An empty result, such as a cancelled
        // dialog, changes nothing.
        const QString file = OnChooseFile ? OnChooseFile() : QFileDialog::getOpenFileName(this);
        if (file.isEmpty()) return;
        edtFilePath_->setText(file);
        StartHash();
    });
    pathRow->addWidget(open);
    top->addRow(QStringLiteral("文件位置："), pathRow);
    progressBar1_ = new QProgressBar(this);
    progressBar1_->setObjectName("ProgressBar1");
    progressBar1_->setRange(0, 100);
    progressBar1_->setValue(0);
    top->addRow(progressBar1_);
    auto* actions = new QHBoxLayout;
    btnStop_ = button("btnStopCalc", "停止计算");
    btnStop_->setEnabled(false);
    connect(btnStop_, &QPushButton::clicked, this, &TShareForm::StopHash);
    QPushButton* add = button("btnAddShareFile", "增加共享文件");
    connect(add, &QPushButton::clicked, this, &TShareForm::AddShownFile);
    QPushButton* del = button("btnDelShareFile", "删除共享文件");
    connect(del, &QPushButton::clicked, this, &TShareForm::DeleteSelectedFile);
    QPushButton* folder = button("btnAddShareDir", "增加共享目录");
    connect(folder, &QPushButton::clicked, this, &TShareForm::AddFolder);
    QPushButton* read = button("btnReadShareList", "读取共享列表");
    connect(read, &QPushButton::clicked, this, &TShareForm::ReadShareList);
    for (QPushButton* b : {btnStop_, add, del, folder, read})
        actions->addWidget(b);
    actions->addStretch();
    top->addRow(actions);
    const struct {
        QLineEdit** box;
        const char* name;
        const char* label;
    } boxes[] = {{&edtFileName_, "edtFileName", "文件名："},
                 {&edtFileSize_, "edtFileSize", "文件大小："},
                 {&edtFileHash_, "edtFileHash", "文件Hash："},
                 {&edtWebHash_, "edtWebHash", "网页Hash："},
                 {&edtP2PLink_, "edtP2PLink", "URL链接："}};
    for (const auto& b : boxes) {
        *b.box = new QLineEdit(this);
        (*b.box)->setObjectName(b.name);
        (*b.box)->setReadOnly(true);
        top->addRow(QString::fromUtf8(b.label), *b.box);
    }
    outer->addLayout(top);

    groupBox2_ = new QGroupBox(QStringLiteral("分块Hash"), this);
    groupBox2_->setObjectName("GroupBox2");
    auto* blockLayout = new QVBoxLayout(groupBox2_);
    mmoBlockHash_ = new QPlainTextEdit(groupBox2_);
    mmoBlockHash_->setObjectName("mmoBlockHash");
    mmoBlockHash_->setReadOnly(true);
    // A limit of 0 means the block-hash text has no line limit, so every segment of a large file
    // is kept.
    mmoBlockHash_->setMaximumBlockCount(0);
    blockLayout->addWidget(mmoBlockHash_);
    outer->addWidget(groupBox2_, 1);

    groupBox1_ = new QGroupBox(QStringLiteral("共享列表"), this);
    groupBox1_->setObjectName("GroupBox1");
    auto* listLayout = new QVBoxLayout(groupBox1_);
    listView1_ = new QTreeWidget(groupBox1_);
    listView1_->setObjectName("ListView1");
    listView1_->setRootIsDecorated(false);
    listView1_->setUniformRowHeights(true);
    listView1_->setSelectionBehavior(QAbstractItemView::SelectRows);
    listView1_->setHeaderLabels({"文件名", "文件大小", "文件Hash", "拥有者数", "时间戳", "最后修改时间",
                                 "共享状态", "网页Hash", "分块Hash"});
    // addRow never fills these two columns, so they are hidden rather than shown empty.
    listView1_->setColumnHidden(colWebHash, true);
    listView1_->setColumnHidden(colBlockHash, true);
    listView1_->setColumnWidth(colName, 260);
    connect(listView1_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* row) { rowClicked(row); });
    connect(listView1_, &QTreeWidget::itemActivated, this,
            [this](QTreeWidgetItem* row) { rowActivated(row); });
    listLayout->addWidget(listView1_, 1);
    auto* paging = new QHBoxLayout;
    const struct {
        const char* name;
        const char* caption;
        int step;  // 0 first, 1 prior, 2 next, 3 last, 4 all, 5 chosen
    } pageButtons[] = {{"btnFirstPage", "第一页", 0}, {"btnPriorPage", "上一页", 1},
                       {"btnNextPage", "下一页", 2},  {"btnLastPage", "最后一页", 3},
                       {"btnShowAll", "显示全部", 4}, {"btnGotoPage", "转到指定页", 5}};
    for (const auto& p : pageButtons) {
        QPushButton* b = button(p.name, p.caption);
        // Each button captures its own step by value. Step 5 leaves the combo as the user set it
        // and shows that page.
        connect(b, &QPushButton::clicked, this, [this, step = p.step] { choosePage(step); });
        paging->addWidget(b);
    }
    comboBox1_ = new QComboBox(groupBox1_);
    comboBox1_->setObjectName("ComboBox1");
    comboBox1_->setMinimumContentsLength(8);
    paging->addWidget(comboBox1_);
    paging->addStretch();
    listLayout->addLayout(paging);
    outer->addWidget(groupBox1_, 2);
}

void TShareForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer1_.start();
    ReadShareList();
}

// Ignoring the event keeps the window and its workers alive. The next show restarts the timer and
// reads the list again.
void TShareForm::closeEvent(QCloseEvent* event) {
    timer1_.stop();
    hide();
    event->ignore();
}

void TShareForm::ReadShareList() {
    // The service adds to the list file as files are shared (finished downloads, announced files): the
    // client's copy is read again, unless it holds changes of its own not yet written (a scan).
    TDBFileServer& table = dm_.ShareTable();
    if (!scan_.Running() && table.ChangeCount() == 0) table.LoadFromFile();
    const int count = table.Count();
    // Rounds up: a table of kPageSize + 1 files gives 2 pages, and an empty table gives none.
    const int pages = (count + kPageSize - 1) / kPageSize;
    comboBox1_->clear();
    for (int p = 1; p <= pages; ++p)
        comboBox1_->addItem(QStringLiteral("第%1页").arg(p));
    if (pages > 0) {
        // Every re-read goes back to page 1.
        comboBox1_->setCurrentIndex(0);
        ShowPage();
    } else {
        listView1_->clear();
    }
}

void TShareForm::choosePage(int step) {
    const int pages = comboBox1_->count();
    if (pages == 0) return;
    const int page = comboBox1_->currentIndex();
    switch (step) {
        case 0:
            comboBox1_->setCurrentIndex(0);
            break;
        case 1:
            // Prior on the first page and next on the last page do nothing at all, not even a
            // redraw.
            if (page <= 0) return;
            comboBox1_->setCurrentIndex(page - 1);
            break;
        case 2:
            if (page >= pages - 1) return;
            comboBox1_->setCurrentIndex(page + 1);
            break;
        case 3:
            comboBox1_->setCurrentIndex(pages - 1);
            break;
        default:
            break;
    }
    // Guards against an unset combo index before anything is shown.
    if (comboBox1_->currentIndex() < 0) return;
    if (step == 4)
        ShowAll();
    else
        ShowPage();
}

void TShareForm::ShowPage() {
    // An unset index counts as page 0. Page index p covers table indices p*kPageSize to
    // p*kPageSize + kPageSize - 1.
    const int page = std::max(comboBox1_->currentIndex(), 0);
    showIndices(page * kPageSize, page * kPageSize + kPageSize - 1, false);
}

void TShareForm::ShowAll() {
    // On an empty table last is -1, so the loop in showIndices never runs.
    showIndices(0, dm_.ShareTable().Count() - 1, true);
}

void TShareForm::showIndices(int first, int last, bool) {
    listView1_->clear();
    TDBFileServer& table = dm_.ShareTable();
    int shown = 0;
    {
        TTableLock lock(table);
        // Downwards, so a record that cannot be shown is dropped without moving the ones still to come.
        for (int i = last; i >= first; --i) {
            // Indices past the end are skipped, so the last page may be short. The check is made
            // on every pass because DeleteAt shrinks the table.
            if (i >= table.Count()) continue;
            const TShareFileInfo* info = table.GetItem(i);
            if (info == nullptr || info->Path.empty()) {
                table.DeleteAt(i, false);
                continue;
            }
            addRow(*info);
            ++shown;
        }
    }
    // Count is read after the lock scope, so it already reflects records dropped in the walk
    // above.
    groupBox1_->setTitle(QStringLiteral("共享列表 [第%1页/总%2页 当前页文件数%3/总文件数%4]")
                             .arg(comboBox1_->currentIndex() + 1)
                             .arg(comboBox1_->count())
                             .arg(shown)
                             .arg(table.Count()));
}

void TShareForm::addRow(const TShareFileInfo& info) {
    auto* row = new QTreeWidgetItem(listView1_);
    row->setText(colName, QStringFromUtf8(info.Path));
    row->setText(colSize, QString::number(info.FileSize));
    row->setText(colHash, QStringFromUtf8(SHA1DigestToHex(info.Hash)));
    row->setText(colOwners, QString::number(info.OwnerCount));
    // A time never set (day 0, 1899-12-30) is shown empty.
    const auto timeText = [](TDateTime t) {
        return t == 0 ? QString() : QStringFromUtf8(TDBManager::DateTimeText(t));
    };
    row->setText(colTimeStamp, timeText(info.TimeStamp));
    row->setText(colLastWrite, timeText(info.LastWriteTime));
    row->setText(colState, ShareFileStatusText(info.ShareFileStatus));
}

void TShareForm::StartHash() {
    const QString path = edtFilePath_->text();
    // A path that does not exist, or that names a folder, is ignored and the fields keep their old
    // values.
    if (!QFileInfo(path).isFile()) return;
    const QFileInfo file(path);
    edtFileName_->setText(file.fileName());
    edtFileSize_->setText(QString::number(file.size()));
    edtFileHash_->clear();
    edtWebHash_->clear();
    edtP2PLink_->clear();
    mmoBlockHash_->clear();
    setBlockCaption(QStringLiteral("分块Hash"));
    // One hash at a time: a new one replaces the running one.
    if (hash_.Running()) hash_.Get()->Cancel();
    hash_.Reset();
    progressBar1_->setValue(0);
    // Segmented mode produces the per-segment digests listed by hashDone. If Start fails, the Stop
    // button stays disabled and no progress is polled.
    if (!hash_.Start(std::make_unique<TCalcBrenmoorHashThread>(path.toStdString(),
                                                               dm_.SystemParam().FastCalcHash.load(),
                                                               TCalcBrenmoorHashThread::kModeSegmented),
                     [this](std::unique_ptr<TCalcBrenmoorHashThread> done) { hashDone(std::move(done)); }))
        return;
    btnStop_->setEnabled(true);
}

void TShareForm::StopHash() {
    if (hash_.Running()) hash_.Get()->Cancel();
    btnStop_->setEnabled(false);
}

// The finished worker is handed over here. Its fields are shown whatever the result, but the bar
// is set to 100 only when Result() is true, so a stopped hash leaves the bar where the timer last
// put it.
void TShareForm::hashDone(std::unique_ptr<TCalcBrenmoorHashThread> done) {
    btnStop_->setEnabled(false);
    const QString name = QFileInfo(QString::fromStdString(done->FileName())).fileName();
    const std::string hashText = SHA1DigestToHex(done->Digest());
    edtFileName_->setText(name);
    edtFileSize_->setText(QString::number(done->FileSize()));
    edtFileHash_->setText(QStringFromUtf8(hashText));
    edtP2PLink_->setText(QStringFromUtf8(MakeFileLink(hashText, name.toStdString(), 0, done->FileSize())));
    edtWebHash_->setText(QStringFromUtf8(SHA1DigestToHex(done->FastHash())));
    setBlockCaption(QStringLiteral("分块Hash[分块数%1]").arg(done->SegmentCount()));
    QStringList lines;
    const auto& segments = done->SegmentDigests();
    for (size_t i = 0; i < segments.size(); ++i)
        lines << QStringLiteral("第[%1]块Hash：%2")
                     .arg(i + 1)
                     .arg(QStringFromUtf8(SHA1DigestToHex(segments[i])));
    mmoBlockHash_->setPlainText(lines.join('\n'));
    if (done->Result()) progressBar1_->setValue(100);
    emit HashDone();
}

void TShareForm::setBlockCaption(const QString& caption) {
    groupBox2_->setTitle(caption);
}

void TShareForm::AddShownFile() {
    const std::string path = edtFilePath_->text().toStdString();
    TWin32FindData data;
    // The path must exist and must not be a folder. The size comes from the size box, and
    // unparsable text counts as 0.
    if (!GetFindData(path, data) || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return;
    bool number = false;
    qlonglong size = edtFileSize_->text().toLongLong(&number);
    if (!number) size = 0;
    const std::string hashText = edtFileHash_->text().toStdString();
    dm_.AddShareFile(path, hashText, size);
    TShareFileInfo info;
    info.Path = path;
    info.FileSize = size;
    // Hash text that is not valid hex stores a zeroed digest. The new entry is marked as waiting
    // to be reported, with one owner and no timestamp, so the timestamp column shows empty.
    if (!HexToSHA1Digest(hashText, info.Hash)) info.Hash = {};
    info.OwnerCount = 1;
    info.TimeStamp = 0;
    info.LastWriteTime = FileTimeToLocalDateTime(data.ftLastWriteTime);
    info.ShareFileStatus = sfsUpServer;
    // addRow appends, so the new row is the last top-level item, which the next statement then
    // patches.
    addRow(info);
    // The row shows what was typed in the hash box, also when it is not a hash.
    listView1_->topLevelItem(listView1_->topLevelItemCount() - 1)
        ->setText(colHash, QStringFromUtf8(hashText));
}

void TShareForm::DeleteSelectedFile() {
    QTreeWidgetItem* row = listView1_->currentItem();
    if (row == nullptr || !row->isSelected()) return;
    const QString question = QStringLiteral("确认要删除当前共享文件吗？");
    const bool ok = OnConfirm
                        ? OnConfirm(question)
                        : QMessageBox::question(this, QStringLiteral("提示"), question,
                                                QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
    if (!ok) return;
    // The file is removed by the path text in the name column. Only that row is deleted; the page
    // is not read again.
    dm_.RemoveShareFile(row->text(colName).toStdString());
    delete row;
}

// Clicking copies the row's columns into the fields without hashing. The web hash and segment list
// are cleared because the row does not carry them.
void TShareForm::rowClicked(QTreeWidgetItem* row) {
    if (row == nullptr) return;
    const QString path = row->text(colName);
    const QString name = QFileInfo(path).fileName();
    edtFilePath_->setText(path);
    edtFileName_->setText(name);
    edtFileSize_->setText(row->text(colSize));
    edtFileHash_->setText(row->text(colHash));
    edtWebHash_->clear();
    mmoBlockHash_->clear();
    setBlockCaption(QString());
    // The link is rebuilt from the row's text; size text that is not a number gives 0.
    edtP2PLink_->setText(QStringFromUtf8(MakeFileLink(row->text(colHash).toStdString(), name.toStdString(), 0,
                                                      row->text(colSize).toLongLong())));
}

void TShareForm::rowActivated(QTreeWidgetItem* row) {
    if (row == nullptr) return;
    const QString path = row->text(colName);
    // OnOpenFile replaces the system opener when set; otherwise the path opens as a local file
    // URL.
    if (OnOpenFile)
        OnOpenFile(path);
    else
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void TShareForm::AddFolder() {
    QString folder;
    if (OnChooseFolder)
        folder = OnChooseFolder();
    else if (!SelectFolder(QStringLiteral("请选择媒体文件夹"), QString(), folder, true, this))
        return;
    // An empty folder name, including one returned by OnChooseFolder, starts nothing.
    if (!folder.isEmpty()) ScanFolder(folder);
}

void TShareForm::ScanFolder(const QString& folder) {
    if (scan_.Running()) return;  // one scan at a time
    // The progress window is made once on first use and parented to the form, so Qt deletes it
    // with the form.
    if (progress_ == nullptr) progress_ = new TfrmProgress(this);
    auto scan = std::make_unique<TShareFolderScan>(dm_.ShareTable(), folder.toStdString(), 100);
    progress_->ShowScanProgress(scan.get());
    // If the worker cannot start, the progress window is closed at once.
    if (!scan_.Start(std::move(scan), [this](std::unique_ptr<TShareFolderScan>) { scanDone(); }))
        progress_->FinishScanProgress();
}

void TShareForm::scanDone() {
    progress_->FinishScanProgress();
    // Reads the list again so the scanned files appear, then tells listeners through ScanDone.
    ReadShareList();
    emit ScanDone();
}

void TShareForm::tick() {
    // While no hash runs the bar is left untouched and keeps its last value.
    if (hash_.Running()) progressBar1_->setValue(hash_.Get()->Progress());
}

}  // namespace sorrel
