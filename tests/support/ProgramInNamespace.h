#pragma once

#include "NetTestSupport.h"

#include <sys/types.h>

#include <string>
#include <vector>

// A program started inside a named network namespace, in a process group of its own, its standard
// output and error in a log file. Stopping it ends the whole group (a shell's pipeline, a daemon's
// helpers): SIGTERM and a bounded wait, then SIGKILL. When the program ends on its own, what it
// started in its group is ended the same way as soon as running() or stop() sees it gone.
class ProgramInNamespace
{
public:
    // argv[0] is the program's path. Each environment entry "NAME=value" sets a variable for the
    // program, "NAME" alone removes one; the rest is the test's own environment.
    ProgramInNamespace(const NetNamespace& ns, const std::vector<std::string>& argv, std::string logFile,
                       const std::vector<std::string>& environment = {});
    ~ProgramInNamespace();
    ProgramInNamespace(const ProgramInNamespace&) = delete;
    ProgramInNamespace& operator=(const ProgramInNamespace&) = delete;

    // False once the program has ended; what it left running in its group has ended too by then.
    bool running();
    std::string log() const;
    // True once the log holds the text; false after ms, or as soon as the program has ended without it.
    bool waitForLog(const std::string& text, int ms = 30000);
    // Ends the program and its group; its exit status, or -1 when it was killed or ended by a signal.
    int stop();

private:
    bool leaderExited();
    void endGroup();

    std::string _logFile;
    pid_t _pid = -1;                    // the program and its group's id; unreaped until the group has ended
    int _exitCode = -1;
};

// How many fatal lines of a daemon's log, logged under its "main" tag, hold the text.
size_t fatalMainLinesWith(const std::string& log, const std::string& text);
