// Where a chosen address goes: a download manager or the desktop's browser, each reached by running a
// program with an argument list (never through a shell). A target without a command is not
// available, and the window says so as it would for a manager that is not installed.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tollet {

class IDownloadTarget {
public:
    virtual ~IDownloadTarget() = default;
    virtual bool Available() const = 0;
    // Hands the address over; false when the program could not be started.
    virtual bool Send(const std::string& address) = 0;
};

// A command line split into arguments: blanks separate them, double quotes group blanks into one, and
// "%u" inside an argument stands for the address. An argument list without "%u" gets the address as
// its last argument.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);
std::vector<std::string> CommandFor(const std::vector<std::string>& arguments, const std::string& address);

// Starts the program detached, so it outlives the tool as the download managers do.
class TCommandTarget : public IDownloadTarget {
public:
    explicit TCommandTarget(const std::string& commandLine) : arguments_(SplitCommandLine(commandLine)) {}
    bool Available() const override { return !arguments_.empty(); }
    bool Send(const std::string& address) override;

private:
    std::vector<std::string> arguments_;
};

// Opens an address in the desktop's default handler (xdg-open), detached.
bool OpenWithDesktop(const std::string& address);

}  // namespace tollet
