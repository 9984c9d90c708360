/*
 * Runs command-line tools and applies IPv4 settings to one interface, through nmcli or through ip
 * and a resolver file. TProcessRunner starts a program without a shell and returns its exit
 * status, and it can capture standard output. Both Apply methods first check the values, then save
 * what they will change, run their steps in order, and on the first failing step run Restore with
 * the saved state. They return the failed command text and Restore's outcome.
 */
#include "tools/netsettings/NetworkBackend.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace orrin {

namespace {

// Owns one file descriptor and closes it when destroyed; release() hands it over without closing,
// and -1 means empty.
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

// Joins the arguments with single spaces, for example {"ip","-4"} gives "ip -4"; used to name a
// failed step.
std::string commandText(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& a : arguments)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

// Drops trailing newlines, carriage returns and spaces only; leading text is left as it is.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Example: "a\nb\n" gives "a" and "b", and "a\n\nb" gives "a", "" and "b"; a final newline adds no
// empty line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::string word;
    for (char c : line) {
        // The backslash counts as a separator because `ip -o` joins an entry's continuation lines
        // with "\", as in the sample in Read.
        if (c == ' ' || c == '\t' || c == '\\') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) out.push_back(word);
    return out;
}

// nmcli's settings that Apply changes, in the order of `nmcli -g`.
const std::vector<std::string> kNmcliSettings = {
    "ipv4.method", "ipv4.addresses", "ipv4.gateway", "ipv4.route-metric", "ipv4.dns", "ipv4.ignore-auto-dns"};

}  // namespace

// Returns the program's exit status, or -1 for no arguments, a pipe or spawn failure, a wait
// error, or a death by signal.
int TProcessRunner::Run(const std::vector<std::string>& arguments, std::string* output) {
    if (arguments.empty()) return -1;
    int pipeFds[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe out of the child except for the stdout copy made by dup2, so the
    // parent's read end sees end of file once the child exits.
    if (output != nullptr && pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    TFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so a program that prompts cannot wait on the terminal.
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
    // The parent must close its write end before reading; otherwise read would never see end of
    // file.
    close(writeEnd.release());
    if (output != nullptr) {
        char buffer[4096];
        ssize_t n;
        // Reads until end of file and retries on EINTR; any other read error ends the loop with
        // the output gathered so far.
        while ((n = read(readEnd.get(), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) output->append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True only when nmcli exits 0 and prints exactly "running" after trailing whitespace is cut.
bool NetworkManagerRuns(ICommandRunner& runner) {
    std::string output;
    return runner.Run({"nmcli", "-t", "-f", "RUNNING", "general"}, &output) == 0 &&
           trimmed(output) == "running";
}

// Writes content to a temporary file next to fileName and renames it over the target, so readers
// see either the old file or the whole new one.
bool ReplaceFile(const std::string& fileName, const std::string& content) {
    std::string temporary = fileName + ".XXXXXX";
    // mkostemp replaces the trailing XXXXXX with a unique name and opens the file itself, so the
    // name can be used by no one else.
    TFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct stat old {};
    const bool hadFile = stat(fileName.c_str(), &old) == 0;
    // An existing file's permission bits are kept; a new file gets 0644.
    bool ok = fchmod(fd.get(), hadFile ? (old.st_mode & 07777) : 0644) == 0;
    size_t written = 0;
    while (ok && written < content.size()) {
        const ssize_t n = write(fd.get(), content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) written += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd.get()) == 0;
    // The descriptor is closed even after an earlier failure, and a failing close also fails the
    // whole call.
    ok = close(fd.release()) == 0 && ok;
    // Only after fsync and a clean close does the rename put the data in place; on any failure the
    // temporary file is removed.
    ok = ok && rename(temporary.c_str(), fileName.c_str()) == 0;
    if (!ok) unlink(temporary.c_str());
    return ok;
}

// The value check comes first, so no command runs for invalid input.
TApplyResult TNmcliBackend::Apply(const TNetworkValues& values) {
    const std::optional<int> prefix = MaskPrefix(values.Mask);
    if (!prefix || !FirstInvalidValue(values).empty()) return {false, "invalid values"};
    std::string connection;
    const std::vector<std::string> find = {"nmcli",  "-t",   "-g",      "GENERAL.CONNECTION",
                                           "device", "show", interface_};
    // The device's active connection name is needed because the settings are changed on the
    // connection, not on the device.
    if (runner_.Run(find, &connection) != 0 || trimmed(connection).empty()) return {false, commandText(find)};
    connection = trimmed(connection);
    std::string fields;
    for (const std::string& f : kNmcliSettings)
        fields += (fields.empty() ? "" : ",") + f;
    std::string current;
    const std::vector<std::string> read = {"nmcli", "-g", fields, "connection", "show", connection};
    if (runner_.Run(read, &current) != 0) return {false, commandText(read)};
    // -g prints the fields in kNmcliSettings order, one per line, and Restore relies on that
    // order.
    const std::vector<std::string> saved = lines(current);  // one line a setting
    // Fewer lines than settings means the saved state cannot be restored, so the apply stops
    // before changing anything.
    if (saved.size() < kNmcliSettings.size()) return {false, commandText(read)};
    const std::vector<std::vector<std::string>> steps = {
        {"nmcli", "connection", "modify", connection, "ipv4.method", "manual", "ipv4.addresses",
         values.Address + "/" + std::to_string(*prefix), "ipv4.gateway", values.Gateway, "ipv4.route-metric",
         "1", "ipv4.dns", values.PreferredDns + " " + values.AlternateDns, "ipv4.ignore-auto-dns", "yes"},
        {"nmcli", "connection", "up", connection, "ifname", interface_},
    };
    for (const auto& step : steps)
        if (runner_.Run(step) != 0) return {false, commandText(step), Restore(connection, saved), true};
    return {true, {}};
}

// Writes every saved value back in one modify and then reactivates the connection; true only when
// both commands exit 0.
bool TNmcliBackend::Restore(const std::string& connection, const std::vector<std::string>& saved) {
    std::vector<std::string> modify = {"nmcli", "connection", "modify", connection};
    for (size_t i = 0; i < kNmcliSettings.size(); ++i) {
        // -g escapes ':' and '\\' with a backslash.
        std::string value;
        for (size_t c = 0; c < saved[i].size(); ++c)
            value += saved[i][c] == '\\' && c + 1 < saved[i].size() ? saved[i][++c] : saved[i][c];
        modify.insert(modify.end(), {kNmcliSettings[i], value});
    }
    return runner_.Run(modify) == 0 &&
           runner_.Run({"nmcli", "connection", "up", connection, "ifname", interface_}) == 0;
}

// Turns the interface's current addresses and non-kernel routes into complete ip commands that
// recreate them; fails on the first ip command that does not exit 0.
bool TIproute2Backend::Read(TState& state, std::string& failedStep) {
    std::string addresses, routes;
    const std::vector<std::string> showAddresses = {"ip", "-4", "-o", "address", "show", "dev", interface_};
    const std::vector<std::string> showRoutes = {"ip", "-4", "route", "show", "dev", interface_};
    if (runner_.Run(showAddresses, &addresses) != 0) {
        failedStep = commandText(showAddresses);
        return false;
    }
    if (runner_.Run(showRoutes, &routes) != 0) {
        failedStep = commandText(showRoutes);
        return false;
    }
    // "2: eth0    inet 10.0.0.2/24 brd 10.0.0.255 scope global eth0\ valid_lft ..."
    for (const std::string& line : lines(addresses)) {
        const std::vector<std::string> w = words(line);
        const auto inet = std::find(w.begin(), w.end(), "inet");
        if (inet == w.end() || inet + 1 == w.end()) continue;
        std::vector<std::string> add = {"ip", "-4", "address", "add", *(inet + 1)};
        if (const auto brd = std::find(inet, w.end(), "brd"); brd != w.end() && brd + 1 != w.end())
            add.insert(add.end(), {"brd", *(brd + 1)});
        add.insert(add.end(), {"dev", interface_});
        state.Addresses.push_back(std::move(add));
    }
    // The kernel's own subnet routes come back with the addresses; the others are added again as shown,
    // less the flags `ip` prints but does not take.
    for (const std::string& line : lines(routes)) {
        std::vector<std::string> w = words(line);
        // Kernel routes are skipped because adding the address creates them again.
        if (w.empty() || line.find("proto kernel") != std::string::npos) continue;
        std::erase_if(w, [](const std::string& word) {
            return word == "linkdown" || word == "dead" || word == "offload" || word == "trap";
        });
        std::vector<std::string> add = {"ip", "-4", "route", "replace"};
        add.insert(add.end(), w.begin(), w.end());
        // dev is added at the end so each replayed route is bound to this interface.
        add.insert(add.end(), {"dev", interface_});
        state.Routes.push_back(std::move(add));
    }
    return true;
}

bool TIproute2Backend::Restore(const TState& state) {
    // Routes are flushed before addresses, and addresses are added back before routes, since a
    // gateway route needs its subnet on the interface.
    bool ok = runner_.Run({"ip", "-4", "route", "flush", "dev", interface_}) == 0;
    ok = runner_.Run({"ip", "-4", "address", "flush", "dev", interface_}) == 0 && ok;
    // Each command runs even after a failure, because the call sits before && ok; the result is
    // true only if all of them succeeded.
    for (const auto& add : state.Addresses)
        ok = runner_.Run(add) == 0 && ok;
    for (const auto& add : state.Routes)
        ok = runner_.Run(add) == 0 && ok;
    return ok;
}

TApplyResult TIproute2Backend::Apply(const TNetworkValues& values) {
    const std::optional<int> prefix = MaskPrefix(values.Mask);
    if (!prefix || !FirstInvalidValue(values).empty()) return {false, "invalid values"};
    TState before;
    std::string failed;
    // Reading comes before any change, so a failure here leaves the interface untouched.
    if (!Read(before, failed)) return {false, failed};
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "-4", "address", "flush", "dev", interface_},
        {"ip", "-4", "address", "add", values.Address + "/" + std::to_string(*prefix), "dev", interface_},
        {"ip", "-4", "route", "replace", "default", "via", values.Gateway, "dev", interface_, "metric", "1"},
    };
    for (const auto& step : steps)
        if (runner_.Run(step) != 0) return {false, commandText(step), Restore(before), true};
    // The resolver file is written last; if that fails the addresses and routes are restored,
    // while the old file is left in place by ReplaceFile.
    if (!ReplaceFile(resolverFile_,
                     "nameserver " + values.PreferredDns + "\nnameserver " + values.AlternateDns + "\n"))
        return {false, resolverFile_, Restore(before), true};
    return {true, {}};
}

}  // namespace orrin
