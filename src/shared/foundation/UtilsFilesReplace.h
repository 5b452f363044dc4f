#pragma once

#include "ILogger.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>

namespace Utils
{
    // Replaces the file at path by what writer puts into the FILE it is given: the text goes to a new
    // temporary file in the same directory (held under an exclusive advisory lock while written),
    // every write and the flush to disk are checked, and the file is renamed over path. A reader of
    // path therefore sees the previous file or the new one whole, never a part of one. A writer that
    // returns false, or any failed step, removes the temporary file and leaves path as it was; then
    // false, with the reason in *errMsg when given. The new file keeps the mode of the one it
    // replaces (a new name gets 0666 less the process's umask, as fopen would give it).
    bool replaceFileAtomically(const std::string& path, const std::function<bool(FILE*)>& writer,
                               std::string* errMsg = nullptr);

    // getOutputOfSystemCmd that also ends the command, with its whole process group, as soon as
    // *cancel is true (checked at least every 100 ms); an ended command gives an empty result.
    std::string getOutputOfSystemCmdUnlessCancelled(ILogger* logger, const char* loggerTag, const char* cmd,
                                                    int maxExecTimeMs, const std::atomic<bool>* cancel);
}
