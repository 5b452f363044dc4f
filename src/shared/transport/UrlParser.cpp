/*
 * Splits a URL by writing zero bytes over its separators and keeping pointers to the pieces, so
 * the results live only as long as the caller's text. The cuts run fragment, query, scheme, path,
 * user information, port, and each shortens what the next search sees. A "@" in the path or query
 * is therefore not taken for user information.
 */
#include "UrlParser.h"

#include <cstring>

namespace
{
    constexpr long kMaxPort = 65535;

    // With a path after it, the port text must be all digits: "8x43" is a typo, not port 8. Without
    // one it is read up to its first non-digit. Values beyond the port range fail either way.
    bool parsePort(const char* text, bool wholeText, int* port)
    {
        long value = 0;
        const char* p = text;
        for (; *p >= '0' && *p <= '9'; ++p)
        {
            // Checked after each digit, so value never exceeds 655359 (65535 * 10 + 9) and cannot
            // overflow, however long the text is.
            value = value * 10 + (*p - '0');
            if (value > kMaxPort)
                return false;
        }
        if (wholeText && *p != 0)
            return false;
        *port = static_cast<int>(value);
        return true;
    }
}

int yuarel_parse(yuarel* url, char* u)
{
    if (url == nullptr || u == nullptr)
        return -1;
    memset(url, 0, sizeof(*url));

    // The fragment goes first because it may hold a "?": in "/a#b?c" the fragment is "b?c" and
    // there is no query.
    char* cut = strchr(u, '#');
    if (cut != nullptr)
    {
        *cut = 0;
        url->fragment = cut + 1;
    }
    cut = strchr(u, '?');
    if (cut != nullptr)
    {
        *cut = 0;
        url->query = cut + 1;
    }

    if (*u == '/')
    {
        url->path = u + 1;
        return 0;
    }

    char* colon = strchr(u, ':');
    // Tested left to right, so a text that ends right after the colon is not read past its end.
    if (colon == nullptr || colon == u || colon[1] != '/' || colon[2] != '/')
        return -1;
    *colon = 0;
    url->scheme = u;

    char* authority = colon + 3;
    if (*authority == 0)
        return -1;
    char* slash = strchr(authority, '/');
    if (slash != nullptr)
    {
        *slash = 0;
        url->path = slash + 1;
    }

    char* at = strchr(authority, '@');
    if (at != nullptr)
    {
        *at = 0;
        char* separator = strchr(authority, ':');
        if (at == authority || separator == nullptr)
            return -1;
        *separator = 0;
        url->username = authority;
        url->password = separator + 1;
        authority = at + 1;
    }

    if (*authority == 0)
        return -1;
    char* portSeparator = strchr(authority, ':');
    if (portSeparator != nullptr)
    {
        *portSeparator = 0;
        const char* portText = portSeparator + 1;
        if (*portText == 0 || !parsePort(portText, url->path != nullptr, &url->port))
            return -1;
    }
    url->host = authority;
    return (*url->host != 0) ? 0 : -1;
}
