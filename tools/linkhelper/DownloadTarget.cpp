/*
 * Turns a configured command line into an argument list and starts it detached, with the address
 * in place of %u. SplitCommandLine runs once, when a TCommandTarget is built. Each Send
 * substitutes the address into a copy of that list and runs its first element as the program, with
 * no shell in between.
 */
#include "tools/linkhelper/DownloadTarget.h"

#include <QProcess>
#include <QStringList>

namespace tollet {

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> arguments;
    std::string current;
    bool inQuotes = false, have = false;
    for (char c : commandLine) {
        if (c == '"') {
            inQuotes = !inQuotes;
            // A quote marks the argument as present, so "" gives an empty argument. The quote
            // itself never enters the text and may open mid-word: a"b c"d gives the single
            // argument ab cd.
            have = true;
        } else if (!inQuotes && (c == ' ' || c == '\t')) {
            if (have) arguments.push_back(current);
            current.clear();
            have = false;
        } else {
            current += c;
            have = true;
        }
    }
    if (have) arguments.push_back(current);
    return arguments;
}

std::vector<std::string> CommandFor(const std::vector<std::string>& arguments, const std::string& address) {
    std::vector<std::string> command;
    bool placed = false;
    for (std::string argument : arguments) {
        for (size_t at = argument.find("%u"); at != std::string::npos;
             at = argument.find("%u", at + address.size())) {
            argument.replace(at, 2, address);
            placed = true;
        }
        command.push_back(argument);
    }
    // An empty argument list stays empty, so startDetached fails rather than running the address
    // as a program.
    if (!placed && !command.empty()) command.push_back(address);
    return command;
}

namespace {

bool startDetached(const std::vector<std::string>& command) {
    if (command.empty()) return false;
    QStringList arguments;
    for (size_t i = 1; i < command.size(); ++i)
        arguments << QString::fromStdString(command[i]);
    return QProcess::startDetached(QString::fromStdString(command[0]), arguments);
}

}  // namespace

bool TCommandTarget::Send(const std::string& address) {
    return startDetached(CommandFor(arguments_, address));
}

bool OpenWithDesktop(const std::string& address) {
    return startDetached({"xdg-open", address});
}

}  // namespace tollet
