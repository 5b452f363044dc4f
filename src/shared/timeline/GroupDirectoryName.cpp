/*
 * Turns group ids into directory names and back. An id without risky bytes passes through
 * unchanged; otherwise its risky bytes become %XX. Since '%' is itself encoded, a name made here
 * decodes to exactly one id.
 */
#include "GroupDirectoryName.h"

#include <cstdio>

namespace GroupDirectoryName
{
    namespace
    {
        bool isControl(unsigned char c)
        {
            return c < 0x20 || c == 0x7F;
        }

        bool needsEncoding(const std::string& id)
        {
            // A single dot inside is harmless: "a.b" stays as it is, while ".a" and "a..b" are
            // encoded.
            if (id.empty() || id[0] == '.' || id.find("..") != std::string::npos)
            {
                return true;
            }
            for (char ch : id)
            {
                unsigned char c = static_cast<unsigned char>(ch);
                if (c == '/' || c == '\\' || c == '%' || isControl(c))
                {
                    return true;
                }
            }
            return false;
        }

        // Answers -1 for a non-digit. Lower case is accepted although fromGroupId() writes upper
        // case.
        int hexValue(char c)
        {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            return -1;
        }
    }

    std::string fromGroupId(const std::string& groupId)
    {
        if (!needsEncoding(groupId))
        {
            return groupId;
        }
        // The empty id gets a name that no encoded id can have.
        if (groupId.empty())
        {
            return "%";
        }
        std::string out;
        for (char ch : groupId)
        {
            unsigned char c = static_cast<unsigned char>(ch);
            // Once an id needs encoding, each of its dots is encoded as well: "a.b/c" becomes
            // "a%2Eb%2Fc", and ".." becomes "%2E%2E".
            if (c == '/' || c == '\\' || c == '%' || c == '.' || isControl(c))
            {
                // Exactly '%', two digits and the terminator.
                char hex[4];
                snprintf(hex, sizeof(hex), "%%%02X", c);
                out += hex;
            }
            else
            {
                out += ch;
            }
        }
        return out;
    }

    std::string toGroupId(const std::string& directoryName)
    {
        // Tested first, because the loop below would return a lone "%" as itself rather than as
        // the empty id.
        if (directoryName == "%")
        {
            return std::string();
        }
        if (directoryName.find('%') == std::string::npos)
        {
            return directoryName;
        }
        std::string out;
        for (size_t i = 0; i < directoryName.size(); i++)
        {
            int hi = -1;
            int lo = -1;
            // Both digits must exist, so a trailing "%2" is not read past its end.
            if (directoryName[i] == '%' && i + 2 < directoryName.size())
            {
                hi = hexValue(directoryName[i + 1]);
                lo = hexValue(directoryName[i + 2]);
            }
            if (hi >= 0 && lo >= 0)
            {
                // In "%2F", hi is 2 and lo is 15, giving 47, which is '/'. The loop's own step
                // passes the '%', so i moves on by the two digits.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
            }
            else
            {
                // A '%' without two hex digits is kept literally, so "%ZZ" decodes to itself.
                out += directoryName[i];
            }
        }
        return out;
    }
}
