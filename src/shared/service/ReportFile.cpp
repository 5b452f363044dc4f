/*
 * Replaces a report file and then launches a configured command on it, as two independent calls,
 * so the caller decides whether a failed write() still leads to runCommand().
 */
#include "ReportFile.h"

#include "Log.h"
#include "UtilsFiles.h"
#include "UtilsFilesReplace.h"
#include "UtilsText.h"

#include <cstdio>

namespace ReportFile
{
    bool write(const char* tag, const std::string& fileName, const std::string& text, const char* failureFormat)
    {
        std::string why;
        // A short count from fwrite fails the replacement and fills why. Empty text writes 0 of 0
        // bytes, which counts as success.
        const bool written = Utils::replaceFileAtomically(
            fileName, [&text](FILE* fp) { return fwrite(text.data(), 1, text.size(), fp) == text.size(); }, &why);
        if (!written)
        {
            LOG_E(tag, failureFormat, fileName.c_str());
            LOG_E(tag, "%s", why.c_str());
        }
        return written;
    }

    void runCommand(const char* tag, const std::string& runCmd, const std::string& fileName,
                    const std::atomic<bool>* cancel)
    {
        // An empty command means none is configured, so nothing is logged either.
        if (runCmd.empty() || (cancel != nullptr && cancel->load()))
        {
            return;
        }
        const std::string cmd = Utils::replaceString(runCmd, "${fn}", fileName);
        LOG_D(tag, "launching '%s'", cmd.c_str());
        (void)Utils::getOutputOfSystemCmdUnlessCancelled(g_logger, tag, cmd.c_str(), COMMAND_LIMIT_MS, cancel);
    }
}
