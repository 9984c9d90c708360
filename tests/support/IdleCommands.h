// A command module for window tests that ask nothing of the service: every call does nothing and says so.
#pragma once

#include <string>
#include <vector>

#include "client/app/ClientCommands.h"

namespace sorrel::test {

struct TIdleCommands : IClientCommands {
    bool RegisterClient() override { return true; }
    bool AddDownTask(const TDownTaskParam&) override { return false; }
    void ShowBatchDialog(const std::vector<std::string>&) override {}
    int GetRunningCount() override { return 0; }
    void StopService() override {}
};

}  // namespace sorrel::test
