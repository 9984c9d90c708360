/*
 * Edits one section of the proxy profile file and tests the typed-in proxy. The box signals enable
 * OK and Test only when name, server and port are all filled. LoadProfile fills the boxes from the
 * file and then asks the secret store for the password. commit writes the section, drops a renamed
 * profile's old store entry, then writes or removes the secret and closes in secretWritten once
 * the store answers. startTest runs a TProxyCheck on testThread_ and posts the result to
 * testEnded; a joinable testThread_ means a test is running, which boxesChanged, startTest and the
 * destructor all check.
 */
#include "client/dialogs/frmAddEditProxy.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QVBoxLayout>

#include "client/ui/ClientUtils.h"
#include "client/ui/ClientUtilsDesktop.h"
#include "client/ui/SecretStore.h"
#include "common/Encrypt.h"
#include "common/ProxyServerManagerClass.h"

namespace sorrel {
namespace {

// The port box as a port number; fallback when it holds no number of 1 to 65535.
uint16_t portOf(const QString& text, uint16_t fallback) {
    // For example, " 8080 " gives 8080, while "0", "70000" or "abc" give the fallback.
    bool ok = false;
    const int port = text.trimmed().toInt(&ok);
    return ok && port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : fallback;
}

QLineEdit* lineEdit(QWidget* parent, const char* name, const QString& text = {}) {
    auto* box = new QLineEdit(text, parent);
    box->setObjectName(name);
    return box;
}

}  // namespace

TFormAddEditProxy::TFormAddEditProxy(TProxyServerManager& proxies, ISecretStore* secrets, QWidget* parent)
    : QDialog(parent), proxies_(proxies), secrets_(secrets) {
    setObjectName("FormAddEditProxy");
    setWindowTitle(QStringLiteral("添加/编辑 代理服务器"));
    buildControls();
}

TFormAddEditProxy::~TFormAddEditProxy() {
    // A test still running is abandoned: its connection broken, its worker waited for, nothing shown.
    if (testThread_.joinable()) {
        // Abort breaks the running check so that the join does not wait for the whole request.
        check_->Abort();
        testThread_.join();
    }
}

void TFormAddEditProxy::buildControls() {
    auto* general = new QGroupBox(QStringLiteral("常规"), this);
    auto* generalForm = new QFormLayout(general);
    edtProxyName = lineEdit(general, "edtProxyName");
    edtProxyIP = lineEdit(general, "edtProxyIP");
    edtProxyPort = lineEdit(general, "edtProxyPort", QStringLiteral("1080"));
    // Key presses in the port box go through eventFilter, which blocks non-digit characters.
    edtProxyPort->installEventFilter(this);
    generalForm->addRow(QStringLiteral("名  称(&N)："), edtProxyName);
    generalForm->addRow(QStringLiteral("服务器(&S)："), edtProxyIP);
    generalForm->addRow(QStringLiteral("端  口(&R)："), edtProxyPort);

    rgProxyType = new QGroupBox(QStringLiteral("类型"), this);
    rgProxyType->setObjectName("rgProxyType");
    rbSocks5 = new QRadioButton(QStringLiteral("SOCKS5代理"), rgProxyType);
    rbSocks5->setObjectName("rbSocks5");
    rbSocks5->setChecked(true);
    rbHttp = new QRadioButton(QStringLiteral("HTTP代理"), rgProxyType);
    rbHttp->setObjectName("rbHttp");
    auto* typeRow = new QHBoxLayout(rgProxyType);
    typeRow->addWidget(rbSocks5);
    typeRow->addWidget(rbHttp);
    // Only a person's choice sets the usual port; loading a profile keeps the stored one.
    // A type's usual port replaces the other type's usual port (or nothing), never a port the person typed.
    const auto usualPort = [this](const QString& port, const QString& otherPort) {
        const QString now = edtProxyPort->text().trimmed();
        // For example, a port of "1080" becomes "80" when HTTP is clicked, while a typed "8080"
        // stays.
        if (now.isEmpty() || now == otherPort) edtProxyPort->setText(port);
    };
    connect(rbSocks5, &QRadioButton::clicked, this,
            [usualPort] { usualPort(QStringLiteral("1080"), QStringLiteral("80")); });
    connect(rbHttp, &QRadioButton::clicked, this,
            [usualPort] { usualPort(QStringLiteral("80"), QStringLiteral("1080")); });

    auto* auth = new QGroupBox(QStringLiteral("验证"), this);
    auto* authForm = new QFormLayout(auth);
    edtUserName = lineEdit(auth, "edtUserName");
    edtPassword = lineEdit(auth, "edtPassword");
    edtPassword->setEchoMode(QLineEdit::Password);
    authForm->addRow(QStringLiteral("用户名(&U)："), edtUserName);
    authForm->addRow(QStringLiteral("密  码(&P)："), edtPassword);

    btnTest = new QPushButton(QStringLiteral("测试(&T)"), this);
    btnTest->setObjectName("btnTest");
    btnOK = new QPushButton(QStringLiteral("确定(&O)"), this);
    btnOK->setObjectName("btnOK");
    btnOK->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("取消(&C)"), this);
    btnCancel->setObjectName("btnCancel");
    // These start off. The port's "1080" was set before the textChanged connections were made, so
    // only a later edit runs boxesChanged.
    btnTest->setEnabled(false);
    btnOK->setEnabled(false);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnTest);
    buttons->addStretch(1);
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    layout->addWidget(general);
    layout->addWidget(rgProxyType);
    layout->addWidget(auth);
    layout->addLayout(buttons);

    // Only these three boxes gate the buttons; user name and password are optional.
    for (QLineEdit* box : {edtProxyName, edtProxyIP, edtProxyPort})
        connect(box, &QLineEdit::textChanged, this, &TFormAddEditProxy::boxesChanged);
    connect(btnTest, &QPushButton::clicked, this, &TFormAddEditProxy::startTest);
    connect(btnOK, &QPushButton::clicked, this, &TFormAddEditProxy::commit);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

bool TFormAddEditProxy::eventFilter(QObject* watched, QEvent* event) {
    if (watched == edtProxyPort && event->type() == QEvent::KeyPress) {
        const QString text = static_cast<QKeyEvent*>(event)->text();
        // Keys with no text, such as the arrows, pass; so do digits and control characters.
        if (!text.isEmpty() && !IsDigitOrControlKey(text.at(0).unicode())) {
            QApplication::beep();
            // Returning true swallows the key after the beep.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TFormAddEditProxy::boxesChanged() {
    const bool complete =
        !edtProxyName->text().isEmpty() && !edtProxyIP->text().isEmpty() && !edtProxyPort->text().isEmpty();
    // Test stays disabled while a test thread exists, so only one test runs at a time.
    btnTest->setEnabled(complete && !testThread_.joinable());
    btnOK->setEnabled(complete);
}

void TFormAddEditProxy::LoadProfile(const QString& name, const QString& server, const QString& port) {
    // Set first so that the store's later answer can check that it still belongs to this profile.
    editedName_ = name;
    edtProxyName->setText(name);
    edtProxyIP->setText(server);
    edtProxyPort->setText(port);
    const TIniFile& ini = proxies_.ProfileIni();
    const std::string section = name.toStdString();
    // Any stored type other than ptHTTP, or a missing one, selects SOCKS5. setChecked does not
    // emit clicked, so the stored port is kept.
    const bool http = ini.ReadInteger(section, "ProxyType", ptSocket5) == ptHTTP;
    (http ? rbHttp : rbSocks5)->setChecked(true);
    edtUserName->setText(QString::fromStdString(ini.ReadString(section, "UserName", "")));
    // An older file's scrambled password shows until the store answers; the store's own wins.
    edtPassword->setText(QString::fromStdString(DecryptPassword(ini.ReadString(section, "Password", ""))));
    if (secrets_ == nullptr) return;
    secrets_->Read(ProxySecretKey(section), this,
                   [this, name](ISecretStore::TResult result, const std::string& secret) {
                       // If another profile was loaded meanwhile, editedName_ no longer equals the
                       // captured name and the old answer is dropped.
                       if (result == ISecretStore::TResult::Ok && editedName_ == name)
                           edtPassword->setText(QString::fromStdString(secret));
                   });
}

void TFormAddEditProxy::startTest() {
    if (testThread_.joinable()) return;
    btnTest->setEnabled(false);
    TProxyCheckParams params;
    params.Type = rbHttp->isChecked() ? ptHTTP : ptSocket5;
    params.Server = edtProxyIP->text().trimmed().toStdString();
    // An empty or invalid port is tested on 80, while commit stores 1080 in that case.
    params.Port = portOf(edtProxyPort->text(), 80);
    params.UserName = edtUserName->text().trimmed().toStdString();
    params.Password = edtPassword->text().trimmed().toStdString();
    params.Url = TestUrl.empty() ? TProxyCheck::DefaultUrl() : TestUrl;
    check_ = std::make_unique<TProxyCheck>();
    // The boxes are read once into params; the thread gets a copy of them and a raw pointer to
    // check_, which stays alive until the join.
    testThread_ = std::thread([this, check = check_.get(), params] {
        const bool ok = check->Run(params);
        // Posted to the editor: gone with it when the editor is destroyed first (it joins this thread
        // before its own events are dropped).
        QMetaObject::invokeMethod(
            this, [this, ok] { testEnded(ok); }, Qt::QueuedConnection);
    });
}

void TFormAddEditProxy::testEnded(bool ok) {
    // Joining first makes testThread_ non-joinable, so boxesChanged can enable Test again.
    if (testThread_.joinable()) testThread_.join();
    boxesChanged();
    message(QStringLiteral("代理测试"),
            ok ? QStringLiteral("代理服务器连接成功！") : QStringLiteral("代理服务器连接失败！"));
}

void TFormAddEditProxy::message(const QString& caption, const QString& text) {
    if (OnMessage) {
        OnMessage(caption, text);
        return;
    }
    // The box is modal, owned by this function and parented to the editor.
    QMessageBox box(QMessageBox::Information, caption, text, QMessageBox::Ok, this);
    CentreOnParent(box);
    box.exec();
}

bool TFormAddEditProxy::confirm(const QString& question) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("提示"), question,
                    QMessageBox::Ok | QMessageBox::Cancel, this);
    CentreOnParent(box);
    return box.exec() == QMessageBox::Ok;
}

void TFormAddEditProxy::commit() {
    QString name = edtProxyName->text();
    // A profile named after kProxySetSection is saved as ProxySet1 instead, so that section is
    // never overwritten.
    if (name == QString::fromUtf8(kProxySetSection)) name = QStringLiteral("ProxySet1");
    TIniFile& ini = proxies_.ProfileIni();
    const std::string section = name.toStdString();
    // This also asks when an edited profile is saved under its own name, because its section
    // exists.
    if (ini.SectionExists(section)) {
        const QString question = QStringLiteral("服务器名称已经存在！确认要修改吗？");
        if (!(OnConfirm ? OnConfirm(question) : confirm(question))) return;
    }
    const std::string oldSection = editedName_.toStdString();
    const QString user = edtUserName->text();
    const QString password = edtPassword->text();
    const bool withLogin = !user.trimmed().isEmpty() || !password.trimmed().isEmpty();
    // The chain stops at the first failed write. Editing "A" and saving it as "A" erases section A
    // and writes it afresh, which drops a user name that is no longer there.
    bool written = (editedName_.isEmpty() || ini.EraseSection(oldSection)) &&
                   ini.WriteString(section, "ProxyIP", edtProxyIP->text().toStdString()) &&
                   ini.WriteInteger(section, "ProxyPort", portOf(edtProxyPort->text(), 1080)) &&
                   ini.WriteInteger(section, "ProxyType", typeIndex());
    // The password's place in the file stays empty: the secret store holds it.
    if (written && withLogin)
        written = ini.WriteString(section, "UserName", user.toStdString()) &&
                  ini.WriteString(section, "Password", "");
    if (!written) {
        message(QStringLiteral("错误"),
                QStringLiteral("无法写入文件 %1").arg(QString::fromStdString(ini.FileName())));
        // The editor stays open after a write error, so the person can try again.
        return;
    }
    // A renamed profile's old entry goes, whatever happens to the new one.
    if (!oldSection.empty() && oldSection != section && secrets_ != nullptr)
        secrets_->Remove(ProxySecretKey(oldSection), this, [](ISecretStore::TResult) {});
    // For example, user "bob" with an empty password gives false, and any stored secret for the
    // section is removed.
    const bool hasPassword = withLogin && !password.isEmpty();
    if (secrets_ == nullptr) {
        // With no store the editor closes at once, and a password that was given is reported as
        // not kept.
        secretWritten(false, hasPassword);
        return;
    }
    // Both buttons stay disabled until the store answers, so the profile cannot be committed
    // twice.
    btnOK->setEnabled(false);
    btnTest->setEnabled(false);
    if (hasPassword)
        secrets_->Write(ProxySecretKey(section), password.toStdString(), this,
                        [this](ISecretStore::TResult result) {
                            secretWritten(result == ISecretStore::TResult::Ok, true);
                        });
    else
        secrets_->Remove(ProxySecretKey(section), this,
                         [this](ISecretStore::TResult) { secretWritten(true, false); });
}

void TFormAddEditProxy::secretWritten(bool stored, bool hadPassword) {
    // The person is told only when a password could not be stored; the editor is accepted either
    // way.
    if (hadPassword && !stored)
        message(QStringLiteral("提示"),
                QStringLiteral("系统的密钥环不可用，代理服务器的密码没有保存；该代理将不使用密码连接。"));
    accept();
}

}  // namespace sorrel
