#pragma once

#include "IReferencedBufferQueue.h"
#include "RefPtr.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class BufferPool;
class ReferencedBuffer;

// The relay protocol as both ends speak it: frame and datagram headers, op codes, limits, the
// WebSocket carriage, and the values the engine's link and the relay server must share. Neither end
// keeps a copy of any of these.
namespace ProtocolUtils
{
    typedef uint16_t BlobToken_t;

#pragma pack(push, 1)
    // In memory op, txn and payloadSize are in host order; on TLS and WebSocket all three are
    // big-endian.
    typedef struct _ProtocolHeader_t
    {
        uint8_t version;
        uint8_t flags;
        uint16_t op;
        uint32_t txn;
        uint16_t payloadSize;
    } ProtocolHeader_t;

    // blobToken is big-endian everywhere, in memory too, and is counted in payloadSize.
    typedef struct _ProtocolHeaderWithBlobToken_t
    {
        uint8_t version;
        uint8_t flags;
        uint16_t op;
        uint32_t txn;
        uint16_t payloadSize;
        BlobToken_t blobToken;
    } ProtocolHeaderWithBlobToken_t;

    // sessionId (and ctr) big-endian.
    typedef struct _SkuHeaderNoCrypto_t
    {
        uint8_t version;
        uint8_t flags;
        uint8_t op;
        uint64_t sessionId;
    } SkuHeaderNoCrypto_t;

    typedef struct _SkuHeaderForCrypto_t
    {
        uint8_t version;
        uint8_t flags;
        uint8_t op;
        uint64_t sessionId;
        uint32_t ctr;
    } SkuHeaderForCrypto_t;
#pragma pack(pop)

    static_assert(sizeof(ProtocolHeader_t) == 10, "relay frame header is 10 bytes on the wire");
    static_assert(sizeof(ProtocolHeaderWithBlobToken_t) == 12, "blob header is 12 bytes on the wire");
    static_assert(offsetof(ProtocolHeader_t, op) == 2 && offsetof(ProtocolHeader_t, txn) == 4 &&
                      offsetof(ProtocolHeader_t, payloadSize) == 8,
                  "relay header field offsets");
    static_assert(offsetof(ProtocolHeaderWithBlobToken_t, blobToken) == 10, "token follows the header");
    static_assert(sizeof(SkuHeaderNoCrypto_t) == 11, "plain datagram header is 11 bytes");
    static_assert(sizeof(SkuHeaderForCrypto_t) == 15, "encrypted datagram header is 15 bytes");
    static_assert(offsetof(SkuHeaderForCrypto_t, sessionId) == 3 && offsetof(SkuHeaderForCrypto_t, ctr) == 11,
                  "datagram header field offsets");

    typedef enum
    {
        registerStream = 1,
        registerStream_Response = 2,
        unregisterStream = 3,
        unregisterStream_Response = 4,
        blockStream = 5,
        blockStream_Response = 6,
        unblockStream = 7,
        unblockStream_Response = 8,
        forwardStreamMessage = 9,
        roundtrip = 10,
        roundtrip_Response = 11,
        peerHello = 12,
        peerHello_Response = 13,
        peerStreamSubscribe = 14,
        peerStreamUnsubscribe = 15,
        serverMediaStreamingInfo = 16,
        enableUdpStreaming = 17,
        disableUdpStreaming = 18,
        hello = 19,
        udpStreamingSenderReport = 20,
        udpStreamingReceiverReport = 21,
        udpStreamingProbe_Request = 22,
        loopDetectionCheck = 23,
        peerAuth_Request = 24,
        peerAuth_Response = 25,
        apiMessage = 26
    } OpCode_t;

    constexpr uint8_t ACCEPTED_VERSION = 1;
    constexpr uint16_t MAX_PAYLOAD_SIZE = 31744;
    constexpr size_t HEADER_SIZE = sizeof(ProtocolHeader_t);
    constexpr size_t BLOB_HEADER_SIZE = sizeof(ProtocolHeaderWithBlobToken_t);
    constexpr size_t MAX_FRAME_SIZE = HEADER_SIZE + MAX_PAYLOAD_SIZE;

    constexpr uint8_t ACCEPTED_SKU_VERSION = 1;
    constexpr uint8_t SKU_OP_NONE = 0;
    constexpr uint8_t SKU_OP_KEEPALIVE = 1;
    constexpr uint8_t SKU_OP_KEEPALIVE_RESPONSE = 2;

    // Both ends of a relay TLS link export KEYING_MATERIAL_SIZE bytes under this label, with no
    // context (RFC 5705 reserves labels beginning with "EXPORTER" for private use).
    constexpr char KEYING_MATERIAL_EXPORTER_LABEL[] = "EXPORTER-sonvek-relay-v1";
    constexpr size_t KEYING_MATERIAL_EXPORTER_LABEL_LENGTH = 24;
    static_assert(sizeof(KEYING_MATERIAL_EXPORTER_LABEL) == KEYING_MATERIAL_EXPORTER_LABEL_LENGTH + 1,
                  "the exporter label is 24 ASCII characters");
    constexpr size_t KEYING_MATERIAL_SIZE = 32;

    // Mixed into every stream id that a relay server transforms for privacy, unless its configuration
    // names another; servers that must agree on transformed ids use the same text.
    constexpr char DEFAULT_STREAM_ID_PRIVACY_SALT_HEX[] = "7D3A91C4E25B086FA1C3D9E4B7206F58";

    // The rating (100 down to 1) of a round trip of rtMs whole milliseconds, the same on the
    // engine's link and on the relay server.
    uint32_t rateRoundtrip(uint32_t rtMs);

    // Datagram counters of the shared-key UDP path, on both ends. A counter is accepted when it lies
    // ahead of the last accepted one by 1 to 2^31 - 1 (serial arithmetic, so the wrap after
    // 0xFFFFFFFF passes); lastAccepted 0 means none yet, and then any counter is accepted. Counter 0
    // is never sent and never accepted. A receiver records the counter only once the datagram has
    // passed its session check.
    bool isUdpCounterAcceptable(uint32_t lastAccepted, uint32_t ctr);
    // The counter after last: 0xFFFFFFFF is followed by 1, never 0.
    uint32_t nextUdpTxCounter(uint32_t last);

    // Converts op, txn and payloadSize of the header at the start of frame; version, flags and any
    // token stay as they are.
    void headerToNetworkOrder(uint8_t* frame);
    void headerToHostOrder(uint8_t* frame);

    // The op of a frame whose header is in host order, or in network order when networkOrder is set.
    uint16_t frameOp(const uint8_t* frame, bool networkOrder);

    // Reading rules of a header in network order.
    typedef enum
    {
        hcOk = 0,
        hcInvalidProtocolVersion = 1,
        hcInvalidPayloadSize = 2
    } HeaderCheck_t;

    HeaderCheck_t checkNetworkHeader(const uint8_t* header);
    // "invalid protocol version", "invalid payload size" (the reasons a link is dropped with).
    const char* headerCheckReason(HeaderCheck_t hc);

    // A frame arriving from the relay server on the UDP path, header in network order. Accepted when
    // it holds a whole header, version 1, a payloadSize of at most MAX_PAYLOAD_SIZE and exactly
    // payloadSize bytes behind the header; its header is then converted to host order in place.
    bool acceptUdpFrameFromRelay(uint8_t* frame, size_t size);

    // One WebSocket binary frame (FIN, opcode 2, MASK set) carrying relayFrame, whose header is
    // already in network order: every byte inverted, then masked with maskKey (most significant byte
    // first). out is cleared and reused.
    void buildWebSocketFrame(const uint8_t* relayFrame, size_t size, uint32_t maskKey, std::vector<uint8_t>& out);
    // Bytes in front of the payload in such a frame: 2, 4 or 10, plus 4 for the key.
    size_t webSocketHeaderSize(size_t payloadSize);

    // One message being built and queued; made on the sender's stack and used once.
    class OutboundMessage
    {
    public:
        OutboundMessage(BufferPool* bp, IReferencedBufferQueue* rbq, OpCode_t op);
        virtual ~OutboundMessage() = default;

        void clear();

        void put(const char* k, const char* v);
        void put(const char* k, uint16_t v);
        void put(const char* k, uint32_t v);
        void put(const char* k, uint64_t v);
        void put(const char* k, bool v);
        void put(const char* k, nlohmann::json& v);

        // JSON form after a put, else an empty frame. A JSON text longer than MAX_PAYLOAD_SIZE is not
        // sent, since the far end would drop the link for it. Returns the bytes queued, 0 for none.
        size_t send(uint32_t txn);
        // Blob form: token (big-endian) and blob; refused like JSON when longer than the limit.
        size_t send(uint32_t txn, const uint8_t* blob, size_t blobSz, BlobToken_t blobToken);

        std::string dumpJson() const;

    private:
        size_t queue(const RefPtr<ReferencedBuffer>& rb);

        BufferPool* _bp;                    // borrowed
        OpCode_t _op;
        nlohmann::json _j;
        bool _hasJson = false;
        IReferencedBufferQueue* _rbq;       // borrowed
    };

    // One received frame (header in host order) being read. The buffer is borrowed: whoever
    // received it releases it.
    class InboundMessage
    {
    public:
        explicit InboundMessage(ReferencedBuffer* rb);
        virtual ~InboundMessage() = default;

        uint32_t getTxnId() const;
        ProtocolHeaderWithBlobToken_t* getHeaderWithBlobToken() const;

        // False for an empty payload, a buffer shorter than its header says, or text that is not
        // strict JSON (the earlier value is kept then).
        bool parse();

        // True and result set when the payload has member k of a fitting type; result untouched
        // otherwise. Integers must be JSON integers within the range of the type.
        bool get(const char* k, std::string& result) const;
        bool get(const char* k, uint16_t& result) const;
        bool get(const char* k, uint32_t& result) const;
        bool get(const char* k, uint64_t& result) const;
        bool get(const char* k, bool& result) const;
        bool get(const char* k, nlohmann::json& result) const;

        std::string dumpJson() const;

    private:
        ReferencedBuffer* _rb;              // borrowed
        nlohmann::json _j;
    };
}
