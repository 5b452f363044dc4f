#pragma once

#include "ProtocolUtils.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Cuts the bytes read from a relay TLS link into relay frames and applies the reading rules. On
// plain TLS frames follow each other on the stream; in WebSocket mode each binary WebSocket frame
// (masked or not) carries exactly one relay frame, byte-inverted, and frames of other opcodes are
// skipped. Every frame handed out has its header in host order.
//
// A WebSocket frame declaring more than 10 + MAX_PAYLOAD_SIZE bytes (or non-zero upper bytes in its
// 8-byte length), a binary frame shorter than a header, or one whose size disagrees with the
// payloadSize of the relay frame inside fails with rrInvalidPayloadSize. A failure is final until
// reset().
class RelayFrameReader
{
public:
    typedef enum
    {
        rrFrame = 0,
        rrNeedMore = 1,
        rrInvalidProtocolVersion = 2,
        rrInvalidPayloadSize = 3
    } Result_t;

    explicit RelayFrameReader(bool webSocket = false);

    void reset(bool webSocket);
    bool isWebSocket() const { return _webSocket; }

    // Adds bytes read from the link.
    void append(const uint8_t* data, size_t size);

    // The next complete frame: rrFrame with frame and size set (the bytes stay valid until the next
    // append or next call), rrNeedMore, or the framing error.
    Result_t next(uint8_t** frame, size_t* size);

    // The text a link is dropped with for an error result.
    static const char* reason(Result_t r);

    // Bytes held that belong to no frame handed out yet.
    size_t pendingBytes() const { return _buf.size() - _start; }

private:
    Result_t nextTls(uint8_t** frame, size_t* size);
    Result_t nextWebSocket(uint8_t** frame, size_t* size);

    bool _webSocket;
    std::vector<uint8_t> _buf;
    size_t _start = 0;                  // first byte not handed out yet
    Result_t _failed = rrNeedMore;      // the sticky error, rrNeedMore while healthy
};
