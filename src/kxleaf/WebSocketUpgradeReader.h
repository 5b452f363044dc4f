#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Collects a relay's answer to the WebSocket upgrade request up to the blank line that ends its
// headers, however the bytes are cut into TLS records. What follows the blank line already belongs
// to the WebSocket stream and is kept apart for the frame reader.
class WebSocketUpgradeReader
{
public:
    // Longest header block accepted, blank line included.
    static constexpr size_t MAX_HEADER_BYTES = 8192;

    typedef enum
    {
        urNeedMore = 0,
        urComplete = 1,
        urTooLarge = 2
    } Result_t;

    // Adds bytes read from the link. Once complete (or too large) further bytes are refused with the
    // same result.
    Result_t append(const uint8_t* data, size_t size);

    Result_t result() const { return _result; }
    // The header block, blank line included, once complete.
    const std::string& headerText() const { return _header; }
    // Bytes received behind the blank line.
    const std::vector<uint8_t>& trailingBytes() const { return _trailing; }

    void reset();

private:
    std::string _header;
    std::vector<uint8_t> _trailing;
    Result_t _result = urNeedMore;
};
