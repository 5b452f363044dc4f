#pragma once

#include "ILogger.h"

#include <string>
#include <vector>

namespace Utils
{
    // Replaces each placeHolder (plain text, e.g. "${fn}") in a shell command by a reference to the
    // shell variable varName, quoted to fit where it stands (bare, inside "..." or inside '...'),
    // as the environment placeholders are. Run the command with that variable in its environment
    // (getOutputOfSystemCmdWithEnv): the value never becomes command text and stays one word of
    // data whatever it holds. A varName that is not a shell name leaves the text as it is.
    std::string replaceTextPlaceHolderWithShellVariable(const char* str, const char* placeHolder, const char* varName);

    // getOutputOfSystemCmd with extra "NAME=value" entries in the command's environment (they
    // replace variables of the same names).
    std::string getOutputOfSystemCmdWithEnv(ILogger* logger, const char* loggerTag, const char* cmd,
                                            int maxExecTimeMs, const std::vector<std::string>& extraEnv,
                                            bool* outputCut = nullptr);
}
