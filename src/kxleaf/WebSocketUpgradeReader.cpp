/*
 * Gathers bytes until a blank line appears, then splits them into header text and trailing bytes;
 * a finished or oversized result stays until reset(), which must precede a second answer.
 */
#include "WebSocketUpgradeReader.h"

WebSocketUpgradeReader::Result_t WebSocketUpgradeReader::append(const uint8_t* data, size_t size)
{
    if (_result != urNeedMore)
        return _result;

    // Only the tail of what is held can complete a blank line with the new bytes.
    size_t searchFrom = (_header.size() > 3) ? _header.size() - 3 : 0;
    _header.append(reinterpret_cast<const char*>(data), size);

    size_t end = std::string::npos;
    size_t crlf = _header.find("\r\n\r\n", searchFrom);
    size_t lf = _header.find("\n\n", searchFrom);
    if (crlf != std::string::npos)
        end = crlf + 4;
    // Bare line feeds end the headers too, and the earlier ending wins: with \n\n at 10 and
    // \r\n\r\n at 40, end is 12, not 44.
    if (lf != std::string::npos && (end == std::string::npos || lf + 2 < end))
        end = lf + 2;

    if (end == std::string::npos)
    {
        if (_header.size() >= MAX_HEADER_BYTES)
        {
            _result = urTooLarge;
            _header.clear();
        }
        return _result;
    }
    // One append can bring both the blank line and too many bytes: an end at 8193 is refused
    // although the headers are complete.
    if (end > MAX_HEADER_BYTES)
    {
        _result = urTooLarge;
        _header.clear();
        return _result;
    }

    _trailing.assign(_header.begin() + static_cast<std::ptrdiff_t>(end), _header.end());
    _header.resize(end);
    _result = urComplete;
    return _result;
}

void WebSocketUpgradeReader::reset()
{
    _header.clear();
    _trailing.clear();
    _result = urNeedMore;
}
