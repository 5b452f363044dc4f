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

    // The levels by their numbers, as a usage line lists them: "0 fatal, 1 error, 2 warning, 3 info,
    // 4 debug".
    std::string numbered();

    // For a service whose level is a number read as atoi reads it: the level text reads as (0 to 4),
    // or -1 when it reads as a number outside them. *exact is set when text is that level's number
    // as it stands, with nothing before or after it.
    int readAsNumber(const char* text, bool* exact);

    // The name of a level 0 to 4 ("fatal"...), or "" for any other.
    const char* nameOf(int level);
}
