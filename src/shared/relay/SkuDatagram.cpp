/*
 * Turns a header and content into one datagram and back, in clear or through a transformer.
 * Sending starts with makeSkuHeader, whose bytes go into sealSkuDatagram; receiving runs through
 * openSkuDatagram, which decrypts first when it has a decryptor and then reads the fields from the
 * plaintext. Both directions choose the header length by whether a transformer is given, so the
 * two ends have to agree on that. Nothing is kept between calls, and the buffers belong to the
 * caller.
 */
#include "SkuDatagram.h"

#include "CryptoTransformer.h"

#include <cstring>

namespace ProtocolUtils
{
    namespace
    {
        // Shifting byte by byte gives the same value on either host byte order and needs no
        // alignment, which matters because the session id starts at offset 3.
        uint64_t loadBe64(const uint8_t* p)
        {
            uint64_t v = 0;
            for (int i = 0; i < 8; i++)
                v = (v << 8) | p[i];
            return v;
        }

        uint32_t loadBe32(const uint8_t* p)
        {
            return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                   (static_cast<uint32_t>(p[2]) << 8) | p[3];
        }
    }

    // Writes 15 bytes in either case, so out needs that much room even when only the first 11 are
    // then sent in clear.
    void makeSkuHeader(uint8_t* out, uint8_t op, uint64_t sessionId, uint32_t ctr)
    {
        out[0] = ACCEPTED_SKU_VERSION;
        out[1] = 0;
        out[2] = op;
        for (int i = 0; i < 8; i++)
            out[3 + i] = static_cast<uint8_t>(sessionId >> (56 - 8 * i));
        for (int i = 0; i < 4; i++)
            out[11 + i] = static_cast<uint8_t>(ctr >> (24 - 8 * i));
    }

    SkuOpenResult_t openSkuDatagram(const uint8_t* datagram, size_t size, Crypto::Transformer* decryptor,
                                    SmartBuffer<uint8_t>& work, SkuDatagram_t& out)
    {
        const uint8_t* plain = datagram;
        size_t plainSize = size;
        size_t headerSize = sizeof(SkuHeaderNoCrypto_t);

        if (decryptor != nullptr)
        {
            if (size < SKU_MIN_ENCRYPTED_DATAGRAM)
                return soNotSufficient;
            if (work.getCapacity() < size + 32)
                work.reserveSize(size + 33);
            plainSize = decryptor->transform(datagram, size, 0, work.getBuffer());
            if (plainSize == 0)
                return soDecryptionFailure;
            // A stream cipher turns 17 datagram bytes into 1 plaintext byte: no header to read.
            if (plainSize < sizeof(SkuHeaderForCrypto_t))
                return soShortPlaintext;
            // From here on the fields come from the work area, so out.payload is usable only until
            // work is reused or resized.
            plain = work.getBuffer();
            headerSize = sizeof(SkuHeaderForCrypto_t);
        }
        else if (size < sizeof(SkuHeaderNoCrypto_t))
        {
            return soNotSufficient;
        }

        out.version = plain[0];
        out.flags = plain[1];
        out.op = plain[2];
        out.sessionId = loadBe64(plain + 3);
        // The clear header ends after byte 10: bytes 11 to 14 are payload there and must not be
        // read as a counter.
        out.ctr = (decryptor != nullptr) ? loadBe32(plain + 11) : 0;
        out.payload = plain + headerSize;
        out.payloadSize = plainSize - headerSize;
        // Tested last, so out is filled in even when the version is refused.
        if (out.version != ACCEPTED_SKU_VERSION)
            return soUnsupportedVersion;
        return soOk;
    }

    size_t sealSkuDatagram(const uint8_t* header, const uint8_t* content, size_t contentSize,
                           Crypto::Transformer* encryptor, SmartBuffer<uint8_t>& out)
    {
        if (encryptor == nullptr)
        {
            const size_t total = sizeof(SkuHeaderNoCrypto_t) + contentSize;
            out.reserveSize(total);
            memcpy(out.getBuffer(), header, sizeof(SkuHeaderNoCrypto_t));
            if (contentSize > 0)
                memcpy(out.getBuffer() + sizeof(SkuHeaderNoCrypto_t), content, contentSize);
            return total;
        }

        // IV prefix (at most 16) plus a padding block (at most 16) over header and content.
        const size_t need = sizeof(SkuHeaderForCrypto_t) + contentSize + 47;
        // The buffer is kept from call to call if it is large enough. For 100 content bytes need
        // is 15 + 100 + 47 = 162.
        if (out.getCapacity() < need)
            out.reserveSize(need);
        Crypto::Transformer::EncryptionSource_t src[2] = {{header, sizeof(SkuHeaderForCrypto_t)},
                                                          {content, contentSize}};
        return encryptor->encryptSources(src, (content != nullptr && contentSize > 0) ? 2 : 1, out.getBuffer());
    }

    const char* skuOpenResultText(SkuOpenResult_t r)
    {
        switch (r)
        {
        case soOk:
            return "ok";
        case soNotSufficient:
            return "not sufficient";
        case soDecryptionFailure:
            return "decryption failure";
        case soShortPlaintext:
            return "decrypted datagram shorter than its header";
        case soUnsupportedVersion:
            return "unsupported version";
        }
        // Reached only by a value outside the enum, such as a cast integer.
        return "invalid";
    }
}
