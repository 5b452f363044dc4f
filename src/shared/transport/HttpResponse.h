#pragma once

#include <map>
#include <string>

namespace Utils
{
// A parsed HTTP response: header names lower-cased, values trimmed.
class HttpResponse
{
public:
    static HttpResponse parseHttpResponse(const std::string& response);

    std::string httpVersion() const { return _httpVersion; }
    int statusCode() const { return _statusCode; }
    std::string reasonPhrase() const { return _reasonPhrase; }
    std::map<std::string, std::string> headers() const { return _headers; }
    std::string body() const { return _body; }

    std::string headerValue(const char* headerName) const;

    // True when this response accepts the WebSocket upgrade offered with wsKey; otherwise false
    // with the first failing condition in errMsg.
    bool isWebSocketUpgradeResponse(const char* wsKey, std::string& errMsg) const;

private:
    std::string _httpVersion;
    int _statusCode = 0;
    std::string _reasonPhrase;
    std::map<std::string, std::string> _headers;
    std::string _body;
};
}
