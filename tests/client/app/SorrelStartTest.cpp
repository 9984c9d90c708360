// The Sorrel program started for real, twice in one user: the second start forwards its link to the
// first and ends; a killed first start leaves nothing that blocks the next; the service comes up with
// the client and, when set so, goes with it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "client/MainFormMessages.h"
#include "platform/ServiceControl.h"
#include "platform/SingleInstance.h"
#include "support/Deadline.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One run of the client with its own environment; its debug lines are read from stderr.
class TClientRun {
public:
    TClientRun(const std::vector<std::string>& env, const std::vector<std::string>& args) {
        std::vector<std::string> argvText{SORREL_PROGRAM};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argvText)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envText = env;
        for (auto& e : envText)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(err[1], STDERR_FILENO);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(err[1]);
        err_ = err[0];
    }
    ~TClientRun() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0) close(err_);
    }
    // True when a line holding the text came before the limit.
    bool WaitLine(const std::string& text, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            size_t nl;
            while ((nl = buffer_.find('\n')) != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                lines.push_back(line);
                if (line.find(text) != std::string::npos) return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{err_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[4096];
            ssize_t n = read(err_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // The exit code, or -1 when it did not end normally within the limit.
    int Wait(std::chrono::milliseconds limit = 20s) {
        int status = 0;
        const bool ended = test::PollUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!ended) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void Kill() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t Pid() const { return pid_; }
    std::vector<std::string> lines;

private:
    pid_t pid_ = -1;
    int err_ = -1;
    std::string buffer_;
};

class SorrelStartTest : public ::testing::Test {
protected:
    SorrelStartTest() {
        for (const char* sub : {"run", "cfg", "data", "bin", "reg"})
            fs::create_directories(dir.path() / sub);
        fs::permissions(dir.path() / "run", fs::perms::owner_all);
        service = dir / "bin/SorrelSrv";
        fs::copy_file(FAKE_SERVICE, service);
        env = {"XDG_RUNTIME_DIR=" + (dir / "run"),
               "XDG_CONFIG_HOME=" + (dir / "cfg"),
               "HOME=" + dir.path().string(),
               "SORREL_DATA_DIR=" + (dir / "data"),
               "SORREL_REGISTRY_DIR=" + (dir / "reg"),
               "SORREL_SERVICE_PROGRAM=" + service,
               "SORREL_SERVICE_DETACHED=1",
               "SORREL_SHM_NAME=" + shmName,
               "SORREL_DEBUG=1",
               "SORREL_LOOPBACK_ONLY=1",
               "QT_QPA_PLATFORM=offscreen"};
    }
    ~SorrelStartTest() override {
        for (pid_t pid : FindOwnProcessesOf(service))
            kill(pid, SIGKILL);
        shm_unlink(shmName.c_str());
    }
    // Ends the first instance the way another program may: close-now over its socket.
    void closeNow() {
        test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir / "run");
        TInstanceConnection connection;
        ASSERT_TRUE(connection.Connect("TSorrelMainForm", 5000));
        TInstanceMessage message;
        message.Msg = WM_CLOSE;
        message.WParam = 10;
        message.LParam = 10;
        EXPECT_TRUE(connection.Send(message, 5000).has_value());
    }

    test::TempFolder dir;
    std::string shmName = "/sorrel-test-start-" + std::to_string(getpid());
    std::string service;
    std::vector<std::string> env;
};

TEST_F(SorrelStartTest, SecondStartForwardsItsLinkAndEnds) {
    TClientRun first(env, {});
    ASSERT_TRUE(first.WaitLine("client: ready"));
    // The client brought the service up (installed, started detached).
    EXPECT_EQ(FindOwnProcessesOf(service).size(), 1u);

    const std::string link = "SORREL://File|名 字.bin|1024|0123456789ABCDEF0123456789ABCDEF01234567|";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/m"}, {"http://127.0.0.1/plain.zip"}, {link}}) {
        TClientRun second(env, args);
        EXPECT_EQ(second.Wait(), 0);
        EXPECT_EQ(
            std::count_if(second.lines.begin(), second.lines.end(),
                          [](const std::string& l) { return l.find("client: ready") != std::string::npos; }),
            0);
    }
    // Only the link came through, whole; "/m" and the plain address were not forwarded.
    ASSERT_TRUE(first.WaitLine("client: copy-data"));
    EXPECT_EQ(first.lines.back(), "client: copy-data " + link);
    EXPECT_EQ(FindOwnProcessesOf(service).size(), 1u);  // still the one service

    closeNow();
    EXPECT_EQ(first.Wait(), 0);
}

TEST_F(SorrelStartTest, AKilledFirstStartBlocksNothing) {
    {
        TClientRun first(env, {"-M"});
        ASSERT_TRUE(first.WaitLine("client: ready"));
        first.Kill();
    }
    EXPECT_TRUE(fs::exists(dir / "run/TSorrelMainForm.sock"));
    TClientRun next(env, {});
    ASSERT_TRUE(next.WaitLine("client: ready"));
    TClientRun second(env, {"sorrel://after-crash"});
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_TRUE(next.WaitLine("client: copy-data sorrel://after-crash"));
    closeNow();
    EXPECT_EQ(next.Wait(), 0);
}

TEST_F(SorrelStartTest, AutoStopEndsOnlyTheInstalledServiceWithTheClient) {
    std::ofstream(dir / "data/Syscfg.ini") << "[NormalSet]\nAutoStopSrv=1\n";
    const std::string other = dir / "bin/OtherCopy";
    fs::copy_file(FAKE_SERVICE, other);
    const pid_t bystander = SpawnDetached({other});
    ASSERT_GT(bystander, 0);

    TClientRun first(env, {"/m"});
    ASSERT_TRUE(first.WaitLine("client: ready"));
    ASSERT_EQ(FindOwnProcessesOf(service).size(), 1u);
    closeNow();
    EXPECT_EQ(first.Wait(30s), 0);
    EXPECT_TRUE(FindOwnProcessesOf(service).empty());
    EXPECT_EQ(FindOwnProcessesOf(other), std::vector<pid_t>{bystander});
    kill(bystander, SIGKILL);
}

TEST_F(SorrelStartTest, WithoutAServiceProgramTheStartEndsAndSaysWhy) {
    fs::remove(service);
    TClientRun run(env, {});
    // It says so (the message box waits for a person; the run is ended by the test) before it ever
    // claims the single instance.
    ASSERT_TRUE(run.WaitLine("client: the service cannot be started: " + service));
    EXPECT_FALSE(fs::exists(dir / "run/TSorrelMainForm.sock"));
}

}  // namespace
}  // namespace sorrel
