/*
 * Checks how yuarel_parse cuts a URL into components and which texts it refuses. A table pairs
 * each URL with the expected return code and parts; the loop parses a writable copy of the text,
 * and expectPart compares one component at a time, including whether it points into that copy.
 * Null arguments are tried separately at the end.
 */
#include "UrlParser.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

namespace
{
    // Expected components; null means the component must be absent (a null pointer).
    struct UrlCase
    {
        const char* url;
        // Expected return value: 0 for a parsed URL, -1 for a refused one. The component columns
        // of a refused row are not compared.
        int rc;
        const char* scheme;
        const char* username;
        const char* password;
        const char* host;
        // 0 when the URL gives no port.
        int port;
        const char* path;
        const char* query;
        const char* fragment;
    };

    // Checks one component for absence, or for its text and its place in buf. The ASSERT leaves
    // only this helper, so after a missing component the caller still checks the remaining ones.
    void expectPart(const char* what, const char* expected, const char* actual, const std::vector<char>& buf)
    {
        SCOPED_TRACE(what);
        if (expected == nullptr)
        {
            EXPECT_EQ(nullptr, actual);
            return;
        }
        ASSERT_NE(nullptr, actual);
        EXPECT_STREQ(expected, actual);
        // Cut up in place: every component points into the caller's text.
        EXPECT_TRUE(actual >= buf.data() && actual < buf.data() + buf.size());
    }
}

TEST(UrlParser, ComponentsAndRefusals)
{
    const UrlCase cases[] = {
        // url                                            rc  scheme   user    pw     host            port  path     query    fragment
        {"https://user:pw@gw.example:8443/a/b?x=1&y#frag", 0, "https", "user", "pw", "gw.example", 8443, "a/b", "x=1&y", "frag"},
        {"http://10.1.2.3/config.json",                    0, "http", nullptr, nullptr, "10.1.2.3", 0, "config.json", nullptr, nullptr},
        {"http://host",                                    0, "http", nullptr, nullptr, "host", 0, nullptr, nullptr, nullptr},
        {"http://host/",                                   0, "http", nullptr, nullptr, "host", 0, "", nullptr, nullptr},
        {"http://host:80",                                 0, "http", nullptr, nullptr, "host", 80, nullptr, nullptr, nullptr},
        {"http://host:8443?q#f",                           0, "http", nullptr, nullptr, "host", 8443, nullptr, "q", "f"},
        {"http://:@host/p",                                0, "http", "", "", "host", 0, "p", nullptr, nullptr},
        {"http://host/p?q#f?g#h",                          0, "http", nullptr, nullptr, "host", 0, "p", "q", "f?g#h"},
        {"/relative/path?q=1#top",                         0, nullptr, nullptr, nullptr, nullptr, 0, "relative/path", "q=1", "top"},
        // Without a path the port is its leading digits; with one, every character must be a digit.
        {"http://host:80x",                                0, "http", nullptr, nullptr, "host", 80, nullptr, nullptr, nullptr},
        {"https://host:8x43/a",                           -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"https://host:65535/a",                           0, "https", nullptr, nullptr, "host", 65535, "a", nullptr, nullptr},
        {"https://host:65536/a",                          -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"https://host:99999999999999999999",             -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"https://host:/a",                               -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        // A bracketed IPv6 literal is not supported: its first colon is taken for the port separator.
        {"https://[::1]:8443/a",                          -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"https://[::1]",                                  0, "https", nullptr, nullptr, "[", 0, nullptr, nullptr, nullptr},
        // User information needs a user part and a password part.
        {"https://user@host/a",                           -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"https://@host/a",                               -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"https://user:pw@/a",                            -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        // Scheme and authority.
        {"://host/a",                                     -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"https:/host/a",                                 -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"host:8443/a",                                   -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"https://",                                      -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"https:///a",                                    -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"no-scheme-at-all",                              -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"",                                              -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
    };

    for (const UrlCase& c : cases)
    {
        SCOPED_TRACE(c.url);
        std::vector<char> buf(c.url, c.url + strlen(c.url) + 1);
        yuarel url;
        // A pointer that the parser fails to set keeps this pattern, is therefore not null, and
        // fails the check for an absent component.
        memset(&url, 0x5a, sizeof(url));        // nothing of a previous parse may survive
        // Fatal on a mismatch, because the fields could still hold the fill pattern and reading
        // text through them would crash.
        ASSERT_EQ(c.rc, yuarel_parse(&url, buf.data()));
        if (c.rc != 0)
            continue;
        expectPart("scheme", c.scheme, url.scheme, buf);
        expectPart("username", c.username, url.username, buf);
        expectPart("password", c.password, url.password, buf);
        expectPart("host", c.host, url.host, buf);
        EXPECT_EQ(c.port, url.port);
        expectPart("path", c.path, url.path, buf);
        expectPart("query", c.query, url.query, buf);
        expectPart("fragment", c.fragment, url.fragment, buf);
    }

    // An array, not a pointer to a literal, because the parameter is writable text. Only the
    // return codes are checked below, so url may stay uninitialised.
    char text[] = "http://h";
    yuarel url;
    EXPECT_EQ(-1, yuarel_parse(nullptr, text));
    EXPECT_EQ(-1, yuarel_parse(&url, nullptr));
}
