#pragma once

#include <map>
#include <string>

namespace Utils
{
// A parsed HTTP request: header names lower-cased, values trimmed.
class HttpRequest
{
public:
    static HttpRequest parseHttpRequest(const std::string& request);

    std::string httpMethod() const { return _httpMethod; }
    std::string url() const { return _url; }
    std::string httpVersion() const { return _httpVersion; }
    std::map<std::string, std::string> headers() const { return _headers; }
    std::string body() const { return _body; }

    std::string headerValue(const char* headerName) const;
    bool hasHeader(const char* headerName) const;

    // True when this request asks for a WebSocket upgrade; otherwise false with the first failing
    // condition in errMsg.
    bool isWebSocketUpgradeRequest(std::string& errMsg) const;

private:
    std::string _httpMethod;
    std::string _url;
    std::string _httpVersion;
    std::map<std::string, std::string> _headers;
    std::string _body;
};
}
