/*
 * Text and byte helpers for HTTP and WebSocket connections. A URL is cut into scheme, host, port
 * and path, and the scheme can then be mapped to a link protocol. For the handshake, the client
 * key is hashed and passed through the base64 encoder. Header parsing pulls one line at a time
 * through a position that the line reader moves forward, and fills a map keyed by lower-case
 * names. Nothing is kept between calls; results go to the return value or the caller's references.
 */
#include "UtilsHttp.h"

#include "Crypto.h"

#include <cctype>
#include <climits>
#include <cstring>

namespace
{
// Fixed by RFC 6455: both ends hash the client key with this same text, so a changed character
// would make the two values differ.
const char* const WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
const char* const B64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Strips the given characters from both ends and keeps those inside: with spaces, " a b " gives b
// = 1, e = 3 and "a b".
std::string trimmed(const std::string& s, const char* chars)
{
    size_t b = s.find_first_not_of(chars);
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(chars);
    return s.substr(b, e - b + 1);
}

bool equalsIgnoreCase(const std::string& a, const char* b)
{
    size_t n = strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; i++)
    {
        // The casts matter because tolower is undefined for negative values, which a plain char
        // above 127 may have.
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}
}

namespace Utils
{
bool parseUrl(const std::string& url, std::string& proto, std::string& host, int& port, std::string& path,
              std::string* errMsg)
{
    proto.clear();
    host.clear();
    path.clear();
    port = 0;

    // A refused text fills nothing: a half-read URL would name some other host.
    auto refuse = [&](const char* why) {
        proto.clear();
        host.clear();
        path.clear();
        port = 0;
        if (errMsg != nullptr)
            *errMsg = std::string(why) + " in URL '" + url + "'";
        return false;
    };

    std::string rest = url;
    size_t sep = url.find("://");
    if (sep != std::string::npos)
    {
        proto = url.substr(0, sep);
        rest = url.substr(sep + 3);
    }

    std::string hostPort = rest;
    // The path is cut off first, slash included, so that a colon or "@" inside it is not taken for
    // part of the host.
    size_t slash = rest.find('/');
    if (slash != std::string::npos)
    {
        path = rest.substr(slash);
        hostPort = rest.substr(0, slash);
    }

    // Nobody reads user information; taking its name for the host would connect somewhere else.
    if (hostPort.find('@') != std::string::npos)
        return refuse("user information is not accepted");

    std::string portText;
    bool hasPort = false;
    // An IPv6 literal carries colons of its own, so it is bracketed and the port follows the "]".
    if (!hostPort.empty() && hostPort[0] == '[')
    {
        // For "[::1]:8443" close is 4, so the host is the 3 characters from index 1 and the port
        // text starts at index 6.
        size_t close = hostPort.find(']');
        if (close == std::string::npos)
            return refuse("unterminated IPv6 literal");
        host = hostPort.substr(1, close - 1);
        if (host.empty() || host.find_first_of("[]") != std::string::npos)
            return refuse("empty or malformed IPv6 literal");
        if (close + 1 < hostPort.size())
        {
            if (hostPort[close + 1] != ':')
                return refuse("text after the IPv6 literal");
            hasPort = true;
            portText = hostPort.substr(close + 2);
        }
    }
    else
    {
        size_t colon = hostPort.find(':');
        if (colon == std::string::npos)
        {
            host = hostPort;
        }
        else
        {
            host = hostPort.substr(0, colon);
            hasPort = true;
            portText = hostPort.substr(colon + 1);
            if (portText.find(':') != std::string::npos)
                return refuse("IPv6 literal without brackets");
        }
        if (host.find_first_of("[]") != std::string::npos)
            return refuse("stray bracket");
    }

    if (hasPort)
    {
        // Digits from the start of the text, as many as there are; none reads as 0.
        long long v = 0;
        for (char c : portText)
        {
            if (c < '0' || c > '9')
                break;
            // The range check on each round also keeps v from overflowing on a long run of digits.
            // "443abc" stops at the "a" and gives 443.
            v = v * 10 + (c - '0');
            if (v > 65535)
                return refuse("port out of range");
        }
        port = static_cast<int>(v);
    }
    return true;
}

ConfigurationObjects::Kestrix::KxProtocol_t getProtocolFromString(const std::string& proto)
{
    if (proto == "tcp")
        return ConfigurationObjects::Kestrix::kxpTlsTcp;
    if (proto == "wss")
        return ConfigurationObjects::Kestrix::kxpTlsWs;
    return ConfigurationObjects::Kestrix::kxpInvalid;
}

std::string base64Encode(const uint8_t* data, size_t len)
{
    std::string out;
    if (data == nullptr || len == 0)
        return out;
    // Each started group of three bytes becomes four characters: 4 bytes give (6 / 3) * 4 = 8.
    out.reserve(((len + 2) / 3) * 4);
    size_t i = 0;
    for (; i + 3 <= len; i += 3)
    {
        // Three bytes form one 24-bit number, read as four 6-bit indexes from the top: "Man" is
        // 0x4d616e, giving 19, 22, 5, 46 and so "TWFu".
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += B64_ALPHABET[(v >> 18) & 0x3f];
        out += B64_ALPHABET[(v >> 12) & 0x3f];
        out += B64_ALPHABET[(v >> 6) & 0x3f];
        out += B64_ALPHABET[v & 0x3f];
    }
    size_t left = len - i;
    if (left > 0)
    {
        // Absent bytes count as zero bits. One byte left gives two characters and "==", as "M"
        // gives "TQ=="; two left give three characters and one "=".
        uint32_t v = uint32_t(data[i]) << 16;
        if (left == 2)
            v |= uint32_t(data[i + 1]) << 8;
        out += B64_ALPHABET[(v >> 18) & 0x3f];
        out += B64_ALPHABET[(v >> 12) & 0x3f];
        out += (left == 2) ? B64_ALPHABET[(v >> 6) & 0x3f] : '=';
        out += '=';
    }
    return out;
}

void transformWebsocketData(uint8_t* data, size_t len)
{
    if (data == nullptr)
        return;
    for (size_t i = 0; i < len; i++)
        data[i] = static_cast<uint8_t>(~data[i]);
}

std::string webSocketAcceptValue(const char* wsKey)
{
    std::string text = (wsKey != nullptr) ? wsKey : "";
    text += WS_GUID;
    uint8_t digest[20] = {0};
    if (!Crypto::generateSHA1(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest))
        return std::string();
    return base64Encode(digest, sizeof(digest));
}

bool httpNextLine(const std::string& text, size_t& pos, std::string& line)
{
    if (pos >= text.size())
        return false;
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos)
    {
        line = text.substr(pos);
        pos = text.size();
    }
    else
    {
        // The newline is consumed but not returned, so a blank line gives true with an empty line,
        // and only the end of the text gives false.
        line = text.substr(pos, nl - pos);
        pos = nl + 1;
    }
    return true;
}

std::string httpParseHeaderBlock(const std::string& text, size_t pos, bool dropTrailingCr,
                                 std::map<std::string, std::string>& headers)
{
    std::string line;
    while (httpNextLine(text, pos, line))
    {
        if (dropTrailingCr && !line.empty() && line.back() == '\r')
            line.pop_back();
        // With dropTrailingCr off, the blank line of a CRLF text arrives here as a lone "\r".
        if (line.empty() || line == "\r")
        {
            std::string body = text.substr(pos);
            if (!body.empty() && body[0] == '\r')
                body.erase(0, 1);
            if (!body.empty() && body[0] == '\n')
                body.erase(0, 1);
            return body;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = trimmed(line.substr(0, colon), " \t\r\n");
        for (char& c : name)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        // Only the first colon splits, so "Host: a:80" keeps "a:80". A repeated name overwrites
        // the earlier value.
        headers[name] = trimmed(line.substr(colon + 1), " \t\r\n");
    }
    return std::string();
}

bool httpHeaderHasToken(const std::string& value, const char* token)
{
    size_t start = 0;
    while (start <= value.size())
    {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos)
            comma = value.size();
        // Whole items are compared: "keep-alive, Upgrade" holds "upgrade", but "upgraded" does not
        // match it.
        if (equalsIgnoreCase(trimmed(value.substr(start, comma - start), " \t"), token))
            return true;
        start = comma + 1;
    }
    return false;
}
}
