/*
 * Seals datagrams with sealSkuDatagram and opens them again with openSkuDatagram, once without
 * encryption and once for each cipher setup, then feeds the opener input it has to refuse. A
 * 15-byte header from makeSkuHeader goes in with the content; op, session, counter and payload
 * must come back out. A null transformer selects the plain form on both sides, while the encrypted
 * forms need an encryptor and a decryptor built from the same key.
 */
#include "SkuDatagram.h"

#include "Crypto.h"
#include "RelayTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace ProtocolUtils;
using RelayTest::hex;
using RelayTest::unhex;

namespace
{
    const uint8_t KEY[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8};
}

TEST(SkuDatagram, SealAndOpenInEveryForm)
{
    struct Setup
    {
        const char* name;
        bool crypto;
        Crypto::Transformer::Algorithm_t algo;
        size_t table;
    };
    const Setup setups[] = {
        {"plain", false, Crypto::Transformer::unknown, 0},
        {"AES full IV", true, Crypto::Transformer::aes256Cbc, 0},
        {"AES IV table", true, Crypto::Transformer::aes256Cbc, 8192},
        {"ChaCha20 full IV", true, Crypto::Transformer::chacha20, 0},
    };
    // Both ends get this same table. The entries run 1, 14, 27 and so on modulo 256, so
    // neighbouring positions differ and a wrong position would show.
    std::vector<uint8_t> table(8192);
    for (size_t i = 0; i < table.size(); i++)
        table[i] = static_cast<uint8_t>(i * 13 + 1);

    for (const Setup& s : setups)
    {
        SCOPED_TRACE(s.name);
        std::unique_ptr<Crypto::Transformer> enc, dec;
        if (s.crypto)
        {
            enc.reset(Crypto::newEncryptor(s.algo, KEY, 256));
            dec.reset(Crypto::newDecryptor(s.algo, KEY, 256));
            if (s.table)
            {
                enc->setIvTable(table.data(), s.table / 2);
                dec->setIvTable(table.data(), s.table / 2);
            }
        }

        // Size 0 leaves a bare header, and 17 is one byte more than an AES block.
        for (size_t contentSize : {size_t(0), size_t(1), size_t(17), size_t(1200)})
        {
            std::vector<uint8_t> content(contentSize, 0xC3);
            uint8_t header[15];
            makeSkuHeader(header, SKU_OP_KEEPALIVE, 0x0102030405060708ull, 0xA0B0C0D0);
            // Version 1, flags 0 and op 1 come first, then eight session bytes and four counter
            // bytes, both big-endian.
            EXPECT_EQ("010001" "0102030405060708" "a0b0c0d0", hex(std::vector<uint8_t>(header, header + 15)));

            SmartBuffer<uint8_t> out, work;
            size_t n = sealSkuDatagram(header, content.data(), content.size(), enc.get(), out);
            ASSERT_GT(n, 0u);
            if (!s.crypto)
            {
                // The plain form leaves out the four counter bytes: 15 - 4 = 11 bytes of header,
                // so 17 bytes of content make 28. That is also why the counter reads back as 0
                // below.
                EXPECT_EQ(11 + contentSize, n);
                EXPECT_EQ(0, memcmp(header, out.getBuffer(), 11));
            }

            SkuDatagram_t d{};
            ASSERT_EQ(soOk, openSkuDatagram(out.getBuffer(), n, dec.get(), work, d));
            EXPECT_EQ(SKU_OP_KEEPALIVE, d.op);
            EXPECT_EQ(0x0102030405060708ull, d.sessionId);
            EXPECT_EQ(s.crypto ? 0xA0B0C0D0u : 0u, d.ctr);
            ASSERT_EQ(contentSize, d.payloadSize);
            if (contentSize > 0)
            {
                EXPECT_EQ(0, memcmp(content.data(), d.payload, contentSize));
            }
        }
    }
}

TEST(SkuDatagram, RefusedDatagrams)
{
    std::unique_ptr<Crypto::Transformer> aes(Crypto::newDecryptor(Crypto::Transformer::aes256Cbc, KEY, 256));
    std::unique_ptr<Crypto::Transformer> chachaEnc(Crypto::newEncryptor(Crypto::Transformer::chacha20, KEY, 256));
    std::unique_ptr<Crypto::Transformer> chacha(Crypto::newDecryptor(Crypto::Transformer::chacha20, KEY, 256));

    // 17 ChaCha20 bytes are a 16-byte IV and one byte of plaintext.
    const uint8_t one = 1;
    // Room to spare for the transformer's output; the case below copies just the 17 bytes written.
    std::vector<uint8_t> tiny(64);
    size_t tinySize = chachaEnc->transform(&one, 1, 0, tiny.data());
    ASSERT_EQ(17u, tinySize);

    struct Case
    {
        const char* name;
        Crypto::Transformer* dec;
        std::vector<uint8_t> datagram;
        SkuOpenResult_t result;
    };
    // The cases hold raw pointers to the transformers above, which must outlive them. Each refusal
    // stops at a different check: 10 bytes is one short of the plain header, 17 bytes pass the AES
    // minimum but are not whole blocks, and one decrypted byte cannot hold a header.
    const Case cases[] = {
        {"plain, 10 bytes", nullptr, unhex("01 00 02 00000000000000"), soNotSufficient},
        {"plain keep-alive response without payload", nullptr, unhex("01 00 02 0000000000000001"), soOk},
        {"plain, version 2", nullptr, unhex("02 00 00 0000000000000001 aa"), soUnsupportedVersion},
        {"encrypted, 16 bytes", aes.get(), std::vector<uint8_t>(16, 7), soNotSufficient},
        {"AES, not a whole block", aes.get(), std::vector<uint8_t>(17, 7), soDecryptionFailure},
        {"ChaCha20, one plaintext byte", chacha.get(), std::vector<uint8_t>(tiny.begin(), tiny.begin() + 17),
         soShortPlaintext},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> d = c.datagram;
        SmartBuffer<uint8_t> work;
        SkuDatagram_t out{};
        EXPECT_EQ(c.result, openSkuDatagram(d.data(), d.size(), c.dec, work, out));
        if (c.result == soOk)
        {
            // The accepted datagram is exactly the 11 header bytes, so nothing is left for a
            // payload.
            EXPECT_EQ(0u, out.payloadSize);
        }
    }
}
