// Opening a page, a folder or a file with the desktop's program for it (our stand-in for
// ShellExecuteW): xdg-open started with the target as its one argument, never through a shell,
// and not waited for. The backend is picked at first use by ZELNOR_LAUNCHER=real|sim; the sim
// records what would have been opened. Safe to call from any thread.
#pragma once

#include <string>
#include <vector>

namespace zelnor::platform::launcher {

// 0 when the opener was started, or a negative errno (logged): -EINVAL for an empty target,
// -ENOENT when xdg-open is not installed.
int Open(const std::string& target);

// Starts a program with its arguments (argv[0] the program: a path, or a name looked up on
// $PATH), never through a shell, and does not wait for it. 0 or a negative errno (logged):
// -EINVAL for an empty argv, -ENOENT when the program is not found. The sim records the words
// joined by single spaces among the opened targets.
int Run(const std::vector<std::string>& argv);

// Splits a command line given in a setting into an argument vector for Run. Words are
// separated by blanks (spaces, tabs, line breaks); '...' keeps its text as it stands, "..." too
// except that \" and \\ give " and \; outside quotes a backslash takes the next character as
// it is. Nothing else is special ($, *, ~ and ; are plain characters). False, with *words left
// empty, for an unclosed quote or a backslash at the end.
bool SplitCommandWords(const std::string& text, std::vector<std::string>* words);

// Sim backend (tests, demos). The setters switch the process to the sim backend for good. It
// writes "launcher (sim): recorded TARGET, nothing opened" to stderr for each target.
void UseSimLauncher();
// Every target given to Open (and command given to Run) since the last clear, oldest first.
std::vector<std::string> SimOpened();
void ClearSimOpened();
// The result Open gives in the sim (0 unless set).
void SetSimResult(int result);

}  // namespace zelnor::platform::launcher
