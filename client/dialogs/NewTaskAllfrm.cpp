/*
 * Builds and runs the batch-download dialog. The constructor lays out the controls with only
 * cancelling enabled; the first show starts a zero-interval timer whose slices fill the tree and
 * the extension list from the handed-over address and text pairs, and fillEnded then enables the
 * controls and hooks up the extension list. Every way of choosing (extension items, type buttons,
 * keyword, the three select links) ends in setFileChecks, which sets checks with signals blocked
 * and recounts once. btnOKClick hands the checked rows, in list order, to TAddTaskThread; from
 * then on the count label shows progress and cancelling only asks the adder to stop.
 */
#include "client/dialogs/NewTaskAllfrm.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWindow>

#include "client/channel/DataModulefrm.h"
#include "client/dialogs/NewTaskfrm.h"
#include "client/links/URLResolve.h"
#include "client/ui/ClientUtilsDesktop.h"
#include "client/ui/QtText.h"
#include "client/ui/widgets/SkinButton.h"
#include "client/ui/widgets/SkinDialogFrame.h"
#include "common/CommonFunc.h"
#include "platform/Text.h"

namespace sorrel {

namespace {

// Column indexes of lvFile; the row's check box lives in the file column.
constexpr int kColFile = 0;
constexpr int kColType = 1;
constexpr int kColUrl = 2;

// Without leading and trailing blanks and control characters.
std::string trimmed(const std::string& text) {
    // Any byte at or below ' ' counts as blank, so "\t a.zip \n" gives "a.zip" and an all-blank
    // text gives ""; bytes from 0x80 up stay, because of the unsigned cast.
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ')
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ')
        --end;
    return text.substr(begin, end - begin);
}

bool checked(const QTreeWidgetItem* item) {
    return item->checkState(kColFile) == Qt::Checked;
}

Qt::CheckState state(bool on) {
    return on ? Qt::Checked : Qt::Unchecked;
}

}  // namespace

// The dot must come after the last slash or backslash: "dir.v2/readme" gives "" and "a/b.Tar.GZ"
// gives ".gz"; a text ending in "." gives ".".
std::string BatchTextExtension(const std::string& text) {
    const size_t slash = text.find_last_of("/\\");
    const size_t dot = text.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return AsciiLower(text.substr(dot));
}

std::string BatchFileName(const std::string& text) {
    return CleanNewTaskFileName(ReplaceInvalidFileNameChars(text, false));
}

// Construction

TNewTaskAllForm::TNewTaskAllForm(TDM& dm, std::vector<std::string> items, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), dm_(dm), items_(std::move(items)) {
    setObjectName("NewTaskAllForm");
    setWindowTitle(QStringLiteral("批量下载"));
    buildControls();
    // With a zero interval the timer fires once per pass of the event loop, so painting and input
    // are handled between two fill slices.
    fillTimer_.setInterval(0);
    connect(&fillTimer_, &QTimer::timeout, this, [this] { fillSlice(); });
}

TNewTaskAllForm::~TNewTaskAllForm() = default;

void TNewTaskAllForm::buildControls() {
    const TSkinDialogFrame parts = BuildSkinDialogFrame(*this, windowTitle(), "lblHeader");
    QWidget* frame = parts.Frame;
    btnClose = parts.Close;

    lvExt = new QListWidget(frame);
    lvExt->setObjectName("lvExt");
    lvExt->setViewMode(QListView::ListMode);
    lvExt->setFlow(QListView::LeftToRight);
    lvExt->setWrapping(true);
    lvExt->setSpacing(2);
    lvExt->setFixedHeight(76);
    lvExt->setEditTriggers(QAbstractItemView::NoEditTriggers);

    rbAll = new QRadioButton(QStringLiteral("全部"), frame);
    rbAll->setObjectName("rbAll");
    rbAll->setChecked(true);
    rbPic = new QRadioButton(QStringLiteral("图片"), frame);
    rbPic->setObjectName("rbPic");
    rbAudio = new QRadioButton(QStringLiteral("音频"), frame);
    rbAudio->setObjectName("rbAudio");
    rbVedio = new QRadioButton(QStringLiteral("视频"), frame);
    rbVedio->setObjectName("rbVedio");
    rbCustom = new QRadioButton(QStringLiteral("自定义"), frame);
    rbCustom->setObjectName("rbCustom");
    auto* filterLabel = new QLabel(QStringLiteral("通过关键字过滤:"), frame);
    edtFilter = new QLineEdit(frame);
    edtFilter->setObjectName("edtFilter");
    filterLabel->setBuddy(edtFilter);

    lvFile = new QTreeWidget(frame);
    lvFile->setObjectName("lvFile");
    lvFile->setColumnCount(3);
    // Header order matches kColFile, kColType and kColUrl.
    lvFile->setHeaderLabels({QStringLiteral("文件"), QStringLiteral("类型"), QStringLiteral("URL")});
    lvFile->setRootIsDecorated(false);
    lvFile->setUniformRowHeights(true);
    // Extended selection feeds "选择高亮", which checks exactly the selected rows.
    lvFile->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lvFile->header()->resizeSection(kColFile, 240);
    lvFile->header()->resizeSection(kColType, 64);
    lvFile->setMinimumHeight(240);

    lblTotal = new QLabel(frame);
    lblTotal->setObjectName("lblTotal");
    // The labels only look like links; their clicks arrive through eventFilter, installed below.
    auto link = [frame](const char* name, const char* text) {
        auto* label = new QLabel(QString::fromUtf8(text), frame);
        label->setObjectName(name);
        label->setCursor(Qt::PointingHandCursor);
        label->setStyleSheet("color: palette(link); text-decoration: underline;");
        return label;
    };
    Label4 = link("Label4", "全选");
    lblSelectNone = link("lblSelectNone", "反选");
    lblSelectHigh = link("lblSelectHigh", "选择高亮");
    btnOK = new TSkinButton(frame);
    btnOK->setObjectName("btnOK");
    btnOK->setText(QStringLiteral("下载"));
    btnOK->setDefault(true);
    btnOK->setAutoDefault(true);
    btnCancel = new TSkinButton(frame);
    btnCancel->setObjectName("btnCancel");
    btnCancel->setText(QStringLiteral("取消"));
    btnCancel->setAutoDefault(false);

    auto* types = new QHBoxLayout;
    types->setSpacing(8);
    for (QWidget* w : std::initializer_list<QWidget*>{rbAll, rbPic, rbAudio, rbVedio, rbCustom})
        types->addWidget(w);
    types->addSpacing(16);
    types->addWidget(filterLabel);
    types->addWidget(edtFilter, 1);

    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(8);
    bottom->addWidget(lblTotal);
    bottom->addSpacing(16);
    bottom->addWidget(Label4);
    bottom->addWidget(lblSelectNone);
    bottom->addWidget(lblSelectHigh);
    bottom->addStretch(1);
    bottom->addWidget(btnOK);
    bottom->addWidget(btnCancel);

    auto* body = new QVBoxLayout(frame);
    body->setContentsMargins(12, 0, 12, 12);
    body->setSpacing(8);
    body->addWidget(parts.Title);
    body->addWidget(lvExt);
    body->addLayout(types);
    body->addWidget(lvFile, 1);
    body->addLayout(bottom);
    setMinimumSize(640, 480);

    // Nothing but cancelling answers before the lists are complete.
    for (QWidget* w : std::initializer_list<QWidget*>{lvExt, rbAll, rbPic, rbAudio, rbVedio, rbCustom,
                                                      edtFilter, Label4, lblSelectNone, lblSelectHigh, btnOK})
        w->setEnabled(false);
    // The count starts at zero; it is first made for real in fillEnded.
    lblTotal->setText(QStringLiteral("共%1个文件").arg(0));

    for (QLabel* label : {Label4, lblSelectNone, lblSelectHigh})
        label->installEventFilter(this);
    // A null list tells typeClick to turn every extension on; rbCustom has no handler and is only
    // ever set by lvExtChange.
    connect(rbAll, &QRadioButton::clicked, this, [this] { typeClick(nullptr); });
    connect(rbPic, &QRadioButton::clicked, this, [this] { typeClick(kPictureExts); });
    connect(rbAudio, &QRadioButton::clicked, this, [this] { typeClick(kAudioExts); });
    connect(rbVedio, &QRadioButton::clicked, this, [this] { typeClick(kVideoExts); });
    // Also fires when edtFilterChange writes the trimmed text back into the box.
    connect(edtFilter, &QLineEdit::textChanged, this, [this] { edtFilterChange(); });
    // Fires for each row change, checks included; setFileChecks blocks it during bulk changes so
    // the count is made once.
    connect(lvFile, &QTreeWidget::itemChanged, this, [this] { lvFileChange(); });
    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
    // Both go through the overridden reject, so while adding they stop the adder instead of
    // closing.
    connect(btnCancel, &QPushButton::clicked, this, [this] { reject(); });
    connect(btnClose, &QPushButton::clicked, this, [this] { reject(); });
}

// Filling

void TNewTaskAllForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // showEvent can come again, for example after a minimized window is restored; the guard keeps
    // the fill to a single run.
    if (fillStarted_) return;
    fillStarted_ = true;
    ForceForegroundWindow(this);
    fillTimer_.start();
}

void TNewTaskAllForm::fillSlice() {
    QList<QTreeWidgetItem*> slice;
    // fillNext_ starts at 1 (entry 0 is the page address) and steps by 2. With 8 entries the pairs
    // are at 1, 3 and 5; at 7 the test 8 < 8 fails, so the unpaired last entry is ignored. Skipped
    // pairs also count toward kFillSlice.
    for (size_t n = 0; n < kFillSlice && fillNext_ + 1 < items_.size(); ++n, fillNext_ += 2) {
        const std::string address = trimmed(items_[fillNext_]);
        const std::string text = trimmed(items_[fillNext_ + 1]);
        // An address goes into listed_ only after its text and link checks pass, so a later pair
        // with the same address can still be listed when this one was rejected.
        if (text.empty() || !IsDownloadUrl(address) || !listed_.insert(address).second) continue;
        const QString ext = QStringFromUtf8(BatchTextExtension(text));
        auto* item = new QTreeWidgetItem({QStringFromUtf8(text), ext, QStringFromUtf8(address)});
        // Rows with an extension start checked and rows without one unchecked, matching the
        // starting check of their extension item.
        item->setCheckState(kColFile, state(!ext.isEmpty()));
        item->setIcon(kColFile, iconFor(ext));
        slice.append(item);
        addExtItem(ext);
    }
    lvFile->addTopLevelItems(slice);
    // With two entries or fewer (1 + 1 >= size) the first slice lists nothing and the fill ends at
    // once.
    if (fillNext_ + 1 >= items_.size()) fillEnded();
}

void TNewTaskAllForm::addExtItem(const QString& ext) {
    if (extItems_.contains(ext)) return;
    // Links whose text has no extension share an item of their own, named so a person sees what it is.
    auto* item =
        new QListWidgetItem(iconFor(ext), ext.isEmpty() ? QStringLiteral("（无扩展名）") : ext, lvExt);
    // The raw extension, empty for none, is kept apart from the shown text, which differs for the
    // empty case; lvExtChange and typeClick read this value.
    item->setData(Qt::UserRole, ext);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    item->setCheckState(state(!ext.isEmpty()));
    extItems_.insert(ext, item);
}

QIcon TNewTaskAllForm::iconFor(const QString& ext) {
    auto found = icons_.constFind(ext);
    if (found != icons_.constEnd()) return *found;
    // The MIME type is looked up from the extension alone through a made-up name "file" + ext. The
    // icon falls back from the theme name to the generic name to the standard file icon and is
    // cached per extension.
    const QMimeType type = QMimeDatabase().mimeTypeForFile("file" + ext, QMimeDatabase::MatchExtension);
    const QIcon icon = QIcon::fromTheme(
        type.iconName(),
        QIcon::fromTheme(type.genericIconName(), style()->standardIcon(QStyle::SP_FileIcon)));
    icons_.insert(ext, icon);
    return icon;
}

void TNewTaskAllForm::fillEnded() {
    fillTimer_.stop();
    filled_ = true;
    // The fill did no counting, so the total is made once here.
    lvFileChange();
    // Only now: the filling itself changes nothing through the extension rule.
    connect(lvExt, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) { lvExtChange(item); });
    for (QWidget* w : std::initializer_list<QWidget*>{lvExt, rbAll, rbPic, rbAudio, rbVedio, rbCustom,
                                                      edtFilter, Label4, lblSelectNone, lblSelectHigh, btnOK})
        w->setEnabled(true);
    ForceForegroundWindow(this);
    emit FillFinished();
}

// Choosing

void TNewTaskAllForm::setFileChecks(const std::function<bool(QTreeWidgetItem*)>& check) {
    {
        // The blocker keeps itemChanged from recounting once per row; its scope ends before the
        // single recount below.
        const QSignalBlocker quiet(lvFile);
        for (int i = 0; i < lvFile->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = lvFile->topLevelItem(i);
            item->setCheckState(kColFile, state(check(item)));
        }
    }
    lvFileChange();
}

// Rows of this extension follow the item and the others keep their check; then rbAll is set only
// when every row is checked, otherwise rbCustom.
void TNewTaskAllForm::lvExtChange(QListWidgetItem* item) {
    const QString ext = item->data(Qt::UserRole).toString();
    const bool on = item->checkState() == Qt::Checked;
    // The type column holds the same extension string as the item's data, so the empty value
    // matches the rows that have no extension.
    setFileChecks([&](QTreeWidgetItem* file) { return file->text(kColType) == ext ? on : checked(file); });
    bool all = true;
    // Stops at the first unchecked row.
    for (int i = 0; i < lvFile->topLevelItemCount() && all; ++i)
        all = checked(lvFile->topLevelItem(i));
    (all ? rbAll : rbCustom)->setChecked(true);
}

void TNewTaskAllForm::typeClick(const char* list) {
    const std::string types = list ? list : "";
    for (int i = 0; i < lvExt->count(); ++i) {
        QListWidgetItem* item = lvExt->item(i);
        const std::string ext = item->data(Qt::UserRole).toString().toStdString();
        // An extension matches only when followed by ";", so ".jpg" finds ".jpg;" but ".jp" finds
        // nothing. Extensions are already lower-cased, and the empty one is on only for rbAll.
        // Each item set here reaches the rows through lvExtChange.
        const bool on = list == nullptr || (!ext.empty() && types.find(ext + ";") != std::string::npos);
        item->setCheckState(state(on));
    }
}

void TNewTaskAllForm::edtFilterChange() {
    const QString text = edtFilter->text();
    const QString keyword = text.trimmed();
    // The box is trimmed in place; setting it comes back here with the trimmed text.
    if (keyword != text) return edtFilter->setText(keyword);
    // An empty keyword checks every row. Otherwise only rows whose URL contains the keyword,
    // case-sensitively, stay checked, overriding earlier choices.
    setFileChecks([&](QTreeWidgetItem* file) {
        return keyword.isEmpty() || file->text(kColUrl).contains(keyword, Qt::CaseSensitive);
    });
}

bool TNewTaskAllForm::eventFilter(QObject* watched, QEvent* event) {
    // Acts on a left-button release only and ignores disabled labels (during the fill and the
    // adding); the event is still passed on.
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        auto* label = qobject_cast<QLabel*>(watched);
        if (label != nullptr && label->isEnabled()) {
            if (label == Label4) setFileChecks([](QTreeWidgetItem*) { return true; });
            // Inverts each row's own check.
            if (label == lblSelectNone) setFileChecks([](QTreeWidgetItem* file) { return !checked(file); });
            if (label == lblSelectHigh)
                setFileChecks([](QTreeWidgetItem* file) { return file->isSelected(); });
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TNewTaskAllForm::lvFileChange() {
    // While adding, the label shows progress, so the checked count must not overwrite it.
    if (adder_ != nullptr) return;
    int count = 0;
    for (int i = 0; i < lvFile->topLevelItemCount(); ++i)
        count += checked(lvFile->topLevelItem(i)) ? 1 : 0;
    lblTotal->setText(QStringLiteral("共%1个文件").arg(count));
}

// Adding and closing

void TNewTaskAllForm::btnOKClick() {
    // "下载" acts once per dialog and only after the fill, even if it is triggered again.
    if (!filled_ || adder_ != nullptr) return;
    std::vector<TBatchFile> files;
    for (int i = 0; i < lvFile->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = lvFile->topLevelItem(i);
        // The trimmed link text goes along as is; it is not yet turned into a file name here.
        if (checked(item))
            files.push_back({item->text(kColUrl).toStdString(), item->text(kColFile).toStdString()});
    }
    // The dialog stays in view with only cancelling alive, so the count added shows and the adding
    // can be stopped at any point.
    for (QWidget* w :
         std::initializer_list<QWidget*>{lvExt, rbAll, rbPic, rbAudio, rbVedio, rbCustom, edtFilter, lvFile,
                                         Label4, lblSelectNone, lblSelectHigh, btnOK})
        w->setEnabled(false);
    // The referer is entry 0, the page address, or empty when nothing was handed over.
    adder_ = new TAddTaskThread(*this, dm_, std::move(files), items_.empty() ? std::string() : items_[0]);
    connect(adder_, &TAddTaskThread::Progress, this, [this] { showProgress(); });
    // Finished comes when the adding is complete or stopped, so the dialog closes with Accepted in
    // both cases.
    connect(adder_, &TAddTaskThread::Finished, this, [this] { accept(); });
    // Shows "0 of total" before the first file's step.
    showProgress();
    // Started only after the connections, so no Progress or Finished signal is missed.
    adder_->Start();
}

void TNewTaskAllForm::showProgress() {
    lblTotal->setText(QStringLiteral("已添加%1个，共%2个文件")
                          .arg(static_cast<qulonglong>(adder_->Added()))
                          .arg(static_cast<qulonglong>(adder_->Total())));
}

void TNewTaskAllForm::reject() {
    // While adding, cancelling stops after the file under way; the adding then closes the dialog.
    if (adder_ != nullptr) return adder_->Stop();
    // A cancel during the fill stops further slices before the dialog closes.
    fillTimer_.stop();
    QDialog::reject();
}

void TNewTaskAllForm::mousePressEvent(QMouseEvent* event) {
    // A left press in the title strip moves the frameless window through the system; without a
    // window handle the press is handled normally.
    if (event->button() == Qt::LeftButton && event->position().y() < kSkinTitleHeight && windowHandle()) {
        windowHandle()->startSystemMove();
        return;
    }
    QDialog::mousePressEvent(event);
}

bool ShowBatchDialog(TDM& dm, const std::vector<std::string>& items, QWidget* parent,
                     std::function<void()> showDownloading) {
    // The form lives on the stack, so it and the adder it holds are gone once exec returns.
    TNewTaskAllForm form(dm, items, parent);
    form.OnShowDownloading = std::move(showDownloading);
    return form.exec() == QDialog::Accepted;
}

}  // namespace sorrel
