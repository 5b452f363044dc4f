#pragma once

#include "NetTestSupport.h"

#include <sys/types.h>

#include <string>
#include <vector>

// A program started inside a named network namespace, in a process group of its own, its standard
// output and error in a log file; stopped with SIGTERM and a bounded wait (then SIGKILL to the
// group) when the object goes.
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

    bool running();
    std::string log() const;
    // True once the log holds the text; false after ms, or as soon as the program has ended without it.
    bool waitForLog(const std::string& text, int ms = 30000);
    // Ends the program; its exit status, or -1 when it was killed or ended by a signal.
    int stop();

private:
    std::string _logFile;
    pid_t _pid = -1;
    int _exitCode = -1;
};

// How many fatal lines of a daemon's log, logged under its "main" tag, hold the text.
size_t fatalMainLinesWith(const std::string& log, const std::string& text);
