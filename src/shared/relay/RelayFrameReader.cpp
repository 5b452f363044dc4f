/*
 * Buffers the bytes of a relay link and hands out complete frames in place, without copying them.
 * append() adds bytes at the end; next() parses from _start with the TLS or the WebSocket parser,
 * which converts the header and moves _start past the frame. The following append() erases what
 * was handed out, so the caller must finish with a frame first. The first error empties the buffer
 * and is repeated until reset().
 */
#include "RelayFrameReader.h"

#include "Utils.h"

#include <arpa/inet.h>

#include <cstring>

using namespace ProtocolUtils;

namespace
{
    // Called only after a failed check: whatever is not a version error counts as a size error.
    RelayFrameReader::Result_t fromHeaderCheck(HeaderCheck_t hc)
    {
        return (hc == hcInvalidProtocolVersion) ? RelayFrameReader::rrInvalidProtocolVersion
                                                : RelayFrameReader::rrInvalidPayloadSize;
    }

    uint16_t payloadSizeOfNetworkHeader(const uint8_t* h)
    {
        // Network order: bytes 0x01 0x2C give 1 * 256 + 44 = 300. Read it before
        // headerToHostOrder() changes the header.
        return static_cast<uint16_t>((h[8] << 8) | h[9]);
    }
}

RelayFrameReader::RelayFrameReader(bool webSocket) : _webSocket(webSocket)
{
}

void RelayFrameReader::reset(bool webSocket)
{
    _webSocket = webSocket;
    _buf.clear();
    _start = 0;
    _failed = rrNeedMore;
}

void RelayFrameReader::append(const uint8_t* data, size_t size)
{
    if (_failed != rrNeedMore || data == nullptr || size == 0)
        return;
    if (_start > 0)
    {
        // Erasing here rather than in next() lets several frames be taken from one read without
        // moving the rest each time.
        _buf.erase(_buf.begin(), _buf.begin() + static_cast<std::ptrdiff_t>(_start));
        _start = 0;
    }
    _buf.insert(_buf.end(), data, data + size);
}

RelayFrameReader::Result_t RelayFrameReader::next(uint8_t** frame, size_t* size)
{
    if (_failed != rrNeedMore)
        return _failed;
    Result_t r = _webSocket ? nextWebSocket(frame, size) : nextTls(frame, size);
    if (r != rrFrame && r != rrNeedMore)
    {
        _failed = r;
        _buf.clear();
        _start = 0;
    }
    return r;
}

RelayFrameReader::Result_t RelayFrameReader::nextTls(uint8_t** frame, size_t* size)
{
    const size_t avail = _buf.size() - _start;
    if (avail < HEADER_SIZE)
        return rrNeedMore;

    uint8_t* p = _buf.data() + _start;
    // Checked before the payload is complete, so a bad header fails at once instead of waiting for
    // more bytes.
    HeaderCheck_t hc = checkNetworkHeader(p);
    if (hc != hcOk)
        return fromHeaderCheck(hc);

    const size_t total = HEADER_SIZE + payloadSizeOfNetworkHeader(p);
    if (avail < total)
        return rrNeedMore;

    // Converted only once the frame is whole: after rrNeedMore the next call checks the same
    // header again and needs it in network order.
    headerToHostOrder(p);
    _start += total;
    *frame = p;
    *size = total;
    return rrFrame;
}

RelayFrameReader::Result_t RelayFrameReader::nextWebSocket(uint8_t** frame, size_t* size)
{
    for (;;)
    {
        const size_t avail = _buf.size() - _start;
        if (avail < 2)
            return rrNeedMore;

        uint8_t* p = _buf.data() + _start;
        const uint8_t opcode = p[0] & 0x0F;
        const bool masked = (p[1] & 0x80) != 0;
        const uint8_t code = p[1] & 0x7F;

        size_t headerLen = 2;
        uint64_t len = code;
        // Codes up to 125 are the length itself. 126 announces a 16-bit length (0x01 0x2C is 300),
        // 127 a 64-bit one.
        if (code == 126)
        {
            if (avail < 4)
                return rrNeedMore;
            len = (static_cast<uint64_t>(p[2]) << 8) | p[3];
            headerLen = 4;
        }
        else if (code == 127)
        {
            if (avail < 10)
                return rrNeedMore;
            // No relay frame comes near 4 GB: non-zero upper bytes are a broken or hostile length.
            if (p[2] != 0 || p[3] != 0 || p[4] != 0 || p[5] != 0)
                return rrInvalidPayloadSize;
            len = (static_cast<uint64_t>(p[6]) << 24) | (static_cast<uint64_t>(p[7]) << 16) |
                  (static_cast<uint64_t>(p[8]) << 8) | p[9];
            headerLen = 10;
        }

        // Checked before waiting for the payload, so a hostile length never makes the buffer grow.
        if (len > MAX_FRAME_SIZE)
            return rrInvalidPayloadSize;

        // The masking key lies between the length and the payload, so its offset is kept before
        // headerLen grows past it.
        const size_t keyOffset = headerLen;
        if (masked)
            headerLen += 4;
        if (avail < headerLen + len)
            return rrNeedMore;

        uint8_t* payload = p + headerLen;
        const size_t n = static_cast<size_t>(len);
        _start += headerLen + n;

        // _start is already past the skipped frame, so the loop goes on with the one behind it.
        if (opcode != 2)
            continue;

        if (masked)
        {
            const uint8_t* key = p + keyOffset;
            for (size_t i = 0; i < n; i++)
                payload[i] ^= key[i & 3];
        }
        Utils::transformWebsocketData(payload, n);

        if (n < HEADER_SIZE)
            return rrInvalidPayloadSize;
        HeaderCheck_t hc = checkNetworkHeader(payload);
        if (hc != hcOk)
            return fromHeaderCheck(hc);
        if (HEADER_SIZE + payloadSizeOfNetworkHeader(payload) != n)
            return rrInvalidPayloadSize;

        headerToHostOrder(payload);
        *frame = payload;
        *size = n;
        return rrFrame;
    }
}

const char* RelayFrameReader::reason(Result_t r)
{
    switch (r)
    {
    case rrInvalidProtocolVersion:
        return headerCheckReason(hcInvalidProtocolVersion);
    case rrInvalidPayloadSize:
        return headerCheckReason(hcInvalidPayloadSize);
    case rrFrame:
        return "frame";
    case rrNeedMore:
        return "need more";
    }
    return "invalid frame";
}
