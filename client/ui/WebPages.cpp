/*
 * Builds the client's web-page addresses from the net-disk hosts, read afresh on each call, each
 * one a scheme, a host and a fixed path and query.
 */
#include "client/ui/WebPages.h"

#include "common/Common.h"

namespace sorrel {
namespace {

// Both hosts take the account scheme, because the site host has no scheme of its own in these
// addresses.
std::string site(const TNetDiskHosts& hosts) {
    return hosts.AccountScheme + "://" + hosts.SiteHost;
}

std::string account(const TNetDiskHosts& hosts) {
    return hosts.AccountScheme + "://" + hosts.AccountHost;
}

}  // namespace

std::string RegistrationPage() {
    const TNetDiskHosts hosts = NetDiskHosts();
    return account(hosts) + "/?action=register&goto=" + site(hosts) + "/?ac=my";
}

std::string PasswordRecoveryPage() {
    return account(NetDiskHosts()) + "/?ctl=forgot_passwd";
}

std::string AccountPage() {
    return site(NetDiskHosts()) + "/?ac=my";
}

std::string NetDiskHomePage() {
    return site(NetDiskHosts()) + "/";
}

std::string ScoreHelpPage() {
    return site(NetDiskHosts()) + "/?ac=help&item=score";
}

}  // namespace sorrel
