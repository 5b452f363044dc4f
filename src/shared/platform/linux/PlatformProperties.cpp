/*
 * Answers the release property with VERSION_ID from /etc/os-release, or from /usr/lib/os-release
 * when the first gives nothing. The files are read again on each call.
 */
#include "PlatformProperties.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{
    // VERSION_ID of an os-release file, quotes removed; empty when absent.
    std::string readOsReleaseVersionId(const char* path)
    {
        std::string rc;
        FILE* fp = fopen(path, "re");
        if (fp == nullptr)
        {
            return rc;
        }
        char line[1024];
        static const char key[] = "VERSION_ID=";
        while (fgets(line, sizeof(line), fp) != nullptr)
        {
            // sizeof counts the terminator, so 11 characters are compared and skipped.
            if (strncmp(line, key, sizeof(key) - 1) != 0)
            {
                continue;
            }
            std::string v(line + sizeof(key) - 1);
            // Trimming comes before the quote check, which needs the closing quote to be the last
            // character: "22.04" plus a newline ends up as 22.04.
            while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ' || v.back() == '\t'))
            {
                v.pop_back();
            }
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            {
                v = v.substr(1, v.size() - 2);
            }
            rc = v;
            break;
        }
        fclose(fp);
        return rc;
    }
}

extern "C" int PlatformGetSystemProperty(const char* name, char* value, size_t valueSize)
{
    if (value == nullptr || valueSize == 0)
    {
        return 0;
    }
    // Set before the name is checked, so an absent property leaves a terminated empty string.
    value[0] = 0;
    if (name == nullptr || strcmp(name, "ro.build.version.release") != 0)
    {
        return 0;
    }
    std::string v = readOsReleaseVersionId("/etc/os-release");
    if (v.empty())
    {
        v = readOsReleaseVersionId("/usr/lib/os-release");
    }
    size_t n = v.size();
    if (n >= valueSize)
    {
        // A longer value is cut to leave room for the terminator, and the length returned is that
        // of the cut text.
        n = valueSize - 1;
    }
    memcpy(value, v.data(), n);
    value[n] = 0;
    return static_cast<int>(n);
}
