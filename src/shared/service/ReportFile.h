#pragma once

// What the two services' report files share: the file replaced whole, and the command run after it.

#include <atomic>
#include <string>

namespace ReportFile
{
    // The longest a report's command may run.
    constexpr int COMMAND_LIMIT_MS = 15000;

    // Replaces fileName by text whole: a reader sees the previous report or this one, never a part.
    // On failure logs failureFormat (a printf format taking the file name) and the reason under tag,
    // and answers false; the file is left as it was.
    bool write(const char* tag, const std::string& fileName, const std::string& text, const char* failureFormat);

    // Runs runCmd, its "${fn}" replaced by fileName, through the shell with COMMAND_LIMIT_MS and its
    // output dropped. The text is logged as configured ("launching '%s'"): environment placeholders
    // reach only the shell, as variable references, so their values (secrets among them) stay out of
    // the log. Ended at once, with what it started, when *cancel becomes true; nothing is run when it
    // already is.
    void runCommand(const char* tag, const std::string& runCmd, const std::string& fileName,
                    const std::atomic<bool>* cancel);
}
