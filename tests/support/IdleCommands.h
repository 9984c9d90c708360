// A command module for window tests that ask nothing of the service: every call does nothing and says so.
#pragma once

#include <string>
#include <vector>

#include "client/ui/ClientCommands.h"

namespace sorrel::test {

struct TIdleCommands : IClientCommands {
    bool RegisterClient() override { return true; }
    void AddDownTask(const TDownTaskParam&, std::function<void(bool)> done) override {
        if (done) done(false);
    }
    void ShowBatchDialog(const std::vector<std::string>&) override {}
    void AskRunningCount(std::function<void(int)> answered) override { answered(0); }
    void StopService() override {}
};

}  // namespace sorrel::test
