/*
 * Exercises Crypto::Transformer with AES-256-CBC and ChaCha20, each carrying either a 16-byte IV
 * in front of the packet or a two-byte index into an IV table that both ends hold. Several tests
 * loop over one list of setups, build an encryptor and a decryptor through a common helper, and
 * compare lengths and bytes. The openssl command-line program acts as a second implementation, so
 * the packet layout is checked in both directions. The rest covers rejected input, misconfigured
 * objects, the order of table indexes, a warning given once per process, and key bytes left in
 * memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "Crypto.h"
#include "SecurityTestSupport.h"

using namespace SecurityTest;
using Crypto::Transformer;

namespace
{
    // The 32 bytes match the 256 passed as key length, which counts bits. The openssl commands get
    // the same bytes through toHex(KEY, 32), so both sides work under one key.
    const uint8_t KEY[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                             0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                             0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

    // The step 13 is odd, so values repeat only after 256 elements. In a 100-byte table all bytes
    // therefore differ, and reading an IV from a wrong index gives a wrong IV. With seed 0x21 the
    // first values are 0x21, 0x2e, 0x3b.
    std::vector<uint8_t> bytes(size_t n, uint8_t seed)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = static_cast<uint8_t>(seed + i * 13);
        return v;
    }

    // An IV table of 100 bytes, so indexes near the end wrap to its start.
    const std::vector<uint8_t>& ivTable()
    {
        // Static, so the pointer handed to setIvTable stays valid for as long as any transformer
        // in these tests lives.
        static const std::vector<uint8_t> t = bytes(100, 0x21);
        return t;
    }

    // Rebuilds the IV that a table index stands for, independently of Transformer. Index 97 takes
    // elements 97, 98 and 99, then 0 to 12. Index 100 gives the same IV as index 0.
    std::vector<uint8_t> ivAt(size_t index)
    {
        std::vector<uint8_t> iv(16);
        for (size_t k = 0; k < 16; k++)
            iv[k] = ivTable()[(index + k) % ivTable().size()];
        return iv;
    }

    struct CipherSetup
    {
        const char* name;
        Transformer::Algorithm_t algo;
        bool table;
        const char* opensslCipher;
    };

    // The order matters: BadBuffersGiveZeroAndLeaveTheObjectUsable picks its setups by position, 0
    // to 3. Add new entries at the end.
    const CipherSetup SETUPS[] = {
        {"aes", Transformer::aes256Cbc, false, "aes-256-cbc"},
        {"aes with IV table", Transformer::aes256Cbc, true, "aes-256-cbc"},
        {"chacha20", Transformer::chacha20, false, "chacha20"},
        {"chacha20 with IV table", Transformer::chacha20, true, "chacha20"},
    };

    // The table is set after construction and before the first packet. An encryptor and a
    // decryptor made from the same setup thus agree on key, algorithm and prefix form.
    std::unique_ptr<Transformer> make(Transformer::Mode_t mode, const CipherSetup& s)
    {
        std::unique_ptr<Transformer> t(Crypto::newTransformer(mode, s.algo, KEY, 256));
        if (s.table)
            t->setIvTable(ivTable().data(), ivTable().size());
        return t;
    }

    // Bytes in front of the payload: the two-byte table index, or the whole 16-byte IV, which
    // ChaCha20 uses here as well as AES.
    size_t prefixOf(const CipherSetup& s)
    {
        return s.table ? 2 : 16;
    }

    class CryptoTransformerTest : public ::testing::Test
    {
    protected:
        // Runs once for each test suite, so a process that runs this fixture and the derived one
        // calls initializeCrypto twice.
        static void SetUpTestSuite() { initializeCrypto(); }
    };

    // A suite name ending in DeathTest makes googletest run it before the other suites. The crypto
    // setup is inherited from the base fixture.
    class CryptoTransformerDeathTest : public CryptoTransformerTest
    {
    };
}

TEST_F(CryptoTransformerTest, RoundTripKeepsClearBytesAndLayout)
{
    for (const CipherSetup& s : SETUPS)
    {
        auto enc = make(Transformer::encryptor, s);
        auto dec = make(Transformer::decryptor, s);
        ASSERT_EQ(Transformer::encryptor, enc->getMode());
        ASSERT_EQ(s.table, enc->useIvTable());

        for (size_t size : {0, 1, 15, 16, 17, 100})
        {
            for (size_t clear : {0, 5})
            {
                // The clear bytes are counted within size, so 5 clear bytes do not fit into the
                // sizes 0 and 1.
                if (clear > size)
                    continue;
                SCOPED_TRACE(std::string(s.name) + " size " + std::to_string(size) + " clear " + std::to_string(clear));
                std::vector<uint8_t> pt = bytes(size, 7);
                // The extra 32 bytes cover the largest growth: a 16-byte IV plus a full 16-byte
                // padding block.
                std::vector<uint8_t> ct(size + 32);
                size_t n = enc->transform(pt.data(), pt.size(), clear, ct.data());

                size_t p = prefixOf(s);
                // CBC padding adds 1 to 16 bytes, so a full last block still gains another one.
                // Size 17 with 5 clear bytes encrypts 12 bytes into 16, giving p + 21; size 16
                // with none clear gives p + 32. ChaCha20 adds nothing but the prefix.
                size_t expected = (s.algo == Transformer::aes256Cbc) ? p + clear + 16 * ((size - clear) / 16 + 1)
                                                                     : p + size;
                ASSERT_EQ(expected, n);
                // Clear bytes follow the prefix unencrypted, so they are found at offset p and not
                // at the start of the packet.
                EXPECT_TRUE(std::equal(pt.begin(), pt.begin() + clear, ct.begin() + p));
                if (s.table)
                {
                    // The index travels high byte first and stays below the table's 100 elements
                    // when we encrypt.
                    EXPECT_LT((ct[0] << 8) | ct[1], 100);
                }

                std::vector<uint8_t> back(n + 32);
                ASSERT_EQ(size, dec->transform(ct.data(), n, clear, back.data()));
                EXPECT_TRUE(std::equal(pt.begin(), pt.end(), back.begin()));
            }
        }
    }
}

TEST_F(CryptoTransformerTest, OpensslDecryptsWhatWeEncrypt)
{
    TempDir dir;
    const std::vector<uint8_t> pt = bytes(1000, 3);
    for (const CipherSetup& s : SETUPS)
    {
        SCOPED_TRACE(s.name);
        auto enc = make(Transformer::encryptor, s);
        std::vector<uint8_t> ct(pt.size() + 32);
        size_t n = enc->transform(pt.data(), pt.size(), 0, ct.data());
        ASSERT_GT(n, 0u);

        size_t p = prefixOf(s);
        // The IV is either looked up from the index in the packet or is the packet's first 16
        // bytes. openssl gets it on the command line, so the prefix must be cut from the file it
        // reads.
        std::vector<uint8_t> iv = s.table ? ivAt((ct[0] << 8) | ct[1]) : std::vector<uint8_t>(ct.begin(), ct.begin() + 16);
        writeFile(dir.file("ct"), ct.data() + p, n - p);
        ASSERT_EQ(0, run(std::string("openssl enc -d -") + s.opensslCipher + " -K " + toHex(KEY, 32) + " -iv " +
                         toHex(iv.data(), 16) + " -in " + dir.file("ct") + " -out " + dir.file("pt")));
        EXPECT_EQ(pt, readBinaryFile(dir.file("pt")));
    }
}

TEST_F(CryptoTransformerTest, WeDecryptWhatOpensslEncrypts)
{
    TempDir dir;
    const std::vector<uint8_t> pt = bytes(333, 9);
    writeFile(dir.file("pt"), pt.data(), pt.size());

    for (const CipherSetup& s : SETUPS)
    {
        // With the table: an index at the table's end, one that wraps, and one at its start.
        std::vector<size_t> indexes = s.table ? std::vector<size_t>{100, 97, 0} : std::vector<size_t>{0};
        // Index 100 equals the element count. The encryptor is not expected to send it, but the
        // decryptor has to accept it and wrap to element 0.
        for (size_t index : indexes)
        {
            SCOPED_TRACE(std::string(s.name) + " index " + std::to_string(index));
            std::vector<uint8_t> prefix;
            std::vector<uint8_t> iv;
            if (s.table)
            {
                // High byte first, as the encryptor writes it: index 97 becomes 0x00, 0x61.
                prefix = {static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
                iv = ivAt(index);
            }
            else
            {
                iv = bytes(16, 0x5a);
                prefix = iv;
            }

            ASSERT_EQ(0, run(std::string("openssl enc -e -") + s.opensslCipher + " -K " + toHex(KEY, 32) + " -iv " +
                             toHex(iv.data(), 16) + " -in " + dir.file("pt") + " -out " + dir.file("ct")));
            std::vector<uint8_t> buf = prefix;
            std::vector<uint8_t> ct = readBinaryFile(dir.file("ct"));
            buf.insert(buf.end(), ct.begin(), ct.end());

            auto dec = make(Transformer::decryptor, s);
            std::vector<uint8_t> out(buf.size());
            ASSERT_EQ(pt.size(), dec->transform(buf.data(), buf.size(), 0, out.data()));
            // The buffer was sized for prefix and padding too, so it is cut to the plaintext
            // length before the vectors are compared.
            out.resize(pt.size());
            EXPECT_EQ(pt, out);
        }
    }
}

TEST_F(CryptoTransformerTest, EncryptSourcesEqualsOnePlaintext)
{
    // The lengths 7, 30 and 1 put the AES block borders inside the second source: the first block
    // takes 7 + 9 bytes, the second 16, and the last 5 + 1 plus 10 bytes of padding. A version
    // that padded or restarted at each source would not decrypt to the joined text.
    const std::vector<uint8_t> a = bytes(7, 1);
    const std::vector<uint8_t> b = bytes(30, 2);
    const std::vector<uint8_t> c = bytes(1, 3);
    std::vector<uint8_t> joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    joined.insert(joined.end(), c.begin(), c.end());

    for (const CipherSetup& s : SETUPS)
    {
        SCOPED_TRACE(s.name);
        auto enc = make(Transformer::encryptor, s);
        auto dec = make(Transformer::decryptor, s);
        Transformer::EncryptionSource_t sources[] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};

        std::vector<uint8_t> ct(joined.size() + 32);
        size_t n = enc->encryptSources(sources, 3, ct.data());
        std::vector<uint8_t> out(n);
        ASSERT_EQ(joined.size(), dec->transform(ct.data(), n, 0, out.data()));
        out.resize(joined.size());
        EXPECT_EQ(joined, out);

        // No sources at all is a valid empty plaintext, so a null array is accepted with count 0.
        // The result is the prefix alone, or for AES the prefix and one block of padding.
        size_t empty = enc->encryptSources(nullptr, 0, ct.data());
        EXPECT_EQ(prefixOf(s) + (s.algo == Transformer::aes256Cbc ? 16 : 0), empty);
        EXPECT_EQ(0u, dec->transform(ct.data(), empty, 0, out.data()));
    }
}

TEST_F(CryptoTransformerTest, BadBuffersGiveZeroAndLeaveTheObjectUsable)
{
    TempDir dir;
    CipherSetup aes = SETUPS[0];
    CipherSetup aesTable = SETUPS[1];
    CipherSetup chacha = SETUPS[2];
    CipherSetup chachaTable = SETUPS[3];

    // Padding byte 0 is never valid.
    std::vector<uint8_t> badPadding = bytes(32, 4);
    badPadding[31] = 0;
    writeFile(dir.file("pad"), badPadding.data(), badPadding.size());
    // With -nopad openssl encrypts the 32 bytes as they are, so the bad last byte ends up where
    // the decryptor looks for padding. The 32 hex zeros are the same 16-byte IV that padBuf starts
    // with.
    ASSERT_EQ(0, run("openssl enc -e -aes-256-cbc -nopad -K " + toHex(KEY, 32) + " -iv " +
                     std::string(32, '0') + " -in " + dir.file("pad") + " -out " + dir.file("padct")));
    std::vector<uint8_t> padBuf(16, 0);
    std::vector<uint8_t> padCt = readBinaryFile(dir.file("padct"));
    padBuf.insert(padBuf.end(), padCt.begin(), padCt.end());

    std::vector<uint8_t> tableIndexTooBig = bytes(40, 1);
    tableIndexTooBig[0] = 0;
    tableIndexTooBig[1] = 101;

    // The short inputs miss their minimum by one byte: 31 against 16 + 16, 17 against 2 + 16, 15
    // against 16 and 1 against 2. The 40-byte one leaves 24 bytes after the IV, which is one and a
    // half blocks.
    struct
    {
        const char* name;
        CipherSetup setup;
        std::vector<uint8_t> input;
    } cases[] = {
        {"aes shorter than IV and a block", aes, bytes(31, 1)},
        {"aes with table shorter than index and a block", aesTable, bytes(17, 1)},
        {"aes not a multiple of the block size", aes, bytes(40, 1)},
        {"aes with bad padding", aes, padBuf},
        {"table index above the element count", aesTable, tableIndexTooBig},
        {"chacha20 shorter than the IV", chacha, bytes(15, 1)},
        {"chacha20 with table shorter than the index", chachaTable, bytes(1, 1)},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto dec = make(Transformer::decryptor, c.setup);
        std::vector<uint8_t> out(c.input.size() + 32);
        EXPECT_EQ(0u, dec->transform(c.input.data(), c.input.size(), 0, out.data()));

        // The decryptor that has just refused a buffer must decrypt a good packet next, so an
        // error may not leave state behind in its cipher context.
        auto enc = make(Transformer::encryptor, c.setup);
        std::vector<uint8_t> pt = bytes(20, 8);
        std::vector<uint8_t> ct(pt.size() + 32);
        size_t n = enc->transform(pt.data(), pt.size(), 0, ct.data());
        ASSERT_EQ(pt.size(), dec->transform(ct.data(), n, 0, out.data()));
        EXPECT_EQ(0, memcmp(pt.data(), out.data(), pt.size()));
    }

    // The smallest buffers that do decrypt: an empty ChaCha20 plaintext.
    auto enc = make(Transformer::encryptor, chachaTable);
    auto dec = make(Transformer::decryptor, chachaTable);
    uint8_t ct[34];
    uint8_t out[34];
    // A null input is fine with length 0, and the packet is just the index. Decrypting it returns
    // 0 as the plaintext length, the same value that a refused buffer gives.
    ASSERT_EQ(2u, enc->transform(nullptr, 0, 0, ct));
    EXPECT_EQ(0u, dec->transform(ct, 2, 0, out));
}

TEST_F(CryptoTransformerTest, MisconfiguredObjectsRefuseWork)
{
    CapturingLogger log;
    uint8_t in[32] = {};
    uint8_t out[64];

    // An unknown algorithm still yields an object, not null. Its mode falls back to none, and each
    // transform then returns 0, so callers must look at the result.
    std::unique_ptr<Transformer> unknown(Crypto::newEncryptor(Transformer::unknown, KEY, 256));
    EXPECT_EQ(Transformer::none, unknown->getMode());
    EXPECT_EQ(0u, unknown->transform(in, sizeof(in), 0, out));
    EXPECT_TRUE(log.count(ILogger::fatal, "Crypto", "no crypto") > 0);

    // Here the algorithm is valid and the mode alone is none, which must stop the work too.
    std::unique_ptr<Transformer> noMode(Crypto::newTransformer(Transformer::none, Transformer::aes256Cbc, KEY, 256));
    EXPECT_EQ(0u, noMode->transform(in, sizeof(in), 0, out));

    std::unique_ptr<Transformer> dec(Crypto::newDecryptor(Transformer::chacha20, KEY, 256));
    Transformer::EncryptionSource_t src = {in, sizeof(in)};
    EXPECT_EQ(0u, dec->encryptSources(&src, 1, out));
    EXPECT_TRUE(log.count(ILogger::fatal, "Crypto", "encryptSources called but this is a decryptor!") > 0);
}

TEST_F(CryptoTransformerTest, FillIvWritesThePrefix)
{
    std::unique_ptr<Transformer> enc(Crypto::newEncryptor(Transformer::aes256Cbc, KEY, 256));
    uint8_t iv[16] = {};
    // Without a table there is no index to report, so the return value is 0.
    EXPECT_EQ(0, enc->fillIv(iv));

    enc->setIvTable(ivTable().data(), ivTable().size());
    uint16_t v = enc->fillIv(iv);
    // The returned number has the byte order of the packet, not of the host, so it is compared
    // through memcpy. On a little-endian machine index 5 is stored as 0x00, 0x05 and returned as
    // 0x0500.
    uint16_t raw;
    memcpy(&raw, iv, sizeof(raw));
    EXPECT_EQ(raw, v);
    EXPECT_LT((iv[0] << 8) | iv[1], 100);

    // A null table of length 0 switches the object back to IVs without a table.
    enc->setIvTable(nullptr, 0);
    EXPECT_FALSE(enc->useIvTable());
}

// With an IV table, an encryptor uses every index of the table once before it repeats one, so a
// ChaCha20 keystream comes back only after the whole table; the packets still decrypt.
TEST_F(CryptoTransformerTest, IvTableIndicesWalkTheWholeTable)
{
    struct Case
    {
        const char* name;
        Transformer::Algorithm_t algo;
        size_t tableBytes;
        size_t span;        // distinct indices before the first repeat
    };
    // The span is the smaller of the table size and 65536, the number of values two index bytes
    // can hold. That is why 70000 elements still repeat after 65536 packets.
    const Case cases[] = {
        {"chacha20, 8192-byte table", Transformer::chacha20, 8192, 8192},
        {"aes, 100-byte table", Transformer::aes256Cbc, 100, 100},
        {"chacha20, table wider than the 16-bit index", Transformer::chacha20, 70000, 65536},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Declared before both transformers and so destroyed after them, which keeps the table
        // data valid while they exist.
        const std::vector<uint8_t> table = bytes(c.tableBytes, 0x5a);
        std::unique_ptr<Transformer> enc(Crypto::newEncryptor(c.algo, KEY, 256));
        std::unique_ptr<Transformer> dec(Crypto::newDecryptor(c.algo, KEY, 256));
        enc->setIvTable(table.data(), table.size());
        dec->setIvTable(table.data(), table.size());

        const std::vector<uint8_t> plain = bytes(40, 7);
        std::vector<uint8_t> out(plain.size() + 32);
        std::vector<uint8_t> back(out.size());
        std::vector<bool> seen(c.span, false);
        size_t first = 0;
        // Sends one packet more than the span. As each index is below the span and none repeats,
        // the first span packets must have used them all. For the 100-byte table these are packets
        // 0 to 99, and packet 100 must bring back the index of packet 0, which need not be 0.
        for (size_t n = 0; n <= c.span; n++)
        {
            size_t len = enc->transform(plain.data(), plain.size(), 0, out.data());
            ASSERT_GT(len, 0u);
            size_t index = (static_cast<size_t>(out[0]) << 8) | out[1];
            ASSERT_LT(index, c.span);
            if (n == 0)
                first = index;
            if (n < c.span)
            {
                ASSERT_FALSE(seen[index]) << "index " << index << " again after " << n << " packets";
                seen[index] = true;
            }
            else
            {
                EXPECT_EQ(first, index) << "the walk starts over";
            }
            // Decrypts a sample only: packets 0 and 97 for the 100-byte table, and 676 of the
            // 65537 packets in the largest case.
            if (n % 97 == 0)
            {
                ASSERT_EQ(plain.size(), dec->transform(out.data(), len, 0, back.data()));
                EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin()));
            }
        }
    }
}

namespace
{
    // The warning is the process's once: counted in a process of its own, so that no other test that
    // set up ChaCha20 with a table before has used it up.
    void chachaWithAnIvTableWarnsOnce()
    {
        CapturingLogger log;
        std::unique_ptr<Transformer> aes(Crypto::newEncryptor(Transformer::aes256Cbc, KEY, 256));
        aes->setIvTable(ivTable().data(), ivTable().size());
        std::unique_ptr<Transformer> plainChacha(Crypto::newEncryptor(Transformer::chacha20, KEY, 256));
        // Neither AES with a table nor ChaCha20 without one may warn. Exit code 1 marks a warning
        // that came too early, 2 a wrong count or text at the end.
        if (log.contains("IV table"))
            exit(1);

        std::unique_ptr<Transformer> a(Crypto::newEncryptor(Transformer::chacha20, KEY, 256));
        std::unique_ptr<Transformer> b(Crypto::newDecryptor(Transformer::chacha20, KEY, 256));
        // Three calls on two objects, an encryptor and a decryptor, must give one warning between
        // them. The 100 packets in its text are the table's element count.
        a->setIvTable(ivTable().data(), ivTable().size());
        b->setIvTable(ivTable().data(), ivTable().size());
        a->setIvTable(ivTable().data(), ivTable().size());
        exit(log.count(ILogger::warning, "Crypto", "ChaCha20 is used with an IV table: keystreams repeat once a stream has "
                       "sent 100 packets under one key") == 1 ? 0 : 2);
    }
}

TEST_F(CryptoTransformerDeathTest, ChaChaWithAnIvTableWarnsOnce)
{
    // In this style googletest starts the test binary afresh for the child, so the
    // once-per-process state is unused there. A plain fork would inherit it from the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(chachaWithAnIvTableWarnsOnce(), ::testing::ExitedWithCode(0), "");
}

// The object keeps no copy of its key once the cipher context holds it, nor after it is gone.
TEST_F(CryptoTransformerTest, KeyBytesDoNotStayInTheObject)
{
    // Raw storage with placement new keeps the object's bytes readable after the destructor has
    // run. Only memory inside the object is searched, not what it points to.
    alignas(Transformer) unsigned char storage[sizeof(Transformer)];
    auto holdsKey = [&] {
        return std::search(storage, storage + sizeof(storage), KEY, KEY + sizeof(KEY)) != storage + sizeof(storage);
    };
    for (Transformer::Mode_t mode : {Transformer::encryptor, Transformer::decryptor, Transformer::none})
    {
        SCOPED_TRACE(mode);
        // Clears what the previous mode left, so a match can come only from the current object.
        memset(storage, 0, sizeof(storage));
        Transformer* t = new (storage) Transformer(mode, Transformer::aes256Cbc, KEY, 256);
        // In mode none the key may still be found while the object lives. After destruction it
        // must be gone in all three modes.
        EXPECT_FALSE(holdsKey() && mode != Transformer::none) << "while in use";
        t->~Transformer();
        EXPECT_FALSE(holdsKey()) << "after destruction";
    }
}
