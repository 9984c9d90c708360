// Starting a program with the desktop session: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<name>.desktop) stands for a value under the Run key. The entry is
// written to a temporary file and renamed into place, so a reader never sees half of it. Nothing
// raises; a failure returns false and says why in *error (when given).
#pragma once

#include <string>

namespace sorrel {

// The Exec value of a desktop entry for a program path: quoted, with the format's escapes.
std::string DesktopExecValue(const std::string& program);
// The Exec value that starts the program with this process's data folder: a program started by the
// desktop does not inherit $SORREL_DATA_DIR, so a set one is handed on through env(1).
std::string DesktopExecCommand(const std::string& program);

// The entry's path for a name; the name must be a plain file name.
std::string AutostartEntryPath(const std::string& name);

// True when an entry of that name exists (whatever its content).
bool AutostartEntryExists(const std::string& name);

// Writes an entry that runs the program at the given absolute path, followed by the arguments when
// there are any (plain words: no quotes, "%", "$" or line breaks).
bool WriteAutostartEntry(const std::string& name, const std::string& program, std::string* error = nullptr,
                         const std::string& arguments = {});

// The Exec value an entry of that name holds; empty when there is none.
std::string ReadAutostartExec(const std::string& name);

// Removes the entry; a missing entry counts as removed.
bool RemoveAutostartEntry(const std::string& name, std::string* error = nullptr);

}  // namespace sorrel
