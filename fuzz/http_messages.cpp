// HTTP requests and responses as a WebSocket upgrade exchanges them: the same bytes are read as a
// request and as a response, and the response is checked against the key the request carried.

#include "FuzzSupport.h"
#include "UtilsHttp.h"

#include <cctype>

namespace
{
    bool isBlank(char c)
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }

    // Stored header names are lower case and values have no spaces, tabs or line ends at either end.
    void checkHeaders(const std::map<std::string, std::string>& headers)
    {
        for (const auto& h : headers)
        {
            for (char c : h.first)
                if (isupper(static_cast<unsigned char>(c)))
                    FuzzSupport::fail("a header name is not lower case", h.first, h.second);
            if (!h.second.empty() && (isBlank(h.second.front()) || isBlank(h.second.back())))
                FuzzSupport::fail("a header value is not trimmed", h.first, h.second);
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = FuzzSupport::text(data, size);
    std::string err;

    Utils::HttpRequest req = Utils::HttpRequest::parseHttpRequest(text);
    checkHeaders(req.headers());
    req.isWebSocketUpgradeRequest(err);
    const std::string key = req.headerValue("sec-websocket-key");

    Utils::HttpResponse resp = Utils::HttpResponse::parseHttpResponse(text);
    checkHeaders(resp.headers());
    if (resp.isWebSocketUpgradeResponse(key.c_str(), err) &&
        resp.headerValue("sec-websocket-accept") != Utils::webSocketAcceptValue(key.c_str()))
        FuzzSupport::fail("an upgrade was accepted with the wrong accept value", key,
                          resp.headerValue("sec-websocket-accept"));
    return 0;
}
