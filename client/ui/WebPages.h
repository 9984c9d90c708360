// The product's web pages the client opens in the browser, on the net-disk hosts in force
// (NetDiskHosts()): the account pages on the account host, the others on the site host.
#pragma once

#include <string>

namespace sorrel {

std::string RegistrationPage();
std::string PasswordRecoveryPage();
// The logged-in user's own page, where the profile is edited.
std::string AccountPage();
std::string NetDiskHomePage();
std::string ScoreHelpPage();

}  // namespace sorrel
