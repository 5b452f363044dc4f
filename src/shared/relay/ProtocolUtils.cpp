/*
 * Builds, checks and reads the frames of the relay protocol. OutboundMessage gathers JSON members
 * or takes a blob, lays out a frame with a host-order header in a buffer from the pool and hands
 * it to the queue. The free functions flip a header between host and network order in place, check
 * it, and wrap a network-order frame for the WebSocket path. InboundMessage reads a host-order
 * frame, and its getters find members only after parse has succeeded. Frame fields are read and
 * written by byte offset, so those offsets must stay in step with the packed header structs.
 */
#include "ProtocolUtils.h"

#include "BufferPool.h"
#include "Log.h"
#include "ReferencedBuffer.h"
#include "Utils.h"

#include <arpa/inet.h>

#include <cstring>
#include <limits>

namespace ProtocolUtils
{
    namespace
    {
        constexpr char TAG[] = "ProtocolUtils";

        struct RatingStep
        {
            // Exclusive upper bound in milliseconds: a round trip equal to it falls to the next
            // step.
            uint32_t below;
            uint32_t rating;
        };

        // Must stay in ascending order of the bound, because rateRoundtrip takes the first step
        // that fits. For example, 12 ms passes over 2, 5 and 10 and stops at 15, giving 70.
        constexpr RatingStep RATINGS[] = {
            {2, 100}, {5, 90}, {10, 80}, {15, 70}, {20, 60}, {25, 50},
            {30, 40}, {40, 30}, {50, 20}, {75, 10}, {100, 5},
        };

        // Copies rather than casting the pointer, since a field inside a byte buffer need not be
        // aligned. The bytes are taken as they lie, so any order conversion is left to the caller.
        uint16_t load16(const uint8_t* p)
        {
            uint16_t v;
            memcpy(&v, p, sizeof(v));
            return v;
        }

        uint32_t load32(const uint8_t* p)
        {
            uint32_t v;
            memcpy(&v, p, sizeof(v));
            return v;
        }

        void store16(uint8_t* p, uint16_t v)
        {
            memcpy(p, &v, sizeof(v));
        }

        void store32(uint8_t* p, uint32_t v)
        {
            memcpy(p, &v, sizeof(v));
        }

        void writeHostHeader(uint8_t* p, uint16_t op, uint32_t txn, uint16_t payloadSize)
        {
            ProtocolHeader_t h;
            h.version = ACCEPTED_VERSION;
            h.flags = 0;
            h.op = op;
            h.txn = txn;
            h.payloadSize = payloadSize;
            memcpy(p, &h, sizeof(h));
        }

        // Leaves result untouched unless the member is an integer that fits T: 70000 read as
        // uint16_t is refused, not truncated. Floating-point numbers and numeric strings are
        // refused too.
        template <typename T>
        bool getUnsigned(const nlohmann::json& j, const char* k, T& result)
        {
            if (!j.is_object())
                return false;
            auto it = j.find(k);
            if (it == j.end())
                return false;
            // Tested before the signed branch because is_number_integer is also true for unsigned
            // values, and those above 2^63 - 1 would not survive a read as int64_t.
            if (it->is_number_unsigned())
            {
                uint64_t v = it->template get<uint64_t>();
                if (v > std::numeric_limits<T>::max())
                    return false;
                result = static_cast<T>(v);
                return true;
            }
            if (it->is_number_integer())
            {
                int64_t v = it->template get<int64_t>();
                // The sign is tested first: cast to uint64_t, -1 would become 2^64 - 1 and pass
                // the range test for a 64-bit T.
                if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max())
                    return false;
                result = static_cast<T>(v);
                return true;
            }
            return false;
        }
    }

    uint32_t rateRoundtrip(uint32_t rtMs)
    {
        for (const RatingStep& s : RATINGS)
        {
            if (rtMs < s.below)
                return s.rating;
        }
        // Reached from 100 ms upwards.
        return 1;
    }

    bool isUdpCounterAcceptable(uint32_t lastAccepted, uint32_t ctr)
    {
        if (ctr == 0)
            return false;
        if (lastAccepted == 0)
            return true;
        // Unsigned subtraction wraps, which carries the comparison across the end of the range.
        // With last 0xFFFFFFFE and ctr 3 the distance is 5, so it is accepted; with last 10 and
        // ctr 9 it is 0xFFFFFFFF, so it is refused as old. A repeated counter gives 0.
        uint32_t ahead = ctr - lastAccepted;
        return ahead != 0 && ahead < 0x80000000u;
    }

    uint32_t nextUdpTxCounter(uint32_t last)
    {
        uint32_t n = last + 1;
        return n == 0 ? 1 : n;
    }

    // The frame must hold at least the 10 header bytes. Nothing in the frame records its current
    // order, so the caller has to track it: on a little-endian host a second call would swap the
    // fields back.
    void headerToNetworkOrder(uint8_t* frame)
    {
        store16(frame + 2, htons(load16(frame + 2)));
        store32(frame + 4, htonl(load32(frame + 4)));
        store16(frame + 8, htons(load16(frame + 8)));
    }

    void headerToHostOrder(uint8_t* frame)
    {
        store16(frame + 2, ntohs(load16(frame + 2)));
        store32(frame + 4, ntohl(load32(frame + 4)));
        store16(frame + 8, ntohs(load16(frame + 8)));
    }

    uint16_t frameOp(const uint8_t* frame, bool networkOrder)
    {
        uint16_t op = load16(frame + 2);
        return networkOrder ? ntohs(op) : op;
    }

    // Reads up to offset 9 without knowing the length, so the caller must have a whole header
    // first.
    HeaderCheck_t checkNetworkHeader(const uint8_t* header)
    {
        if (header[0] != ACCEPTED_VERSION)
            return hcInvalidProtocolVersion;
        if (ntohs(load16(header + 8)) > MAX_PAYLOAD_SIZE)
            return hcInvalidPayloadSize;
        return hcOk;
    }

    const char* headerCheckReason(HeaderCheck_t hc)
    {
        switch (hc)
        {
        case hcOk:
            return "ok";
        case hcInvalidProtocolVersion:
            return "invalid protocol version";
        case hcInvalidPayloadSize:
            return "invalid payload size";
        }
        // Reached only by a value outside the enumeration.
        return "invalid frame";
    }

    bool acceptUdpFrameFromRelay(uint8_t* frame, size_t size)
    {
        // The size test has to come before checkNetworkHeader, which reads the header
        // unconditionally.
        if (frame == nullptr || size < HEADER_SIZE || checkNetworkHeader(frame) != hcOk)
            return false;
        // A payloadSize of 20 needs a datagram of exactly 30 bytes; both trailing and missing
        // bytes are refused. The header is still in network order here, so a refused frame is left
        // unchanged.
        if (HEADER_SIZE + ntohs(load16(frame + 8)) != size)
            return false;
        headerToHostOrder(frame);
        return true;
    }

    size_t webSocketHeaderSize(size_t payloadSize)
    {
        if (payloadSize <= 125)
            return 2 + 4;
        if (payloadSize <= 65535)
            return 4 + 4;
        return 10 + 4;
    }

    // The length form chosen here must match webSocketHeaderSize, which sized the output. For a
    // 300-byte frame the prefix is 8 bytes: the length marker 126, then 0x01 0x2C, the key at
    // offset 4 and the payload at offset 8.
    void buildWebSocketFrame(const uint8_t* relayFrame, size_t size, uint32_t maskKey, std::vector<uint8_t>& out)
    {
        const size_t h = webSocketHeaderSize(size);
        out.resize(h + size);
        uint8_t* p = out.data();

        p[0] = 0x82;
        size_t i = 2;
        if (size <= 125)
        {
            p[1] = static_cast<uint8_t>(0x80 | size);
        }
        else if (size <= 65535)
        {
            p[1] = 0x80 | 126;
            p[2] = static_cast<uint8_t>(size >> 8);
            p[3] = static_cast<uint8_t>(size);
            i = 4;
        }
        else
        {
            p[1] = 0x80 | 127;
            uint64_t len = size;
            // Most significant byte first: k = 0 shifts by 56 and k = 7 by 0.
            for (int k = 0; k < 8; k++)
                p[2 + k] = static_cast<uint8_t>(len >> (56 - 8 * k));
            i = 10;
        }

        // Taken apart by shifts so that the key order does not depend on the host's byte order.
        const uint8_t key[4] = {static_cast<uint8_t>(maskKey >> 24), static_cast<uint8_t>(maskKey >> 16),
                                static_cast<uint8_t>(maskKey >> 8), static_cast<uint8_t>(maskKey)};
        memcpy(p + i, key, sizeof(key));
        i += 4;

        // Inversion and masking in one pass: (~b) ^ k.
        uint8_t* payload = p + i;
        // The key repeats every four bytes. With key byte 0x01, 0x0F is inverted to 0xF0 and
        // masked to 0xF1; the receiver unmasks first and then inverts to get 0x0F back.
        for (size_t k = 0; k < size; k++)
            payload[k] = static_cast<uint8_t>(~relayFrame[k]) ^ key[k & 3];
    }

    // OutboundMessage -------------------------------------------------------------------------------

    OutboundMessage::OutboundMessage(BufferPool* bp, IReferencedBufferQueue* rbq, OpCode_t op)
        : _bp(bp), _op(op), _j(nlohmann::json::object()), _rbq(rbq)
    {
    }

    void OutboundMessage::clear()
    {
        _j = nlohmann::json::object();
    }

    void OutboundMessage::put(const char* k, const char* v)
    {
        // A null text is stored as an empty string, because building a JSON string from a null
        // pointer is undefined.
        _j[k] = (v != nullptr) ? v : "";
        _hasJson = true;
    }

    void OutboundMessage::put(const char* k, uint16_t v)
    {
        _j[k] = v;
        _hasJson = true;
    }

    void OutboundMessage::put(const char* k, uint32_t v)
    {
        _j[k] = v;
        _hasJson = true;
    }

    void OutboundMessage::put(const char* k, uint64_t v)
    {
        _j[k] = v;
        _hasJson = true;
    }

    void OutboundMessage::put(const char* k, bool v)
    {
        _j[k] = v;
        _hasJson = true;
    }

    void OutboundMessage::put(const char* k, nlohmann::json& v)
    {
        _j[k] = v;
        _hasJson = true;
    }

    std::string OutboundMessage::dumpJson() const
    {
        // The replace handler substitutes invalid UTF-8 in a string; the default handler would
        // throw out of send.
        return _j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    size_t OutboundMessage::queue(const RefPtr<ReferencedBuffer>& rb)
    {
        size_t sz = rb->getSize();
        if (_rbq != nullptr)
            _rbq->enqueue(rb.get());
        return sz;
    }

    size_t OutboundMessage::send(uint32_t txn)
    {
        if (_bp == nullptr)
            return 0;

        if (!_hasJson)
        {
            RefPtr<ReferencedBuffer> rb = RefPtr<ReferencedBuffer>::adopt(_bp->allocate(nullptr, HEADER_SIZE));
            if (!rb)
                return 0;
            writeHostHeader(rb->getBuffer(), static_cast<uint16_t>(_op), txn, 0);
            return queue(rb);
        }

        std::string text = dumpJson();
        // Checked before the size is narrowed to the 16-bit payloadSize below.
        if (text.size() > MAX_PAYLOAD_SIZE)
        {
            LOG_E(TAG, "op %d not sent: payload of %zu bytes exceeds %u", static_cast<int>(_op),
                  text.size(), static_cast<unsigned>(MAX_PAYLOAD_SIZE));
            return 0;
        }

        RefPtr<ReferencedBuffer> rb = RefPtr<ReferencedBuffer>::adopt(_bp->allocate(nullptr, HEADER_SIZE + text.size()));
        if (!rb)
            return 0;
        uint8_t* p = rb->getBuffer();
        writeHostHeader(p, static_cast<uint16_t>(_op), txn, static_cast<uint16_t>(text.size()));
        memcpy(p + HEADER_SIZE, text.data(), text.size());
        return queue(rb);
    }

    // Members added with put are not sent in this form. The two token bytes count as payload: a
    // 100-byte blob gives a payloadSize of 102 and a frame of 112 bytes, and the largest blob is
    // 31742 bytes.
    size_t OutboundMessage::send(uint32_t txn, const uint8_t* blob, size_t blobSz, BlobToken_t blobToken)
    {
        if (_bp == nullptr || (blob == nullptr && blobSz > 0))
            return 0;

        if (blobSz + sizeof(BlobToken_t) > MAX_PAYLOAD_SIZE)
        {
            LOG_E(TAG, "op %d not sent: blob of %zu bytes exceeds %u", static_cast<int>(_op), blobSz,
                  static_cast<unsigned>(MAX_PAYLOAD_SIZE - sizeof(BlobToken_t)));
            return 0;
        }

        RefPtr<ReferencedBuffer> rb = RefPtr<ReferencedBuffer>::adopt(_bp->allocate(nullptr, BLOB_HEADER_SIZE + blobSz));
        if (!rb)
            return 0;
        uint8_t* p = rb->getBuffer();
        writeHostHeader(p, static_cast<uint16_t>(_op), txn, static_cast<uint16_t>(blobSz + sizeof(BlobToken_t)));
        // Converted here because headerToNetworkOrder does not touch the token.
        store16(p + HEADER_SIZE, htons(blobToken));
        if (blobSz > 0)
            memcpy(p + BLOB_HEADER_SIZE, blob, blobSz);
        return queue(rb);
    }

    // InboundMessage --------------------------------------------------------------------------------

    InboundMessage::InboundMessage(ReferencedBuffer* rb) : _rb(rb)
    {
    }

    uint32_t InboundMessage::getTxnId() const
    {
        if (_rb == nullptr || _rb->getSize() < HEADER_SIZE)
            return 0;
        return load32(_rb->getBuffer() + 4);
    }

    // Points into the borrowed buffer, so it is valid only as long as that buffer. The length is
    // not checked: the caller must know that the frame holds 12 bytes, and must convert the token
    // with ntohs.
    ProtocolHeaderWithBlobToken_t* InboundMessage::getHeaderWithBlobToken() const
    {
        return (_rb != nullptr) ? reinterpret_cast<ProtocolHeaderWithBlobToken_t*>(_rb->getBuffer()) : nullptr;
    }

    bool InboundMessage::parse()
    {
        if (_rb == nullptr || _rb->getSize() < HEADER_SIZE)
            return false;
        const uint8_t* p = _rb->getBuffer();
        uint16_t payloadSize = load16(p + 8);
        // A buffer longer than header and payload is accepted, and the extra bytes are ignored.
        if (payloadSize == 0 || HEADER_SIZE + payloadSize > _rb->getSize())
            return false;

        const char* text = reinterpret_cast<const char*>(p + HEADER_SIZE);
        // Exceptions are turned off, so bad text yields a discarded value. Parsing into a local is
        // what keeps the earlier _j intact on failure.
        nlohmann::json j = nlohmann::json::parse(text, text + payloadSize, nullptr, false, false);
        if (j.is_discarded())
            return false;
        _j = std::move(j);
        return true;
    }

    bool InboundMessage::get(const char* k, std::string& result) const
    {
        // Before a successful parse _j is null, and a payload may also be an array or a bare
        // value; in these cases there are no members to find.
        if (!_j.is_object())
            return false;
        auto it = _j.find(k);
        if (it == _j.end() || !it->is_string())
            return false;
        result = it->get<std::string>();
        return true;
    }

    bool InboundMessage::get(const char* k, uint16_t& result) const
    {
        return getUnsigned(_j, k, result);
    }

    bool InboundMessage::get(const char* k, uint32_t& result) const
    {
        return getUnsigned(_j, k, result);
    }

    bool InboundMessage::get(const char* k, uint64_t& result) const
    {
        return getUnsigned(_j, k, result);
    }

    bool InboundMessage::get(const char* k, bool& result) const
    {
        if (!_j.is_object())
            return false;
        auto it = _j.find(k);
        // Only true and false count; the numbers 0 and 1 are refused.
        if (it == _j.end() || !it->is_boolean())
            return false;
        result = it->get<bool>();
        return true;
    }

    // Takes a member of any type, including an explicit null, and copies it with everything nested
    // in it.
    bool InboundMessage::get(const char* k, nlohmann::json& result) const
    {
        if (!_j.is_object())
            return false;
        auto it = _j.find(k);
        if (it == _j.end())
            return false;
        result = *it;
        return true;
    }

    std::string InboundMessage::dumpJson() const
    {
        return _j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}
