// Where remembered passwords live: the desktop's secret store (the Secret Service, through QtKeychain),
// never a file of ours. Every call answers later, on the thread that made it, through `done` bound to
// a context object (no answer once the context is gone), so the window thread never waits on the
// store. A store that does not answer, refuses or is missing reports Unavailable.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <string>

#include "common/ProxySecrets.h"

namespace sorrel {

class ISecretStore {
public:
    enum class TResult { Ok, NotFound, Unavailable };
    using TReadDone = std::function<void(TResult result, const std::string& secret)>;
    using TDone = std::function<void(TResult result)>;

    virtual ~ISecretStore() = default;
    virtual void Read(const std::string& key, QObject* context, TReadDone done) = 0;
    virtual void Write(const std::string& key, const std::string& secret, QObject* context, TDone done) = 0;
    // Removing a key that is not there is Ok or NotFound.
    virtual void Remove(const std::string& key, QObject* context, TDone done) = 0;
};

// The desktop's store; entries are filed under the service name.
class TKeychainSecretStore : public ISecretStore {
public:
    explicit TKeychainSecretStore(QString service = QStringLiteral("Sorrel"))
        : service_(std::move(service)) {}
    void Read(const std::string& key, QObject* context, TReadDone done) override;
    void Write(const std::string& key, const std::string& secret, QObject* context, TDone done) override;
    void Remove(const std::string& key, QObject* context, TDone done) override;

private:
    QString service_;
};

// The store key of a proxy profile's password is ProxySecretKey (common/ProxySecrets.h): the service
// reads the same entry without Qt.

// The store key of an account's password.
inline std::string AccountSecretKey(const std::string& account) {
    return "account:" + account;
}

}  // namespace sorrel
