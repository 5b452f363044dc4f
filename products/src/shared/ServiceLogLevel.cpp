/*
 * One table serves both directions: a name's index in NAMES is its level, so parsing, listing and
 * naming agree as long as LEVELS equals the table's length. parse() is strict about the whole
 * text, while readAsNumber() takes a leading number and reports through exact whether the text was
 * just that digit.
 */
#include "ServiceLogLevel.h"

#include <strings.h>

#include <cstdlib>

namespace ServiceLogLevel
{
    namespace
    {
        const char* const NAMES[] = {"fatal", "error", "warning", "info", "debug"};
        constexpr int LEVELS = 5;
    }

    bool parse(const char* text, int& level)
    {
        if (text == nullptr || text[0] == 0)
        {
            return false;
        }
        for (int i = 0; i < LEVELS; i++)
        {
            if (strcasecmp(text, NAMES[i]) == 0)
            {
                level = i;
                return true;
            }
        }
        // A number, whole: "3x", " 3" and "+3" name no level.
        if (text[0] < '0' || text[0] > '9')
        {
            return false;
        }
        char* end = nullptr;
        long v = strtol(text, &end, 10);
        // A stop before the end refuses "3x", and the range refuses "12"; a number too large for a
        // long comes back as LONG_MAX and is refused too. "03" passes as 3.
        if (*end != 0 || v < 0 || v >= LEVELS)
        {
            return false;
        }
        level = static_cast<int>(v);
        return true;
    }

    std::string choices()
    {
        std::string rc;
        for (int i = 0; i < LEVELS; i++)
        {
            rc += std::string(i == 0 ? "" : ", ") + NAMES[i] + " (" + std::to_string(i) + ")";
        }
        return rc;
    }

    std::string numbered()
    {
        std::string rc;
        for (int i = 0; i < LEVELS; i++)
        {
            rc += std::string(i == 0 ? "" : ", ") + std::to_string(i) + " " + NAMES[i];
        }
        return rc;
    }

    int readAsNumber(const char* text, bool* exact)
    {
        if (exact != nullptr)
        {
            *exact = text != nullptr && text[0] >= '0' && text[0] < '0' + LEVELS && text[1] == 0;
        }
        if (text == nullptr)
        {
            return 0;
        }
        // strtol where atoi is undefined: beyond the range of an int.
        long v = strtol(text, nullptr, 10);
        // Text without a leading number reads as 0, so "abc" gives 0 with exact false, "2x" gives
        // 2 with exact false, and "7" gives -1.
        return (v < 0 || v >= LEVELS) ? -1 : static_cast<int>(v);
    }

    const char* nameOf(int level)
    {
        return (level >= 0 && level < LEVELS) ? NAMES[level] : "";
    }
}
