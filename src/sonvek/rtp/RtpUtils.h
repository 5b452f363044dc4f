#pragma once

// The RTP header as the engine writes it, and the engine's own header extension (profile 0x0778) that
// names the talker: its layout, its writer and the accessors of the fixed header. Everything is
// inline because every packet of every talker passes through these.

#include "SonvekTypes.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr size_t SONVEK_BASE_RTP_HEADER_SIZE = 12;
constexpr uint8_t SONVEK_ACCEPTED_RTP_VERSION = 2;

constexpr uint16_t HDREXT_SONVEK_PROFILE_ID_STANDARD = 0x0778;
constexpr uint16_t HDREXT_SONVEK_PROFILE_ID_BLOB = 0x0779;

// Which optional items follow the base of the extension, in this order on the wire.
constexpr uint8_t HDREXT_PAYLOAD_FLAG_ALIAS = 0x01;
constexpr uint8_t HDREXT_PAYLOAD_FLAG_NODE_ID = 0x02;
constexpr uint8_t HDREXT_PAYLOAD_FLAG_SUBCHANNEL_TAG = 0x04;
constexpr uint8_t HDREXT_PAYLOAD_FLAG_TID = 0x08;

// Transmit flag bits the engine sets or clears itself; the other bits are the application's own.
constexpr uint16_t SONVEK_TXFLAG_TX_END = 0x02;
constexpr uint16_t SONVEK_TXFLAG_TID_INVALIDATED = 0x10;
constexpr uint16_t SONVEK_TXFLAG_MUTE_RX_FOR_SPECIALIZER = 0x20;
constexpr uint16_t SONVEK_TXFLAG_TX_START = 0x40;

constexpr size_t SONVEK_MAX_ALIAS_SIZE = 16;
constexpr size_t SONVEK_MAX_NODE_ID_SIZE = 16;

// The base and all four items; padded on the wire to 44 bytes (11 words), the most a receiver takes.
constexpr size_t MAX_EXTENSION_HEADER_SIZE = 42;

namespace RtpUtils
{
    // An alias that carries a specializer keeps this much text, then a zero byte and the specializer.
    constexpr size_t MAX_ALIAS_TEXT_WITH_SPECIALIZER = 13;
    // Room the transmit state keeps for one header block; the writer never needs more.
    constexpr size_t TX_HEADER_BLOCK_SIZE = 84;

    // Wire layouts, big-endian on the wire. They document the offsets; the code reads and writes
    // bytes, since a received packet has no alignment to rely on.
    typedef struct
    {
        uint8_t vpxcc;              // version (2 bits), padding, extension, CSRC count (4 bits)
        uint8_t mpt;                // marker bit and payload type (7 bits)
        uint16_t seq;
        uint32_t ts;
        uint32_t ssrc;
    } _RtpHeader_t;

    typedef struct
    {
        uint16_t profileId;
        uint16_t length;            // data that follows, in 32-bit words
    } _RtpExtensionHeader_t;

    typedef struct
    {
        uint16_t flags;
        uint8_t txPriority;
        uint8_t extensionPayloadFlags;
    } _SonvekRtpHeaderExtensionBase_t;

    static_assert(sizeof(_RtpHeader_t) == SONVEK_BASE_RTP_HEADER_SIZE, "the fixed header is 12 bytes");
    static_assert(sizeof(_RtpExtensionHeader_t) == 4, "the block header is one word");
    static_assert(sizeof(_SonvekRtpHeaderExtensionBase_t) == 4, "the extension base is one word");
    static_assert(MAX_EXTENSION_HEADER_SIZE == sizeof(_SonvekRtpHeaderExtensionBase_t) + SONVEK_MAX_ALIAS_SIZE +
                                                   SONVEK_MAX_NODE_ID_SIZE + 2 + 4,
                  "base, alias, node id, subchannel tag and transmit id");

    typedef enum
    {
        hetUnknown = 0,
        hetSonvekStandard = 1,
        hetSonvekBlob = 2
    } RtpHeaderExtensionType_t;

    typedef enum
    {
        matNone = 0,
        matAnonymous = 1,
        matSsrcGenerated = 2
    } ManufacturedAliasType_t;

    // A received extension in host order.
    typedef struct
    {
        _SonvekRtpHeaderExtensionBase_t base;
        _SonvekAlias_t alias;
        _SonvekNodeId_t nodeId;
        uint16_t subChannelTag;
        uint32_t txId;
    } _FixedParsedSonvekRtpHeaderExtension_t;

    typedef struct
    {
        RtpHeaderExtensionType_t type;
        _FixedParsedSonvekRtpHeaderExtension_t fixed;
        bool aliasContainsSpecializer;
        uint16_t specializer;
        ManufacturedAliasType_t manufacturedAliasType;
    } _ExtendedParsedSonvekRtpHeaderExtension_t;

    inline uint16_t readU16(const uint8_t* p)
    {
        return static_cast<uint16_t>((p[0] << 8) | p[1]);
    }

    inline uint32_t readU32(const uint8_t* p)
    {
        return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
               (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
    }

    inline void writeU16(uint8_t* p, uint16_t v)
    {
        p[0] = static_cast<uint8_t>(v >> 8);
        p[1] = static_cast<uint8_t>(v);
    }

    inline void writeU32(uint8_t* p, uint32_t v)
    {
        p[0] = static_cast<uint8_t>(v >> 24);
        p[1] = static_cast<uint8_t>(v >> 16);
        p[2] = static_cast<uint8_t>(v >> 8);
        p[3] = static_cast<uint8_t>(v);
    }

    // The accessors trust the bytes: the caller has checked that the header is there
    // (getHeaderSize reads the extension's length word when the extension bit is set).
    inline uint8_t getVersion(const uint8_t* p)
    {
        return static_cast<uint8_t>(p[0] >> 6);
    }

    inline bool getExtensionFlag(const uint8_t* p)
    {
        return (p[0] & 0x10) != 0;
    }

    inline uint8_t getContributingSsrcCount(const uint8_t* p)
    {
        return static_cast<uint8_t>(p[0] & 0x0F);
    }

    inline size_t getHeaderSize(const uint8_t* p)
    {
        size_t size = SONVEK_BASE_RTP_HEADER_SIZE + 4 * static_cast<size_t>(getContributingSsrcCount(p));
        if (getExtensionFlag(p))
        {
            size += 4 + 4 * static_cast<size_t>(readU16(p + size + 2));
        }
        return size;
    }

    inline const uint8_t* getPayloadPtr(const uint8_t* p)
    {
        return p + getHeaderSize(p);
    }

    // What follows the header; 0 when the header claims more than the n bytes there are.
    inline size_t getPayloadSize(const uint8_t* p, size_t n)
    {
        size_t h = getHeaderSize(p);
        return n > h ? n - h : 0;
    }

    inline uint8_t getPayloadType(const uint8_t* p)
    {
        return static_cast<uint8_t>(p[1] & 0x7F);
    }

    inline bool getMarkerBit(const uint8_t* p)
    {
        return (p[1] & 0x80) != 0;
    }

    inline uint16_t getSequenceNumber(const uint8_t* p)
    {
        return readU16(p + 2);
    }

    inline uint32_t getTimestamp(const uint8_t* p)
    {
        return readU32(p + 4);
    }

    inline uint32_t getSsrc(const uint8_t* p)
    {
        return readU32(p + 8);
    }

    // The extension data of a packet without a CSRC list, which is every packet the engine writes.
    inline const uint8_t* getSonvekBaseExtensionPtr(const uint8_t* p)
    {
        return p + SONVEK_BASE_RTP_HEADER_SIZE + sizeof(_RtpExtensionHeader_t);
    }

    inline void clearAlias(_SonvekAlias_t* alias)
    {
        memset(alias->id, ' ', sizeof(alias->id));
    }

    inline bool isAliasEmpty(const _SonvekAlias_t* alias)
    {
        if (alias->id[0] == 0)
        {
            return true;
        }
        for (uint8_t b : alias->id)
        {
            if (b != ' ')
            {
                return false;
            }
        }
        return true;
    }

    inline void clearHeader(_ExtendedParsedSonvekRtpHeaderExtension_t* hdr)
    {
        memset(hdr, 0, sizeof(*hdr));
        clearAlias(&hdr->fixed.alias);
    }

    // Writes the extension data for profile 0x0778 into dst (zeroed by the caller, at least
    // TX_HEADER_BLOCK_SIZE bytes) and returns its size before padding. A missing alias or node id
    // whose flag is set goes out as zero bytes.
    inline size_t buildSonvekHeader(uint16_t flags, uint8_t txPriority, uint8_t extensionPayloadFlags, uint8_t* dst,
                                    const _SonvekAlias_t* alias, const _SonvekNodeId_t* nodeId,
                                    uint16_t subchannelTag, uint32_t txId)
    {
        writeU16(dst, flags);
        dst[2] = txPriority;
        dst[3] = extensionPayloadFlags;
        size_t size = sizeof(_SonvekRtpHeaderExtensionBase_t);
        if (extensionPayloadFlags == 0)
        {
            return size;
        }

        if ((extensionPayloadFlags & HDREXT_PAYLOAD_FLAG_ALIAS) != 0)
        {
            uint8_t* out = dst + size;
            memset(out, 0, SONVEK_MAX_ALIAS_SIZE);
            if (alias != nullptr)
            {
                // Inside the engine aliases are blank padded; receivers expect zero padding. The
                // first byte stays even when blank, so a blank alias is not taken for a missing one.
                uint8_t text[SONVEK_MAX_ALIAS_SIZE];
                memcpy(text, alias->id, sizeof(text));
                for (size_t i = SONVEK_MAX_ALIAS_SIZE - 1; i >= 1 && text[i] == ' '; i--)
                {
                    text[i] = 0;
                }
                const void* end = memchr(text, 0, sizeof(text));
                size_t n = end != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(end) - text) : sizeof(text);
                memcpy(out, text, n);

                if ((flags & SONVEK_TXFLAG_MUTE_RX_FOR_SPECIALIZER) != 0)
                {
                    const void* zero = memchr(alias->id, 0, sizeof(alias->id));
                    if (zero != nullptr)
                    {
                        size_t z = static_cast<size_t>(static_cast<const uint8_t*>(zero) - alias->id);
                        for (size_t i = z + 1; i <= z + 2 && i < SONVEK_MAX_ALIAS_SIZE; i++)
                        {
                            out[i] = alias->id[i];
                        }
                    }
                }
            }
            size += SONVEK_MAX_ALIAS_SIZE;
        }

        if ((extensionPayloadFlags & HDREXT_PAYLOAD_FLAG_NODE_ID) != 0)
        {
            if (nodeId != nullptr)
            {
                memcpy(dst + size, nodeId->id, SONVEK_MAX_NODE_ID_SIZE);
            }
            else
            {
                memset(dst + size, 0, SONVEK_MAX_NODE_ID_SIZE);
            }
            size += SONVEK_MAX_NODE_ID_SIZE;
        }

        if ((extensionPayloadFlags & HDREXT_PAYLOAD_FLAG_SUBCHANNEL_TAG) != 0)
        {
            writeU16(dst + size, subchannelTag);
            size += 2;
        }

        if ((extensionPayloadFlags & HDREXT_PAYLOAD_FLAG_TID) != 0)
        {
            writeU32(dst + size, txId);
            size += 4;
        }

        return size;
    }

    // Serial-number distance (RFC 1982): how far a is ahead of b, negative when behind. Start values
    // are random, so wraps are routine and a plain unsigned compare would take them for old packets.
    inline int32_t seqDistance(uint16_t a, uint16_t b)
    {
        return static_cast<int16_t>(static_cast<uint16_t>(a - b));
    }

    inline int64_t tsDistance(uint32_t a, uint32_t b)
    {
        return static_cast<int32_t>(a - b);
    }

    // The first check of every received datagram of an audio group: version 2, no CSRC list, and an
    // extension block, when flagged, that fits inside the n bytes.
    inline bool doesRtpPacketSeemValid(const uint8_t* p, size_t n)
    {
        if (p == nullptr || n < SONVEK_BASE_RTP_HEADER_SIZE || (p[0] & 0xCF) != 0x80)
        {
            return false;
        }
        if (getExtensionFlag(p))
        {
            constexpr size_t blockStart = SONVEK_BASE_RTP_HEADER_SIZE + sizeof(_RtpExtensionHeader_t);
            if (n < blockStart || blockStart + 4 * static_cast<size_t>(readU16(p + 14)) > n)
            {
                return false;
            }
        }
        return true;
    }

    // Reads the engine's header extension (profile 0x0778, 1 to 11 words right after the fixed header)
    // into hdr, which is cleared first. False when the packet carries none. An item whose flag is set
    // but which does not fit in the block reads as absent, as do the items after it.
    inline bool parseHeaderStandard(const uint8_t* p, size_t n, _ExtendedParsedSonvekRtpHeaderExtension_t* hdr)
    {
        clearHeader(hdr);
        if (!doesRtpPacketSeemValid(p, n) || !getExtensionFlag(p) ||
            readU16(p + SONVEK_BASE_RTP_HEADER_SIZE) != HDREXT_SONVEK_PROFILE_ID_STANDARD)
        {
            return false;
        }
        const size_t words = readU16(p + SONVEK_BASE_RTP_HEADER_SIZE + 2);
        if (words < 1 || words > 11)
        {
            return false;
        }
        const uint8_t* data = getSonvekBaseExtensionPtr(p);
        const size_t dataLen = 4 * words;

        hdr->type = hetSonvekStandard;
        hdr->fixed.base.flags = readU16(data);
        hdr->fixed.base.txPriority = data[2];
        hdr->fixed.base.extensionPayloadFlags = data[3];
        // A block longer than the base with no item flags carries an alias.
        uint8_t items = data[3];
        if (items == 0 && words > 4)
        {
            items = HDREXT_PAYLOAD_FLAG_ALIAS;
        }

        size_t at = sizeof(_SonvekRtpHeaderExtensionBase_t);
        bool fits = true;
        auto take = [&](uint8_t flag, size_t size) -> const uint8_t* {
            if (!fits || (items & flag) == 0)
            {
                return nullptr;
            }
            if (at + size > dataLen)
            {
                fits = false;
                return nullptr;
            }
            const uint8_t* item = data + at;
            at += size;
            return item;
        };

        if (const uint8_t* alias = take(HDREXT_PAYLOAD_FLAG_ALIAS, SONVEK_MAX_ALIAS_SIZE))
        {
            memcpy(hdr->fixed.alias.id, alias, SONVEK_MAX_ALIAS_SIZE);
            uint8_t* a = hdr->fixed.alias.id;
            const void* zero = memchr(a, 0, SONVEK_MAX_ALIAS_SIZE);
            if (zero != nullptr)
            {
                size_t z = static_cast<size_t>(static_cast<const uint8_t*>(zero) - a);
                hdr->aliasContainsSpecializer = true;
                uint16_t specializer = 0;
                for (size_t i = z + 1; i <= z + 2 && i < SONVEK_MAX_ALIAS_SIZE; i++)
                {
                    specializer = static_cast<uint16_t>((specializer << 8) | a[i]);
                }
                hdr->specializer = specializer;
                memset(a + z, ' ', SONVEK_MAX_ALIAS_SIZE - z);
            }
        }
        if (const uint8_t* nodeId = take(HDREXT_PAYLOAD_FLAG_NODE_ID, SONVEK_MAX_NODE_ID_SIZE))
        {
            memcpy(hdr->fixed.nodeId.id, nodeId, SONVEK_MAX_NODE_ID_SIZE);
        }
        if (const uint8_t* tag = take(HDREXT_PAYLOAD_FLAG_SUBCHANNEL_TAG, 2))
        {
            hdr->fixed.subChannelTag = readU16(tag);
        }
        if (const uint8_t* tid = take(HDREXT_PAYLOAD_FLAG_TID, 4))
        {
            hdr->fixed.txId = readU32(tid);
        }
        return true;
    }

    // The blob header (35 bytes) names the sending node and, unless all zero, the one node the blob
    // is for. On audio groups it fills an extension block of profile 0x0779 (9 words: the header and
    // one zero byte); on presence groups it prefixes the datagram.
    constexpr size_t SONVEK_BLOB_HEADER_SIZE = 35;
    constexpr uint8_t SONVEK_ACCEPTED_BLOB_VERSION = 1;
    constexpr uint16_t SONVEK_BLOB_EXTENSION_WORDS = 9;
    constexpr uint16_t SONVEK_DEFAULT_BLOB_RTP_PAYLOAD_TYPE = 66;

    // Internal blobs (payload type 42) start with {op, payloadSize}, big-endian; operation 1 then
    // carries {ssrc, pt} and a talker's 0x0778 extension data.
    constexpr uint16_t SONVEK_INTERNAL_BLOB_OP_HEADER_EXTENSION = 1;
    constexpr size_t SONVEK_INTERNAL_BLOB_HEADER_SIZE = 4;
    constexpr size_t SONVEK_INTERNAL_BLOB_ENCAPSULATED_RTP_HEADER_SIZE = 6;

    typedef struct
    {
        uint8_t version;
        uint8_t flags;
        uint8_t pt;
        _SonvekNodeId_t source;
        _SonvekNodeId_t target;
    } _SonvekBlobHeader_t;

    inline void writeBlobHeader(const _SonvekBlobHeader_t& h, uint8_t* dst)
    {
        dst[0] = h.version;
        dst[1] = h.flags;
        dst[2] = h.pt;
        memcpy(dst + 3, h.source.id, sizeof(h.source.id));
        memcpy(dst + 19, h.target.id, sizeof(h.target.id));
    }

    // Reads the blob header out of an audio group's packet: p holds n bytes starting with the fixed
    // RTP header. False unless the extension bit is set, the CSRC list and a 0x0779 block of exactly
    // 9 words fit, and the header's version is the accepted one. payloadOffset receives where the blob
    // bytes start.
    inline bool parseHeaderBlob(const uint8_t* p, size_t n, _SonvekBlobHeader_t* hdr, size_t* payloadOffset)
    {
        if (p == nullptr || n < SONVEK_BASE_RTP_HEADER_SIZE || !getExtensionFlag(p))
        {
            return false;
        }
        const size_t blockAt = SONVEK_BASE_RTP_HEADER_SIZE + 4 * static_cast<size_t>(getContributingSsrcCount(p));
        if (blockAt + 4 > n)
        {
            return false;
        }
        if (readU16(p + blockAt) != HDREXT_SONVEK_PROFILE_ID_BLOB || readU16(p + blockAt + 2) != SONVEK_BLOB_EXTENSION_WORDS)
        {
            return false;
        }
        const size_t dataAt = blockAt + 4;
        const size_t end = dataAt + 4 * static_cast<size_t>(SONVEK_BLOB_EXTENSION_WORDS);
        if (end > n || p[dataAt] != SONVEK_ACCEPTED_BLOB_VERSION)
        {
            return false;
        }
        hdr->version = p[dataAt];
        hdr->flags = p[dataAt + 1];
        hdr->pt = p[dataAt + 2];
        memcpy(hdr->source.id, p + dataAt + 3, sizeof(hdr->source.id));
        memcpy(hdr->target.id, p + dataAt + 19, sizeof(hdr->target.id));
        *payloadOffset = end;
        return true;
    }
}
