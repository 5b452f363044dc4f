/*
 * Exercises the HTTP and WebSocket helpers in Utils with literal messages, canned fixtures and
 * small tables. The handshake tests parse a text into a request or response object, then ask it
 * whether it is a valid upgrade, comparing both the verdict and the exact error text. The URL,
 * protocol word, base64 and payload tests call free functions directly. Tables run in loops under
 * a scoped trace, so a failure names its row. The tests share no objects, but one changes
 * OpenSSL's process-wide default properties and has to put them back before it ends.
 */
#include "UtilsHttp.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace
{
// The two constants form a pair: the accept value is the base64 of the SHA-1 over this key
// followed by the fixed GUID of RFC 6455. Changing one requires recomputing the other.
const char* const RFC6455_KEY = "dGhlIHNhbXBsZSBub25jZQ==";
const char* const RFC6455_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Binary mode keeps CRLF line ends as stored. A file that can't be opened yields an empty string
// rather than an error, which is why the tables assert that their text is not empty.
std::string fixture(const char* name)
{
    std::ifstream f(std::string(SV_TEST_SOURCE_DIR) + "/data/net/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
}

TEST(HttpParse, ResponseStatusLineHeadersAndBody)
{
    auto r = Utils::HttpResponse::parseHttpResponse(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: x\r\n\r\n");
    EXPECT_EQ("HTTP/1.1", r.httpVersion());
    EXPECT_EQ(101, r.statusCode());
    // The start line keeps its CR on the last field, here the reason phrase and in requests the
    // version, while header values lose theirs.
    EXPECT_EQ("Switching Protocols\r", r.reasonPhrase());
    EXPECT_EQ((std::map<std::string, std::string>{
                  {"connection", "Upgrade"}, {"sec-websocket-accept", "x"}, {"upgrade", "WebSocket"}}),
              r.headers());
    EXPECT_EQ("", r.body());

    std::string err;
    // Upgrade and Connection are acceptable here, so the check reaches the accept header, and the
    // message shows the value computed from the key beside the one received.
    EXPECT_FALSE(r.isWebSocketUpgradeResponse(RFC6455_KEY, err));
    EXPECT_EQ(std::string("invalid WebSocket-Accept header\nExpected: ") + RFC6455_ACCEPT + "\nGot: x", err);
}

TEST(HttpParse, HeaderLinesBodyAndOddInput)
{
    // Bare LF ends lines too. The line without a colon is dropped, names and values are trimmed of
    // blanks and tabs, and "a" replaces the earlier "A" because both are stored in lower case, so
    // the last value, 2, wins. An empty value still creates an entry.
    auto r = Utils::HttpResponse::parseHttpResponse(
        "HTTP/1.0 404 Not Found\nA: 1\nno colon here\n  a :\t2  \nX-Empty:\n\nbody line\r\nmore");
    EXPECT_EQ(404, r.statusCode());
    EXPECT_EQ("Not Found", r.reasonPhrase());
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "2"}, {"x-empty", ""}}), r.headers());
    EXPECT_EQ("body line\r\nmore", r.body());
    EXPECT_EQ("", r.headerValue("A"));          // stored names are lower-case

    // Headers that run to the end of the text leave no body; nothing at all leaves all empty.
    EXPECT_EQ("", Utils::HttpResponse::parseHttpResponse("HTTP/1.1 200 OK\r\nA: b").body());
    auto empty = Utils::HttpResponse::parseHttpResponse("");
    EXPECT_EQ("", empty.httpVersion());
    EXPECT_EQ(0, empty.statusCode());
    // The second word is not a number, so the status falls back to 0 without an exception.
    EXPECT_EQ(0, Utils::HttpResponse::parseHttpResponse("garbage without status\r\n").statusCode());

    // The extra blank line before "abcd" is not part of the expected body.
    auto q = Utils::HttpRequest::parseHttpRequest(
        "POST /x?y=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n\r\nabcd");
    EXPECT_EQ("POST", q.httpMethod());
    EXPECT_EQ("/x?y=1", q.url());
    EXPECT_EQ("HTTP/1.1\r", q.httpVersion());
    EXPECT_TRUE(q.hasHeader("content-length"));
    EXPECT_FALSE(q.hasHeader("Host"));
    EXPECT_EQ("h", q.headerValue("host"));
    EXPECT_EQ("abcd", q.body());
}

TEST(WebSocket, AcceptValueOfTheRfcSampleKey)
{
    EXPECT_EQ(RFC6455_ACCEPT, Utils::webSocketAcceptValue(RFC6455_KEY));
}

TEST(WebSocket, RequestCheck)
{
    struct Case
    {
        const char* name;
        std::string text;
        const char* err;                // null: accepted
    };
    // Ends with one CRLF, so the further CRLF in each row forms the blank line that closes the
    // headers.
    const std::string key = std::string("Sec-WebSocket-Key: ") + RFC6455_KEY + "\r\n";
    // Each refused row breaks a single condition, so its message can be tied to that condition.
    // "noupgrade" guards against a plain substring search: Connection has to be compared token by
    // token, ignoring case.
    const Case cases[] = {
        {"curl", fixture("curl_upgrade_request.http"), nullptr},
        {"python http.client", fixture("python_upgrade_request.http"), nullptr},
        {"mixed case, no spaces", "GET / HTTP/1.1\r\nupgrade: WEBSOCKET\r\nconnection: UPGRADE,keep-alive\r\n" + key + "\r\n", nullptr},
        {"no upgrade", "GET / HTTP/1.1\r\nConnection: Upgrade\r\n" + key + "\r\n", "Missing or invalid Upgrade header"},
        {"other upgrade", "GET / HTTP/1.1\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n" + key + "\r\n", "Missing or invalid Upgrade header"},
        {"no connection", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n" + key + "\r\n", "Missing Connection header"},
        {"connection without upgrade", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n" + key + "\r\n",
         "Connection header does not contain Upgrade"},
        {"upgrade only inside a token", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: noupgrade\r\n" + key + "\r\n",
         "Connection header does not contain Upgrade"},
        {"no key", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", "Missing sec-websocket-key header"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.text.empty());
        // The marker shows that an accepted request leaves the error string alone.
        std::string err = "untouched";
        bool ok = Utils::HttpRequest::parseHttpRequest(c.text).isWebSocketUpgradeRequest(err);
        EXPECT_EQ(c.err == nullptr, ok);
        EXPECT_EQ(c.err == nullptr ? "untouched" : c.err, err);
    }
}

TEST(WebSocket, ResponseCheck)
{
    struct Case
    {
        const char* name;
        std::string text;
        const char* err;                // null: accepted
    };
    const std::string accept = std::string("Sec-WebSocket-Accept: ") + RFC6455_ACCEPT + "\r\n";
    // The last row differs from the right accept value only in letter case. Base64 is
    // case-sensitive, so this comparison must be exact although those of Upgrade and Connection
    // are not.
    const Case cases[] = {
        {"python http.server", fixture("python_upgrade_response.http"), nullptr},
        {"token list and case", "HTTP/1.1 101 x\r\nupgrade: WebSocket\r\nconnection: keep-alive, Upgrade\r\n" + accept + "\r\n", nullptr},
        {"no upgrade", "HTTP/1.1 101 x\r\nConnection: Upgrade\r\n" + accept + "\r\n", "missing or invalid Upgrade header"},
        {"no connection", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\n" + accept + "\r\n", "missing or invalid Connection header"},
        {"connection close", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: close\r\n" + accept + "\r\n",
         "missing or invalid Connection header"},
        {"accept differs in case", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: S3PPLMBITXAQ9KYGZZHZRBK+XOO=\r\n\r\n",
         "invalid WebSocket-Accept header\nExpected: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\nGot: S3PPLMBITXAQ9KYGZZHZRBK+XOO="},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.text.empty());
        std::string err = "untouched";
        bool ok = Utils::HttpResponse::parseHttpResponse(c.text).isWebSocketUpgradeResponse(RFC6455_KEY, err);
        EXPECT_EQ(c.err == nullptr, ok);
        EXPECT_EQ(c.err == nullptr ? "untouched" : c.err, err);
    }

    // The accept value belongs to the key the client sent, not to any key.
    std::string err;
    // The same fixture is accepted above with the sample key, so the key alone causes this
    // refusal.
    EXPECT_FALSE(Utils::HttpResponse::parseHttpResponse(fixture("python_upgrade_response.http"))
                     .isWebSocketUpgradeResponse("AQIDBAUGBwgJCgsMDQ4PEA==", err));
}

TEST(Url, Split)
{
    struct Case
    {
        const char* url;
        const char* proto;
        const char* host;
        int port;
        const char* path;
    };
    // Without "://" the protocol stays empty, and port 0 means none was given. Port digits stop at
    // the first other character, so "99x" gives 99. A colon after the first slash belongs to the
    // path, as in "c=d:e". Brackets are stripped from IPv6 hosts, but a zone such as "%eth0"
    // stays.
    const Case cases[] = {
        {"wss://10.1.2.3:8443/ws/x", "wss", "10.1.2.3", 8443, "/ws/x"},
        {"host", "", "host", 0, ""},
        {"tcp://h:", "tcp", "h", 0, ""},
        {"tcp://h:99x/p", "tcp", "h", 99, "/p"},
        {"https://example.com/a/b?c=d:e", "https", "example.com", 0, "/a/b?c=d:e"},
        {"wss://[::1]:8443/x", "wss", "::1", 8443, "/x"},
        {"[fe80::1%eth0]", "", "fe80::1%eth0", 0, ""},
        {"wss://[2001:db8::1]/", "wss", "2001:db8::1", 0, "/"},
        {"", "", "", 0, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        // Seeded with values no row expects, so an output that parseUrl leaves unwritten is
        // noticed.
        std::string proto = "x", host = "x", path = "x";
        int port = -1;
        EXPECT_TRUE(Utils::parseUrl(c.url, proto, host, port, path));
        EXPECT_EQ(c.proto, proto);
        EXPECT_EQ(c.host, host);
        EXPECT_EQ(c.port, port);
        EXPECT_EQ(c.path, path);
    }
}

TEST(Url, MalformedUrlsAreRefusedWithAReason)
{
    struct Case
    {
        const char* url;
        const char* reason;
    };
    // 65536 is the first port beyond the range, while the twenty-digit one would overflow even a
    // 64-bit integer and must still be refused rather than wrap. Without brackets, "::1:443"
    // leaves unclear where the address ends and the port begins.
    const Case cases[] = {
        {"wss://[::1", "unterminated IPv6 literal"},
        {"[::1:8443/x", "unterminated IPv6 literal"},
        {"wss://[]:80/", "empty or malformed IPv6 literal"},
        {"wss://[::1]x:80", "text after the IPv6 literal"},
        {"wss://user:pw@host:443/x", "user information is not accepted"},
        {"user:pw@host", "user information is not accepted"},
        {"tcp://h:65536", "port out of range"},
        {"tcp://h:99999999999999999999/p", "port out of range"},
        {"wss://[::1]:70000", "port out of range"},
        {"tcp://::1:443", "IPv6 literal without brackets"},
        {"tcp://h]:1", "stray bracket"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        std::string proto = "x", host = "x", path = "x", err;
        int port = -1;
        EXPECT_FALSE(Utils::parseUrl(c.url, proto, host, port, path, &err));
        EXPECT_EQ(std::string(c.reason) + " in URL '" + c.url + "'", err);
        // Failure clears the outputs instead of leaving partial results. Port 0 also occurs on
        // success, so callers must look at the return value.
        EXPECT_EQ("", proto);
        EXPECT_EQ("", host);
        EXPECT_EQ(0, port);
        EXPECT_EQ("", path);
    }

    std::string proto, host, path;
    int port = 0;
    EXPECT_TRUE(Utils::parseUrl("tcp://h:65535", proto, host, port, path));
    EXPECT_EQ(65535, port);
}

// Without SHA-1 (a FIPS-only property query and no FIPS provider) no accept value can be made, and no
// response is taken for an upgrade, not even one with an empty accept header.
TEST(WebSocket, NoAcceptValueWithoutSha1)
{
    const char* key = "dGhlIHNhbXBsZSBub25jZQ==";
    // Shows that the digest works beforehand, so the empty result below comes from the property
    // change.
    ASSERT_EQ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", Utils::webSocketAcceptValue(key));
    // A null context means OpenSSL's default one, so this affects later digest fetches in the
    // whole process.
    ASSERT_EQ(1, EVP_set_default_properties(nullptr, "fips=yes"));
    EXPECT_EQ("", Utils::webSocketAcceptValue(key));
    std::string err;
    // The header is present but empty, and so is the computed value; comparing the two for
    // equality alone would accept this response.
    EXPECT_FALSE(Utils::HttpResponse::parseHttpResponse("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                                        "Connection: Upgrade\r\nSec-WebSocket-Accept: \r\n\r\n")
                     .isWebSocketUpgradeResponse(key, err));
    // Must run before the test ends, or later tests in this process would have no SHA-1. The
    // checks since the switch are EXPECTs, which don't return early, so a failing one still gets
    // here.
    ASSERT_EQ(1, EVP_set_default_properties(nullptr, ""));
    EXPECT_EQ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", Utils::webSocketAcceptValue(key));
}

TEST(Url, ProtocolWord)
{
    using K = ConfigurationObjects::Kestrix;
    // Protocol words match exactly, including case, unlike the header tokens above: "WSS" is
    // invalid.
    EXPECT_EQ(K::kxpTlsTcp, Utils::getProtocolFromString("tcp"));
    EXPECT_EQ(K::kxpTlsWs, Utils::getProtocolFromString("wss"));
    for (const char* other : {"WSS", "Tcp", "ws", "https", ""})
        EXPECT_EQ(K::kxpInvalid, Utils::getProtocolFromString(other)) << other;
}

TEST(Base64, Rfc4648VectorsAndBinary)
{
    // Lengths 0 to 6 cover each remainder modulo 3, hence two, one or no padding signs. The binary
    // row passes its length explicitly so the zero byte isn't cut off; its 24 bits split into 62,
    // 63, 60 and 0, which are "+", "/", "8" and "A".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\x00", 3), "+/8A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, Utils::base64Encode(reinterpret_cast<const uint8_t*>(c.first.data()), c.first.size()));
}

TEST(WebSocket, PayloadInversionRoundTrips)
{
    std::vector<uint8_t> data{0x00, 0xff, 0x5a, 0x01};
    // Flips each bit in place, so 0x5a becomes 0xa5, and a second pass restores the input. One
    // function thus serves both directions, and applying it an even number of times has no effect.
    Utils::transformWebsocketData(data.data(), data.size());
    EXPECT_EQ((std::vector<uint8_t>{0xff, 0x00, 0xa5, 0xfe}), data);
    Utils::transformWebsocketData(data.data(), data.size());
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0xff, 0x5a, 0x01}), data);
}
