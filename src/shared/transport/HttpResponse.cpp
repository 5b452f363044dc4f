/*
 * Splits the status line into version, code and reason, then lets httpParseHeaderBlock fill the
 * header map and yield the body. A missing or non-numeric code leaves status 0 and an empty
 * reason, which is how a caller can notice a bad status line. The upgrade check reads the parsed
 * headers only; it does not look at the status code.
 */
#include "HttpResponse.h"

#include "UtilsHttp.h"

#include <cctype>

namespace Utils
{
HttpResponse HttpResponse::parseHttpResponse(const std::string& response)
{
    HttpResponse r;
    size_t pos = 0;
    std::string line;
    if (!httpNextLine(response, pos, line))
        return r;

    const char* ws = " \t\r\n";
    size_t b = line.find_first_not_of(" \t");
    if (b != std::string::npos)
    {
        size_t e = line.find_first_of(" \t", b);
        r._httpVersion = line.substr(b, (e == std::string::npos) ? std::string::npos : e - b);
        size_t n = (e == std::string::npos) ? std::string::npos : line.find_first_not_of(" \t", e);
        if (n != std::string::npos && isdigit(static_cast<unsigned char>(line[n])))
        {
            long code = 0;
            while (n < line.size() && isdigit(static_cast<unsigned char>(line[n])))
            {
                // The cap keeps the value within int however many digits come: 1234567 stops at
                // 123456. n still moves past the surplus digits, so the reason phrase starts after
                // them.
                if (code < 100000)
                    code = code * 10 + (line[n] - '0');
                n++;
            }
            r._statusCode = static_cast<int>(code);
            size_t reason = line.find_first_not_of(ws, n);
            if (reason != std::string::npos)
                r._reasonPhrase = line.substr(reason);
        }
    }

    r._body = httpParseHeaderBlock(response, pos, false, r._headers);
    return r;
}

// The name must be in lower case, as the map's keys are.
std::string HttpResponse::headerValue(const char* headerName) const
{
    auto it = _headers.find(headerName != nullptr ? headerName : "");
    return (it == _headers.end()) ? std::string() : it->second;
}

bool HttpResponse::isWebSocketUpgradeResponse(const char* wsKey, std::string& errMsg) const
{
    // Both headers are token lists compared without regard to case (RFC 6455 4.1), so
    // "Connection: keep-alive, Upgrade" from a proxy-aware server is an acceptance too.
    if (!httpHeaderHasToken(headerValue("upgrade"), "websocket"))
    {
        errMsg = "missing or invalid Upgrade header";
        return false;
    }
    if (!httpHeaderHasToken(headerValue("connection"), "upgrade"))
    {
        errMsg = "missing or invalid Connection header";
        return false;
    }
    std::string expected = webSocketAcceptValue(wsKey);
    std::string got = headerValue("sec-websocket-accept");
    // An absent accept header reads as an empty string, so an empty expected value has to be
    // refused before the comparison or the two would match.
    if (expected.empty() || got != expected)
    {
        errMsg = "invalid WebSocket-Accept header\nExpected: " + expected + "\nGot: " + got;
        return false;
    }
    return true;
}
}
