/*
 * Decides when a drawing is due, quotes names for its text, then writes the file and runs the
 * configured command, in that order and only after a good write.
 */
#include "ReportFiles.h"

#include "ReportFile.h"
#include "UtilsClock.h"

#include <cmath>

namespace
{
    const char* const TAG = "Kestrix";
}

bool ReportFiles::isDue(std::atomic<bool>& flag, bool enabled, uint64_t& last, int minRefreshSecs)
{
    // The flag stays up on both early returns, so a change seen too soon is still drawn later.
    if (!flag || !enabled)
    {
        return false;
    }
    const uint64_t now = Utils::getTickMs();
    if (now - last < static_cast<uint64_t>(minRefreshSecs) * 1000)
    {
        return false;
    }
    last = now;
    flag = false;
    return true;
}

double ReportFiles::roundUp3(double x)
{
    // For example 0.0012 becomes 1.2, is raised to 2 and gives 0.002.
    return std::ceil(x * 1000.0) / 1000.0;
}

std::string ReportFiles::dotQuoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text)
    {
        // So a"b becomes "a\"b".
        if (c == '"' || c == '\\')
        {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

std::string ReportFiles::csvQuoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text)
    {
        // CSV doubles the quote instead: a"b becomes "a""b".
        if (c == '"')
        {
            out += '"';
        }
        out += c;
    }
    out += '"';
    return out;
}

void ReportFiles::runReportCommand(const std::string& runCmd, const std::string& fileName)
{
    ReportFile::runCommand(TAG, runCmd, fileName, &_reportCommandsCancelled);
}

void ReportFiles::writeReportAndRunCommand(const std::string& fileName, const std::string& text,
                                           const std::string& runCmd, const char* failureFormat)
{
    if (ReportFile::write(TAG, fileName, text, failureFormat))
    {
        runReportCommand(runCmd, fileName);
    }
}
