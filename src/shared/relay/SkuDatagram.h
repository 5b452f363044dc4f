#pragma once

#include "ProtocolUtils.h"
#include "SmartBuffer.h"

#include <cstddef>
#include <cstdint>

namespace Crypto
{
    class Transformer;
}

// Sealing and opening the datagrams of the shared-key UDP path, the same on both ends. With a
// transformer the whole datagram (15-byte header and content) is one output of it; without one it
// is the 11-byte header and the content in clear.
namespace ProtocolUtils
{
    typedef enum
    {
        soOk = 0,
        soNotSufficient = 1,        // too short to hold a header
        soDecryptionFailure = 2,
        soShortPlaintext = 3,       // decrypted, but fewer than 15 bytes
        soUnsupportedVersion = 4
    } SkuOpenResult_t;

    typedef struct _SkuDatagram_t
    {
        uint8_t version;
        uint8_t flags;
        uint8_t op;
        uint64_t sessionId;         // host order
        uint32_t ctr;               // host order; 0 without crypto
        const uint8_t* payload;     // into the datagram, or into the work area with crypto
        size_t payloadSize;
    } SkuDatagram_t;

    // The smallest encrypted datagram: a 2-byte IV index and one AES block (or 1 ChaCha20 byte
    // behind a 16-byte IV).
    constexpr size_t SKU_MIN_ENCRYPTED_DATAGRAM = 17;

    // Writes a header: version 1, flags 0, op, then sessionId and (in the 15-byte form) ctr
    // big-endian.
    void makeSkuHeader(uint8_t* out, uint8_t op, uint64_t sessionId, uint32_t ctr);

    // Reads one received datagram. With a decryptor the plaintext goes into work (grown as needed).
    // Checks size and version only: counter and session belong to the receiver's state.
    SkuOpenResult_t openSkuDatagram(const uint8_t* datagram, size_t size, Crypto::Transformer* decryptor,
                                    SmartBuffer<uint8_t>& work, SkuDatagram_t& out);

    // Builds one datagram into out from a header (15 bytes with an encryptor, 11 without) and the
    // content; returns its size, 0 when encryption failed.
    size_t sealSkuDatagram(const uint8_t* header, const uint8_t* content, size_t contentSize,
                           Crypto::Transformer* encryptor, SmartBuffer<uint8_t>& out);

    const char* skuOpenResultText(SkuOpenResult_t r);
}
