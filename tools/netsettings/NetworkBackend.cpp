#include "tools/netsettings/NetworkBackend.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace orrin {

namespace {

class TFd {
public:
    explicit TFd(int fd = -1) : fd_(fd) {}
    ~TFd() {
        if (fd_ >= 0) close(fd_);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

std::string commandText(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& a : arguments)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace

int TProcessRunner::Run(const std::vector<std::string>& arguments, std::string* output) {
    if (arguments.empty()) return -1;
    int pipeFds[2] = {-1, -1};
    if (output != nullptr && pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    TFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output != nullptr) posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    close(writeEnd.release());
    if (output != nullptr) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(readEnd.get(), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) output->append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool NetworkManagerRuns(ICommandRunner& runner) {
    std::string output;
    return runner.Run({"nmcli", "-t", "-f", "RUNNING", "general"}, &output) == 0 &&
           trimmed(output) == "running";
}

bool ReplaceFile(const std::string& fileName, const std::string& content) {
    std::string temporary = fileName + ".XXXXXX";
    TFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct stat old {};
    const bool hadFile = stat(fileName.c_str(), &old) == 0;
    bool ok = fchmod(fd.get(), hadFile ? (old.st_mode & 07777) : 0644) == 0;
    size_t written = 0;
    while (ok && written < content.size()) {
        const ssize_t n = write(fd.get(), content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) written += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd.get()) == 0;
    ok = close(fd.release()) == 0 && ok;
    ok = ok && rename(temporary.c_str(), fileName.c_str()) == 0;
    if (!ok) unlink(temporary.c_str());
    return ok;
}

TApplyResult TNmcliBackend::Apply(const TNetworkValues& values) {
    const std::optional<int> prefix = MaskPrefix(values.Mask);
    if (!prefix || !FirstInvalidValue(values).empty()) return {false, "invalid values"};
    std::string connection;
    const std::vector<std::string> find = {"nmcli",  "-t",   "-g",      "GENERAL.CONNECTION",
                                           "device", "show", interface_};
    if (runner_.Run(find, &connection) != 0 || trimmed(connection).empty()) return {false, commandText(find)};
    connection = trimmed(connection);
    const std::vector<std::vector<std::string>> steps = {
        {"nmcli", "connection", "modify", connection, "ipv4.method", "manual", "ipv4.addresses",
         values.Address + "/" + std::to_string(*prefix), "ipv4.gateway", values.Gateway, "ipv4.route-metric",
         "1", "ipv4.dns", values.PreferredDns + " " + values.AlternateDns, "ipv4.ignore-auto-dns", "yes"},
        {"nmcli", "connection", "up", connection, "ifname", interface_},
    };
    for (const auto& step : steps)
        if (runner_.Run(step) != 0) return {false, commandText(step)};
    return {true, {}};
}

TApplyResult TIproute2Backend::Apply(const TNetworkValues& values) {
    const std::optional<int> prefix = MaskPrefix(values.Mask);
    if (!prefix || !FirstInvalidValue(values).empty()) return {false, "invalid values"};
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "-4", "address", "flush", "dev", interface_},
        {"ip", "-4", "address", "add", values.Address + "/" + std::to_string(*prefix), "dev", interface_},
        {"ip", "-4", "route", "replace", "default", "via", values.Gateway, "dev", interface_, "metric", "1"},
    };
    for (const auto& step : steps)
        if (runner_.Run(step) != 0) return {false, commandText(step)};
    if (!ReplaceFile(resolverFile_,
                     "nameserver " + values.PreferredDns + "\nnameserver " + values.AlternateDns + "\n"))
        return {false, resolverFile_};
    return {true, {}};
}

}  // namespace orrin
