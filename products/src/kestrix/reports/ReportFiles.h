#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// What the report files share: a file replaced whole, then the report's command run over it; and
// the quoting of names that come from far ends and clients.
// Runs on: cmdAndReporting (the file writes and the commands, one at a time).
class ReportFiles
{
public:
    ReportFiles() = default;

    ReportFiles(const ReportFiles&) = delete;
    ReportFiles& operator=(const ReportFiles&) = delete;

    // Replaces the file whole, then runs the command; nothing is run after a failed write, which is
    // logged with failureFormat (a format of the file name).
    void writeReportAndRunCommand(const std::string& fileName, const std::string& text, const std::string& runCmd,
                                  const char* failureFormat);
    // "${fn}" becomes the file name; the command is ended when the reports are cancelled.
    void runReportCommand(const std::string& runCmd, const std::string& fileName);
    // At the server's start and stop: a report command still running is ended, not waited for.
    void allowCommands() { _reportCommandsCancelled = false; }
    void cancelCommands() { _reportCommandsCancelled = true; }

    // A name for a DOT quoted id, with '"' and '\' escaped; a CSV field quoted as RFC 4180 has it.
    static std::string dotQuoted(const std::string& text);
    static std::string csvQuoted(const std::string& text);
    // Up to the next thousandth.
    static double roundUp3(double x);
    // Whether a drawing is due: something it shows changed (the flag) and minRefreshSecs passed
    // since the last one. The flag is taken down as the file is built: changes made after it raise
    // it again.
    static bool isDue(std::atomic<bool>& flag, bool enabled, uint64_t& last, int minRefreshSecs);

private:
    std::atomic<bool> _reportCommandsCancelled{false};
};
