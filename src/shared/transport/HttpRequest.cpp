/*
 * Splits the request line into method, URL and version, then lets httpParseHeaderBlock fill the
 * header map from the text after it and yield the body. Parsing reports no error: a part that is
 * not found stays empty. The lookups and the upgrade check read that map by exact key, so names
 * must be passed in lower case.
 */
#include "HttpRequest.h"

#include "UtilsHttp.h"

namespace Utils
{
HttpRequest HttpRequest::parseHttpRequest(const std::string& request)
{
    HttpRequest r;
    size_t pos = 0;
    std::string line;
    if (!httpNextLine(request, pos, line))
        return r;

    const char* blanks = " \t";
    size_t b = line.find_first_not_of(blanks);
    if (b != std::string::npos)
    {
        // In "GET /a HTTP/1.1" e is 3, u 4, ue 6 and v 7. Where one of them is npos the line has
        // ended, so the pieces after it stay empty.
        size_t e = line.find_first_of(blanks, b);
        r._httpMethod = line.substr(b, (e == std::string::npos) ? std::string::npos : e - b);
        size_t u = (e == std::string::npos) ? std::string::npos : line.find_first_not_of(blanks, e);
        if (u != std::string::npos)
        {
            size_t ue = line.find_first_of(blanks, u);
            r._url = line.substr(u, (ue == std::string::npos) ? std::string::npos : ue - u);
            size_t v = (ue == std::string::npos) ? std::string::npos : line.find_first_not_of(" \t\r\n", ue);
            if (v != std::string::npos)
                r._httpVersion = line.substr(v);
        }
    }

    r._body = httpParseHeaderBlock(request, pos, true, r._headers);
    return r;
}

// An absent header and one with an empty value both give an empty string; hasHeader tells them
// apart.
std::string HttpRequest::headerValue(const char* headerName) const
{
    auto it = _headers.find(headerName != nullptr ? headerName : "");
    return (it == _headers.end()) ? std::string() : it->second;
}

bool HttpRequest::hasHeader(const char* headerName) const
{
    return _headers.find(headerName != nullptr ? headerName : "") != _headers.end();
}

bool HttpRequest::isWebSocketUpgradeRequest(std::string& errMsg) const
{
    // Token lists compared without regard to case (RFC 6455 4.2.1): browsers and proxies send
    // "Connection: keep-alive, Upgrade" and some clients "Upgrade: WebSocket".
    if (!httpHeaderHasToken(headerValue("upgrade"), "websocket"))
    {
        errMsg = "Missing or invalid Upgrade header";
        return false;
    }
    // Tested before the token so that an absent header gets its own message.
    if (!hasHeader("connection"))
    {
        errMsg = "Missing Connection header";
        return false;
    }
    if (!httpHeaderHasToken(headerValue("connection"), "upgrade"))
    {
        errMsg = "Connection header does not contain Upgrade";
        return false;
    }
    if (!hasHeader("sec-websocket-key"))
    {
        errMsg = "Missing sec-websocket-key header";
        return false;
    }
    return true;
}
}
