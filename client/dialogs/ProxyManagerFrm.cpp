/*
 * Shows the proxy profiles of the manager's profile ini file as a four-column table and lets the
 * user add, edit and delete them. The constructor builds the widgets, wires the buttons and fills
 * the list. Add and edit both run a TFormAddEditProxy modally through runEditor, which re-reads
 * the whole list from the file afterwards. Delete instead removes the ini section, the stored
 * password and the one row directly. selectionChanged keeps Edit and Delete enabled only while a
 * row is both current and selected. The OnEditorCreated and OnConfirm hooks let the editor and the
 * delete question be driven without real dialogs.
 */
#include "client/dialogs/ProxyManagerFrm.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QVBoxLayout>

#include "client/dialogs/frmAddEditProxy.h"
#include "client/ui/ClientUtilsDesktop.h"
#include "client/ui/SecretStore.h"
#include "common/ProxyServerManagerClass.h"

namespace sorrel {

QString ProxyTypeName(int64_t type) {
    // Written as the profile editor writes the types, so a profile reads the same in both.
    static const char* const kNames[] = {"SOCKS5代理", "HTTP代理", "FTP代理", "IE代理", "不使用代理"};
    // Indexes 0 to 4 map to the five names; any other value, including a missing type read as -1,
    // gives an empty string.
    return type >= 0 && type < 5 ? QString::fromUtf8(kNames[type]) : QString();
}

TProxyManagerForm::TProxyManagerForm(TProxyServerManager& proxies, ISecretStore* secrets, QWidget* parent)
    : QDialog(parent), proxies_(proxies), secrets_(secrets) {
    setObjectName("ProxyManagerForm");
    setWindowTitle(QStringLiteral("代理管理"));
    lvProxyList = new QTreeWidget(this);
    lvProxyList->setObjectName("lvProxyList");
    lvProxyList->setRootIsDecorated(false);
    lvProxyList->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvProxyList->setSelectionMode(QAbstractItemView::SingleSelection);
    lvProxyList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Grid lines: the rows alternate and the columns are divided.
    lvProxyList->setAlternatingRowColors(true);
    lvProxyList->setHeaderLabels(
        {QStringLiteral("名称"), QStringLiteral("服务器"), QStringLiteral("端口"), QStringLiteral("类型")});
    lvProxyList->header()->setStretchLastSection(true);
    btnAddProxy = new QPushButton(QStringLiteral("添加"), this);
    btnAddProxy->setObjectName("btnAddProxy");
    btnEditProxy = new QPushButton(QStringLiteral("修改"), this);
    btnEditProxy->setObjectName("btnEditProxy");
    btnDelProxy = new QPushButton(QStringLiteral("删除"), this);
    btnDelProxy->setObjectName("btnDelProxy");
    btnClose = new QPushButton(QStringLiteral("关闭"), this);
    btnClose->setObjectName("btnClose");
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnAddProxy);
    buttons->addWidget(btnEditProxy);
    buttons->addWidget(btnDelProxy);
    buttons->addStretch(1);
    buttons->addWidget(btnClose);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    layout->addWidget(lvProxyList, 1);
    layout->addLayout(buttons);
    resize(520, 320);

    connect(btnAddProxy, &QPushButton::clicked, this, &TProxyManagerForm::addProxy);
    connect(btnEditProxy, &QPushButton::clicked, this, &TProxyManagerForm::editProxy);
    // A double-click edits the row just as the Edit button does.
    connect(lvProxyList, &QTreeWidget::itemDoubleClicked, this, &TProxyManagerForm::editProxy);
    connect(btnDelProxy, &QPushButton::clicked, this, &TProxyManagerForm::deleteProxy);
    connect(btnClose, &QPushButton::clicked, this, &QDialog::accept);
    connect(lvProxyList, &QTreeWidget::itemSelectionChanged, this, &TProxyManagerForm::selectionChanged);
    RefreshList();
}

void TProxyManagerForm::RefreshList() {
    lvProxyList->clear();
    const TIniFile& ini = proxies_.ProfileIni();
    for (const std::string& name : proxies_.ProfileNames()) {
        auto* row = new QTreeWidgetItem(lvProxyList);
        row->setText(0, QString::fromStdString(name));
        row->setText(1, QString::fromStdString(ini.ReadString(name, "ProxyIP", "")));
        // A profile missing these keys shows port 1080 and the SOCKS5 type.
        row->setText(2, QString::number(ini.ReadInteger(name, "ProxyPort", 1080)));
        row->setText(3, ProxyTypeName(ini.ReadInteger(name, "ProxyType", ptSocket5)));
    }
    // After clear() no row is current, so this disables Edit and Delete until the user picks a
    // row.
    selectionChanged();
}

void TProxyManagerForm::selectionChanged() {
    // Both tests are needed because Qt can keep a current item that is no longer selected, for
    // example after a ctrl-click deselects it.
    const bool selected = lvProxyList->currentItem() != nullptr && lvProxyList->currentItem()->isSelected();
    btnEditProxy->setEnabled(selected);
    btnDelProxy->setEnabled(selected);
}

// The list is refreshed whatever the editor returns, since the editor may have written the file
// before it was cancelled or closed.
void TProxyManagerForm::runEditor(TFormAddEditProxy& editor) {
    CentreOnParent(editor);
    if (OnEditorCreated) OnEditorCreated(editor);
    editor.exec();
    RefreshList();
}

void TProxyManagerForm::addProxy() {
    TFormAddEditProxy editor(proxies_, secrets_, this);
    runEditor(editor);
}

void TProxyManagerForm::editProxy() {
    QTreeWidgetItem* row = lvProxyList->currentItem();
    if (row == nullptr || !row->isSelected()) return;
    TFormAddEditProxy editor(proxies_, secrets_, this);
    // The editor is seeded from the row's displayed name, server and port text, not read again
    // from the file.
    editor.LoadProfile(row->text(0), row->text(1), row->text(2));
    runEditor(editor);
}

void TProxyManagerForm::deleteProxy() {
    QTreeWidgetItem* row = lvProxyList->currentItem();
    if (row == nullptr || !row->isSelected()) return;
    const QString question = QStringLiteral("确认要删除吗？");
    bool yes = false;
    if (OnConfirm) {
        yes = OnConfirm(question);
    } else {
        QMessageBox box(QMessageBox::Question, QStringLiteral("提示"), question,
                        QMessageBox::Ok | QMessageBox::Cancel, this);
        box.setDefaultButton(QMessageBox::Cancel);
        CentreOnParent(box);
        yes = box.exec() == QMessageBox::Ok;
    }
    if (!yes) return;
    const std::string name = row->text(0).toStdString();
    TIniFile& ini = proxies_.ProfileIni();
    // The section is erased only if it exists. The password removal passes an empty callback, so
    // its result is ignored.
    if (ini.SectionExists(name)) ini.EraseSection(name);
    if (secrets_ != nullptr) secrets_->Remove(ProxySecretKey(name), this, [](ISecretStore::TResult) {});
    // Deleting the item takes it out of the tree, so no full RefreshList is needed.
    delete row;
    selectionChanged();
}

}  // namespace sorrel
