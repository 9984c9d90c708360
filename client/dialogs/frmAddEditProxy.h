// TFormAddEditProxy: the editor of one proxy profile of Proxy.ini (add, or edit a named one), and the
// test of the profile typed in, a page fetched through it.
//
// The profile's password goes to the desktop's secret store (ProxySecretKey), never to Proxy.ini: its
// Password key is written empty, and a scrambled value left there by an older version is moved into the
// store on the first save. When the store cannot take it the person is told, and the profile is kept
// without the password.
//
// Threads: the window thread, but for the test, which runs on a worker of the editor's own: it reads
// the boxes once at its start, and its result box is shown on the window thread. Destroying the editor
// abandons a running test (the connection is broken and the worker joined); nothing is shown then.
// The store answers later on the window thread: OK closes the editor once its secret was written.
#pragma once

#include <QDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "client/links/ProxyCheck.h"

namespace sorrel {

class ISecretStore;
class TProxyServerManager;

class TFormAddEditProxy : public QDialog {
    Q_OBJECT
public:
    TFormAddEditProxy(TProxyServerManager& proxies, ISecretStore* secrets, QWidget* parent = nullptr);
    ~TFormAddEditProxy() override;

    // Fills the editor from a profile of the file (name, server and port as the list shows them), and
    // keeps the name as the profile being edited. The password comes from the store when it answers.
    void LoadProfile(const QString& name, const QString& server, const QString& port);
    const QString& EditedProfile() const { return editedName_; }

    // Where the test goes; the net-disk site's root page unless set.
    std::string TestUrl;
    // How the result boxes are shown (tests read them); unset: an information box owned by the editor.
    std::function<void(const QString& caption, const QString& text)> OnMessage;
    // How a question is asked (OK true); unset: a box with OK and Cancel.
    std::function<bool(const QString& text)> OnConfirm;

    QLineEdit* edtProxyName = nullptr;
    QLineEdit* edtProxyIP = nullptr;
    QLineEdit* edtProxyPort = nullptr;
    QGroupBox* rgProxyType = nullptr;
    QRadioButton* rbSocks5 = nullptr;
    QRadioButton* rbHttp = nullptr;
    QLineEdit* edtUserName = nullptr;
    QLineEdit* edtPassword = nullptr;
    QPushButton* btnTest = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls();
    void boxesChanged();
    void startTest();
    void testEnded(bool ok);
    void commit();
    // The question in a box with OK and Cancel: true for OK.
    bool confirm(const QString& question);
    void secretWritten(bool stored, bool hadPassword);
    void message(const QString& caption, const QString& text);
    int typeIndex() const { return rbHttp->isChecked() ? 1 : 0; }

    TProxyServerManager& proxies_;
    ISecretStore* secrets_;
    QString editedName_;
    std::unique_ptr<TProxyCheck> check_;
    std::thread testThread_;
};

}  // namespace sorrel
