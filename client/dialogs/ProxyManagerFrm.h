// TProxyManagerForm: the list of the proxy profiles of Proxy.ini, with adding, editing and deleting
// through TFormAddEditProxy. It edits the profiles only, never the [ProxySet] choices (the options
// dialog writes those). Deleting a profile also removes its password from the secret store.
//
// Window thread only.
#pragma once

#include <QDialog>
#include <QPushButton>
#include <QTreeWidget>
#include <functional>

namespace sorrel {

class ISecretStore;
class TFormAddEditProxy;
class TProxyServerManager;

// The names of the proxy types, by TProxyType value ("" for another value).
QString ProxyTypeName(int64_t type);

class TProxyManagerForm : public QDialog {
    Q_OBJECT
public:
    TProxyManagerForm(TProxyServerManager& proxies, ISecretStore* secrets, QWidget* parent = nullptr);

    // The list again from the file.
    void RefreshList();

    // Called with each editor before it is shown (tests script it, the program leaves it unset).
    std::function<void(TFormAddEditProxy& editor)> OnEditorCreated;
    // The delete question (OK true); unset: a box with OK and Cancel, Cancel the default.
    std::function<bool(const QString& text)> OnConfirm;

    QTreeWidget* lvProxyList = nullptr;
    QPushButton* btnAddProxy = nullptr;
    QPushButton* btnEditProxy = nullptr;
    QPushButton* btnDelProxy = nullptr;
    QPushButton* btnClose = nullptr;

private:
    void addProxy();
    void editProxy();
    void deleteProxy();
    void runEditor(TFormAddEditProxy& editor);
    void selectionChanged();

    TProxyServerManager& proxies_;
    ISecretStore* secrets_;
};

}  // namespace sorrel
