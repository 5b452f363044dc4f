#pragma once

#include <string>

// The log level a service's command line names: a number from 0 to 4 or the level's name, in any
// letter case. Shared by the services so that both take and refuse the same words.
namespace ServiceLogLevel
{
    // True with level set (0 fatal to 4 debug) when text names a level; false for anything else.
    bool parse(const char* text, int& level);

    // The levels as a refusal lists them: "fatal (0), error (1), warning (2), info (3), debug (4)".
    std::string choices();
}
