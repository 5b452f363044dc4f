#pragma once

#include "ConfigurationObjectsGroup.h"
#include "HttpRequest.h"
#include "HttpResponse.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace Utils
{
// Splits "proto://host:port/path". A bracketed IPv6 literal ("[::1]:8443") gives the host without
// its brackets. Absent parts stay empty, an absent or non-numeric port is 0 (the port's leading
// digits are read). A malformed URL (user information, an unbracketed or unterminated IPv6 literal,
// text after "]" other than a port, a port above 65535) is refused: false, every output empty or 0
// and the reason in errMsg when given.
bool parseUrl(const std::string& url, std::string& proto, std::string& host, int& port, std::string& path,
              std::string* errMsg = nullptr);

// The relay link protocol named by a URL scheme: exactly "tcp" or "wss", letter case included.
ConfigurationObjects::Kestrix::KxProtocol_t getProtocolFromString(const std::string& proto);

// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string base64Encode(const uint8_t* data, size_t len);

// Inverts every byte in place; applying it twice restores the data.
void transformWebsocketData(uint8_t* data, size_t len);

// The Sec-WebSocket-Accept value for a client key (RFC 6455): base64 of SHA-1(key + GUID); empty
// when the digest cannot be computed, so that no response can match it.
std::string webSocketAcceptValue(const char* wsKey);

// Shared by the request and response parsers.
// Reads the next line ending at "\n" (a "\r" before it stays); false at the end of the text.
bool httpNextLine(const std::string& text, size_t& pos, std::string& line);

// Reads header lines from pos until the text ends or a line is empty or a lone "\r"; returns the
// body after that line (a leading "\r" and then "\n" removed), or an empty text when no line ended
// the headers. dropTrailingCr removes one "\r" from each header line before it is split.
std::string httpParseHeaderBlock(const std::string& text, size_t pos, bool dropTrailingCr,
                                 std::map<std::string, std::string>& headers);

// Whether a comma-separated header value holds token, compared without regard to case.
bool httpHeaderHasToken(const std::string& value, const char* token);
}
