// Outgoing packets byte by byte (header, extension block and its padding, payload offsets), their
// encryption read back by the openssl command with a key Python derives, and received payloads
// decoded by a real codec against sox's own decoding.

#include "RtpPacket.h"
#include "RtpTestBytes.h"
#include "RtpUtils.h"

#include "../codecs/CodecTestSupport.h"
#include "../audio/AudioFixtures.h"

#include "Crypto.h"
#include "CryptoSharedConstants.h"
#include "CryptoTransformer.h"
#include "ThreadsafeObjectPool.h"
#include "UtilsText.h"

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

using AudioFixtures::run;

using namespace RtpTestBytes;

namespace
{
    // The text's bytes, then zero bytes up to n.
    Bytes text(const std::string& s, size_t n)
    {
        // resize also cuts, so a text longer than n would lose its end.
        Bytes out(s.begin(), s.end());
        out.resize(n, 0);
        return out;
    }

    Bytes zeros(size_t n)
    {
        return Bytes(n, 0);
    }

    // The binary form of the node id text that build() parses. The two have to be changed
    // together.
    const Bytes NODE_ID_BYTES = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    const Bytes PAYLOAD = {0xD1, 0xD2, 0xD3};

    // Fixed header with ssrc 0x11223344, seq 0x5566, ts 0x778899AA after the first two bytes.
    Bytes fixedHeader(uint8_t b0, uint8_t b1)
    {
        // In b0, 0x80 is RTP version 2 alone and 0x90 adds the extension bit. In b1 the top bit is
        // the marker above a 7-bit payload type, so 0xE5 is the marker with type 0x65.
        return {b0, b1, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0x11, 0x22, 0x33, 0x44};
    }

    // The inputs for one packet together with the sizes and bytes expected from them.
    struct BuildCase
    {
        const char* name;
        bool extension;             // false: no block at all
        uint16_t flags;
        uint8_t priority;
        // Bit 0x01 stands for the alias, 0x02 for the node id, 0x04 for the subchannel tag and
        // 0x08 for the transmit id. Items that are present go out in this order, and absent ones
        // take no space.
        uint8_t payloadFlags;
        _SonvekAlias_t alias;
        uint16_t subchannelTag;
        uint32_t txId;
        uint8_t payloadType;
        bool marker;
        // Counted before padding and including the four base bytes: with all items, 4 + 16 + 16 +
        // 2 + 4 = 42.
        size_t extensionSize;       // what the writer returns
        // 12 bytes of fixed header, 4 of extension prefix, then the extension rounded up to whole
        // words: 42 becomes 44 and the payload starts at 60. Without an extension it starts at 12.
        size_t payloadOffset;
        Bytes wire;
    };

    // Other tests depend on the order. The first case must be the largest packet, because the
    // encryption test expects its work area to grow once. The second must stay the 15-byte packet
    // without an extension, which the failed encryption test picks by index.
    std::vector<BuildCase> buildCases()
    {
        _SonvekAlias_t blank;
        RtpUtils::clearAlias(&blank);
        // The expected bytes are spelled out by hand instead of being computed by the code under
        // test. The word count after the profile leaves out the four prefix bytes: 22 extension
        // bytes are padded to 24, so it says 6.
        return {
            {"all four items: 42 bytes padded to 11 words", true, 0x0001, 9, 0x0F, txAlias("alpha"), 0xABCD,
             0xDEADBEEF, 0, false, 42, 60,
             cat({fixedHeader(0x90, 0x00),
                  {0x07, 0x78, 0x00, 0x0B},                     // profile 0x0778, 11 words
                  {0x00, 0x01, 0x09, 0x0F},                     // flags, priority, all items
                  text("alpha", 16), NODE_ID_BYTES,
                  {0xAB, 0xCD}, {0xDE, 0xAD, 0xBE, 0xEF},
                  zeros(2),                                     // pad to a whole word
                  PAYLOAD})},
            {"no extension: payload at 12, marker and a 7-bit payload type", false, 0, 0, 0, blank, 0, 0, 0xE5,
             true, 0, 12, cat({fixedHeader(0x80, 0xE5), PAYLOAD})},
            {"base only: one word", true, 0x0040, 7, 0x00, blank, 0, 0, 0, false, 4, 20,
             cat({fixedHeader(0x90, 0x00),
                  {0x07, 0x78, 0x00, 0x01},
                  {0x00, 0x40, 0x07, 0x00},
                  PAYLOAD})},
            {"alias only: five words", true, 0x0000, 200, 0x01, txAlias("alpha"), 0, 0, 0, false, 20, 36,
             cat({fixedHeader(0x90, 0x00),
                  {0x07, 0x78, 0x00, 0x05},
                  {0x00, 0x00, 0xC8, 0x01},
                  text("alpha", 16),
                  PAYLOAD})},
            {"alias of exactly 16 bytes goes out without a zero byte", true, 0, 1, 0x01,
             txAlias("abcdefghijklmnop"), 0, 0, 0, false, 20, 36,
             cat({fixedHeader(0x90, 0x00),
                  {0x07, 0x78, 0x00, 0x05},
                  {0x00, 0x00, 0x01, 0x01},
                  text("abcdefghijklmnop", 16),
                  PAYLOAD})},
            {"trailing spaces become zero bytes, inner ones stay", true, 0, 1, 0x01, txAlias("bo b  "), 0, 0, 0,
             false, 20, 36,
             cat({fixedHeader(0x90, 0x00),
                  {0x07, 0x78, 0x00, 0x05},
                  {0x00, 0x00, 0x01, 0x01},
                  text("bo b", 16),
                  PAYLOAD})},
            {"a blank alias keeps its first byte", true, 0, 1, 0x01, blank, 0, 0, 0, false, 20, 36,
             cat({fixedHeader(0x90, 0x00),
                  {0x07, 0x78, 0x00, 0x05},
                  {0x00, 0x00, 0x01, 0x01},
                  text(" ", 16),
                  PAYLOAD})},
            {"specializer after the text", true, 0x0020, 3, 0x01, txAlias("ops", true, 0x1234), 0, 0, 0, false, 20,
             36,
             cat({fixedHeader(0x90, 0x00),
                  {0x07, 0x78, 0x00, 0x05},
                  {0x00, 0x20, 0x03, 0x01},
                  {0x6F, 0x70, 0x73, 0x00, 0x12, 0x34}, zeros(10),
                  PAYLOAD})},
            {"specializer with a 20-byte alias keeps 13 bytes of text", true, 0x0020, 3, 0x01,
             txAlias("abcdefghijklmnopqrst", true, 0xBEEF), 0, 0, 0, false, 20, 36,
             cat({fixedHeader(0x90, 0x00),
                  {0x07, 0x78, 0x00, 0x05},
                  {0x00, 0x20, 0x03, 0x01},
                  text("abcdefghijklm", 13), {0x00, 0xBE, 0xEF},
                  PAYLOAD})},
            {"specializer bytes stay out without the mute flag", true, 0x0000, 3, 0x01,
             txAlias("ops", true, 0x1234), 0, 0, 0, false, 20, 36,
             cat({fixedHeader(0x90, 0x00),
                  {0x07, 0x78, 0x00, 0x05},
                  {0x00, 0x00, 0x03, 0x01},
                  text("ops", 16),
                  PAYLOAD})},
            {"alias and node id: nine words", true, 0x0000, 5, 0x03, txAlias("alpha"), 0, 0, 0, false, 36, 52,
             cat({fixedHeader(0x90, 0x00),
                  {0x07, 0x78, 0x00, 0x09},
                  {0x00, 0x00, 0x05, 0x03},
                  text("alpha", 16), NODE_ID_BYTES,
                  PAYLOAD})},
            {"alias and subchannel tag: 22 bytes padded to 24", true, 0x0000, 5, 0x05, txAlias("alpha"), 0xABCD, 0,
             0, false, 22, 40,
             cat({fixedHeader(0x90, 0x00),
                  {0x07, 0x78, 0x00, 0x06},
                  {0x00, 0x00, 0x05, 0x05},
                  text("alpha", 16), {0xAB, 0xCD},
                  zeros(2),
                  PAYLOAD})},
            {"subchannel tag and transmit id: 10 bytes padded to 12", true, 0x0000, 5, 0x0C, blank, 0x0102,
             0x03040506, 0, false, 10, 28,
             cat({fixedHeader(0x90, 0x00),
                  {0x07, 0x78, 0x00, 0x03},
                  {0x00, 0x00, 0x05, 0x0C},
                  {0x01, 0x02}, {0x03, 0x04, 0x05, 0x06},
                  zeros(2),
                  PAYLOAD})},
        };
    }

    // Builds the case into the packet the way the transmit path does: extension data into a cleared
    // block, skeleton with the payload, then the header.
    void build(RtpPacket& p, const BuildCase& c, size_t* extensionSize)
    {
        // The node id is passed in for each case with an extension, also where its item bit is
        // clear, so those cases show that the bit alone decides whether it is sent.
        _SonvekNodeId_t nodeId;
        // A failed ASSERT returns from this helper but not from the test that called it, which
        // then carries on with whatever the packet holds.
        ASSERT_TRUE(Utils::nodeIdFromString("{a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf}", &nodeId));
        // The block starts as zeros because the writer returns a size without padding, and the
        // padding on the wire is expected to be zero.
        uint8_t block[RtpUtils::TX_HEADER_BLOCK_SIZE] = {};
        *extensionSize = 0;
        if (c.extension)
        {
            *extensionSize = RtpUtils::buildSonvekHeader(c.flags, c.priority, c.payloadFlags, block, &c.alias,
                                                         &nodeId, c.subchannelTag, c.txId);
        }
        // The skeleton comes first, as it sets the packet's size and puts the payload behind the
        // room kept for the header. buildHeader then fills that room and needs the same extension
        // size, since it refuses a block that does not fit in front of the payload.
        ASSERT_TRUE(p.buildSkeleton(*extensionSize, PAYLOAD.data(), PAYLOAD.size()));
        ASSERT_TRUE(p.buildHeader(c.payloadType, c.marker, 0x11223344, 0x5566, 0x778899AA,
                                  c.extension ? block : nullptr, *extensionSize, HDREXT_SONVEK_PROFILE_ID_STANDARD));
    }

    Bytes bytesOf(RtpPacket& p)
    {
        // A copy, so it can still be compared after the packet has been built or loaded again.
        return Bytes(p.getBuffer(), p.getBuffer() + p.getSize());
    }
}

TEST(RtpPacketTest, BuildsHeaderExtensionAndPayloadByteForByte)
{
    // One packet for every case, larger and smaller in turn: nothing of an earlier packet may show
    // through the header, the block or its padding.
    RtpPacket p;
    for (const BuildCase& c : buildCases())
    {
        SCOPED_TRACE(c.name);
        size_t extensionSize = 0;
        build(p, c, &extensionSize);
        EXPECT_EQ(c.extensionSize, extensionSize);
        EXPECT_EQ(c.wire, bytesOf(p));

        const uint8_t* b = p.getBuffer();
        // The readers are run over the finished bytes, so writer and readers are checked against
        // the same expected layout.
        EXPECT_EQ(SONVEK_ACCEPTED_RTP_VERSION, RtpUtils::getVersion(b));
        EXPECT_EQ(c.extension, RtpUtils::getExtensionFlag(b));
        EXPECT_EQ(c.payloadOffset, RtpUtils::getHeaderSize(b));
        EXPECT_EQ(b + c.payloadOffset, RtpUtils::getPayloadPtr(b));
        EXPECT_EQ(PAYLOAD.size(), RtpUtils::getPayloadSize(b, p.getSize()));
        // One case passes 0xE5 as the type. The reader must return its low seven bits, 0x65, and
        // leave the top bit to the marker.
        EXPECT_EQ(c.payloadType & 0x7F, RtpUtils::getPayloadType(b));
        EXPECT_EQ(c.marker, RtpUtils::getMarkerBit(b));
        EXPECT_EQ(0x5566, RtpUtils::getSequenceNumber(b));
        EXPECT_EQ(0x778899AAu, RtpUtils::getTimestamp(b));
        EXPECT_EQ(0x11223344u, RtpUtils::getSsrc(b));
        if (c.extension)
        {
            // Offset 16 is the 12-byte fixed header plus the 4-byte prefix. The base extension of
            // flags, priority and item bits begins there.
            EXPECT_EQ(0, memcmp(RtpUtils::getSonvekBaseExtensionPtr(b), c.wire.data() + 16, 4));
        }
    }
}

TEST(RtpPacketTest, RefusesShortInputAndAHeaderWithoutRoom)
{
    // One byte less than the fixed RTP header. The constructor has no return value to report this
    // with, so the refusal shows as a size of 0.
    const Bytes eleven(11, 0x80);
    RtpPacket fromShort(eleven.data(), eleven.size());
    EXPECT_EQ(0u, fromShort.getSize());

    RtpPacket p;
    const Bytes twelve = fixedHeader(0x80, 0x00);
    ASSERT_TRUE(p.loadFrom(twelve.data(), twelve.size()));
    // A refused load must not disturb the packet loaded before it, which is why the twelve bytes
    // are compared after both refusals.
    EXPECT_FALSE(p.loadFrom(eleven.data(), eleven.size()));
    EXPECT_FALSE(p.loadFrom(nullptr, 20));
    EXPECT_EQ(twelve, bytesOf(p));

    // A skeleton sized without an extension has no room for a 20-byte block in front of its
    // payload: the header is refused and the payload stays where it is.
    ASSERT_TRUE(p.buildSkeleton(0, PAYLOAD.data(), PAYLOAD.size()));
    // Taken after the skeleton and before the header, so the comparison below covers the space in
    // front of the payload as well as the payload.
    Bytes before = bytesOf(p);
    uint8_t block[RtpUtils::TX_HEADER_BLOCK_SIZE] = {};
    EXPECT_FALSE(p.buildHeader(0, false, 1, 2, 3, block, 20, HDREXT_SONVEK_PROFILE_ID_STANDARD));
    EXPECT_EQ(before, bytesOf(p));
}

TEST(RtpPacketTest, PooledPacketComesBackEmptyWithItsStorage)
{
    ThreadsafeObjectPool<RtpPacket> pool;
    RtpPacket* p = static_cast<RtpPacket*>(pool.allocatePooledObject());
    ASSERT_NE(nullptr, p);

    Bytes big(1000, 0x5A);
    // Takes 12 + 4 + 44 + 1000 = 1060 bytes of packet storage. The four samples loaded next add 8
    // bytes, which gives the lower bound checked further down.
    ASSERT_TRUE(p->buildSkeleton(44, big.data(), big.size()));
    const int16_t pcm[4] = {1, 2, 3, 4};
    p->loadPcm(pcm, 4);
    p->setProcData(7);
    p->setUsedPcm(2);
    const size_t grown = p->getAllocatedMemorySize();
    EXPECT_GE(grown, sizeof(RtpPacket) + 1060 + 8);

    // Smaller packets fit into what is there.
    const uint8_t* storage = p->getBuffer();
    // The last size equals the first one, so the storage must serve again at its full extent and
    // not only for smaller packets.
    for (size_t n : {10u, 500u, 1000u})
    {
        ASSERT_TRUE(p->buildSkeleton(44, big.data(), n));
        EXPECT_EQ(storage, p->getBuffer());
    }
    EXPECT_EQ(grown, p->getAllocatedMemorySize());

    // From here p serves only for comparing addresses. The pool is expected to hand the same
    // object out again, and the checks go through the new pointer.
    p->release();
    RtpPacket* again = static_cast<RtpPacket*>(pool.allocatePooledObject());
    ASSERT_EQ(p, again);
    EXPECT_EQ(0u, again->getSize());
    // The PCM must look absent even though its memory is still held: the allocated size further
    // down stays as it was before the release.
    EXPECT_EQ(nullptr, again->getPcmBuffer());
    EXPECT_EQ(0u, again->getPcmSize());
    EXPECT_EQ(0u, again->getUsedPcm());
    EXPECT_EQ(0u, again->getProcData());
    EXPECT_EQ(grown, again->getAllocatedMemorySize());
    again->release();
}

namespace
{
    // Lower-case digits for the openssl command line, where the 16-byte IV becomes 32 characters.
    std::string hex(const uint8_t* p, size_t n)
    {
        static const char* digits = "0123456789abcdef";
        std::string s;
        for (size_t i = 0; i < n; i++)
        {
            s += digits[p[i] >> 4];
            s += digits[p[i] & 0x0F];
        }
        return s;
    }

    void writeFile(const std::string& path, const uint8_t* p, size_t n)
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
    }

    // A file that is missing reads as no bytes, so a comparison with expected content fails
    // instead of throwing.
    Bytes readFile(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
}

TEST(RtpPacketTest, EncryptsTheWholePacketInPlaceAsOpensslReadsIt)
{
    // The group's key: PBKDF2 of the password's bytes with the fixed salt, derived here by Python.
    const std::string password = "00112233445566778899aabbccddeeff0badc0de";
    AudioFixtures::TempDir dir;
    int rc = -1;
    // The password is hex text and is turned into bytes before the derivation. Salt and iteration
    // count come from Crypto's constants, but the PBKDF2 itself is Python's, so an error in
    // Crypto's derivation cannot cancel itself out.
    std::string key = run("python3 -c \"import hashlib,sys; print(hashlib.pbkdf2_hmac('sha1', bytes.fromhex('" + password +
                              "'), b'" + Crypto::KDF_FIXED_SALT + "', " + std::to_string(Crypto::KDF_ITERATIONS) +
                              ", 32).hex())\"",
                          &rc);
    ASSERT_EQ(0, rc) << key;
    // 32 key bytes make 64 digits. The cut drops whatever follows them, such as the line end that
    // print adds.
    key = key.substr(0, 64);

    uint8_t* ourKey = nullptr;
    ASSERT_TRUE(Crypto::aesKeyFromPasswordhexString(password.c_str(), &ourKey));
    // The derived key is the caller's to free. The holder is declared before the transformer and
    // so is destroyed after it.
    std::unique_ptr<uint8_t[]> keyHolder(ourKey);
    std::unique_ptr<Crypto::Transformer> enc(Crypto::newEncryptor(Crypto::Transformer::aes256Cbc, ourKey, 256));
    ASSERT_NE(nullptr, enc);

    // One work area serves all the packets in the loop, so that its cache misses can be counted at
    // the end.
    SmartBuffer<unsigned char> work;
    RtpPacket p;
    for (const BuildCase& c : buildCases())
    {
        SCOPED_TRACE(c.name);
        size_t extensionSize = 0;
        build(p, c, &extensionSize);
        ASSERT_TRUE(p.encrypt(enc.get(), &work));

        // Layout: 16 bytes of IV, then the CBC ciphertext of the whole packet, padded to blocks.
        const size_t expected = 16 + (c.wire.size() / 16 + 1) * 16;
        // CBC padding adds at least one byte, hence the + 1 on the block count. The first case has
        // 63 bytes: 63 / 16 + 1 = 4 blocks, so 64 bytes of ciphertext and 80 with the IV.
        ASSERT_EQ(expected, p.getSize());
        // The IV is left out of the file because openssl takes it on the command line. Both files
        // are written anew for each case.
        writeFile(dir.file("ct.bin"), p.getBuffer() + 16, p.getSize() - 16);
        // openssl removes the padding as it decrypts, so the output has to equal the original
        // packet in length as well as in content.
        std::string said = run("openssl enc -d -aes-256-cbc -K " + key + " -iv " + hex(p.getBuffer(), 16) + " -in '" +
                                   dir.file("ct.bin") + "' -out '" + dir.file("pt.bin") + "'",
                               &rc);
        ASSERT_EQ(0, rc) << said;
        EXPECT_EQ(c.wire, readFile(dir.file("pt.bin")));
    }

    // The largest packet came first: the work area grew once and served every other.
    EXPECT_EQ(1u, work.getCacheMisses());
}

TEST(RtpPacketTest, FailedEncryptionLeavesThePlaintext)
{
    const uint8_t key[32] = {1, 2, 3};
    // A decryptor stands in for the encryptor to get a transformer that fails: CBC decryption
    // works on whole 16-byte blocks.
    std::unique_ptr<Crypto::Transformer> dec(Crypto::newDecryptor(Crypto::Transformer::aes256Cbc, key, 256));
    ASSERT_NE(nullptr, dec);

    RtpPacket p;
    size_t extensionSize = 0;
    // The second case has no extension and is 12 + 3 = 15 bytes long, one short of a block.
    build(p, buildCases()[1], &extensionSize);
    const Bytes plain = bytesOf(p);
    SmartBuffer<unsigned char> work;

    // Without a transformer the call must fail before it has touched the packet, which the
    // comparison confirms.
    EXPECT_FALSE(p.encrypt(nullptr, &work));
    EXPECT_EQ(plain, bytesOf(p));
    // A transformer that cannot produce anything from these bytes (15 are no ciphertext).
    EXPECT_FALSE(p.encrypt(dec.get(), &work));
    EXPECT_EQ(plain, bytesOf(p));
}

namespace
{
    // Adds nothing to the codec fixture except a suite name of its own for the decoding tests.
    class RtpDecodeTest : public CodecTest::CodecFixture
    {
    };
}

TEST_F(RtpDecodeTest, DecodesThePayloadAfterTheExtensionAsSoxDoes)
{
    // 20 ms of a 1 kHz tone in u-law, made and decoded by sox.
    AudioFixtures::TempDir dir;
    int rc = -1;
    // 0.02 seconds at 8000 samples per second are 160 samples, and u-law uses one byte for each.
    // That is the 160 checked for both the encoded file and the reference.
    std::string said = run("sox -n -r 8000 -c 1 -t ul '" + dir.file("tone.ul") + "' synth 0.02 sine 1000 vol 0.5", &rc);
    ASSERT_EQ(0, rc) << said;
    // The reference is signed 16-bit little-endian PCM that sox decodes from the same u-law file,
    // so both decoders start from identical bytes.
    said = run("sox -t ul -r 8000 -c 1 '" + dir.file("tone.ul") + "' -t raw -e signed -b 16 -L '" + dir.file("tone.raw") +
                   "'",
               &rc);
    ASSERT_EQ(0, rc) << said;
    const Bytes ulaw = readFile(dir.file("tone.ul"));
    ASSERT_EQ(160u, ulaw.size());
    const std::vector<int16_t> reference = AudioFixtures::readRaw(dir.file("tone.raw"));
    ASSERT_EQ(160u, reference.size());

    CodecTest::BuiltInMap m({8000, 1});
    // Payload type 0 is PCMU, the u-law codec, in the standard RTP audio profile. The test owns
    // the decoder it gets and starts it before use.
    std::unique_ptr<IDecoder> pcmu(m.map.getDecoderByPayloadType(0));
    ASSERT_TRUE(pcmu && pcmu->start());

    // The payload sits behind a full extension block, as a talker sends it.
    uint8_t block[RtpUtils::TX_HEADER_BLOCK_SIZE] = {};
    _SonvekAlias_t alias = txAlias("alpha");
    // The returned size goes to both build calls below, which keeps the payload directly behind
    // the padded block.
    size_t ext = RtpUtils::buildSonvekHeader(0, 1, 0x0F, block, &alias, nullptr, 7, 8);
    RtpPacket sent;
    ASSERT_TRUE(sent.buildSkeleton(ext, ulaw.data(), ulaw.size()));
    ASSERT_TRUE(sent.buildHeader(0, true, 1, 2, 3, block, ext, HDREXT_SONVEK_PROFILE_ID_STANDARD));

    std::vector<int16_t> scratch(RtpPacket::MAX_DECODED_SAMPLES);
    // A second packet is made from the finished bytes, as on reception, so the decoder finds the
    // payload through the header alone and not through anything remembered from building.
    RtpPacket p(sent.getBuffer(), sent.getSize());
    // Has to be set before decoding, which yields nothing without it.
    p.setPcmDecodingBuffer(scratch.data());
    ASSERT_EQ(160, p.decodeToPcm(pcmu.get()));
    ASSERT_EQ(160u, p.getPcmSize());
    EXPECT_EQ(reference, std::vector<int16_t>(p.getPcmBuffer(), p.getPcmBuffer() + 160));

    // Trimming walks the unplayed samples and stops at their end.
    EXPECT_EQ(100u, p.trimPcmBuffer(100));
    // After 100 samples are trimmed the buffer begins at sample 100 and 60 remain. Asking for 1000
    // therefore reports the 60 actually removed, and a further call reports 0.
    EXPECT_EQ(reference[100], p.getPcmBuffer()[0]);
    EXPECT_EQ(60u, p.trimPcmBuffer(1000));
    EXPECT_EQ(0u, p.getPcmSize());
    EXPECT_EQ(0u, p.trimPcmBuffer(1));

    // The PCM is the packet's own copy: the shared scratch area may be reused at once.
    ASSERT_EQ(160, p.decodeToPcm(pcmu.get()));
    // The second decode started from a fully trimmed packet and still delivered 160 samples, so
    // trimming uses up the PCM but not the payload. Clearing the scratch area now must not reach
    // the packet's samples.
    std::fill(scratch.begin(), scratch.end(), 0);
    EXPECT_EQ(reference, std::vector<int16_t>(p.getPcmBuffer(), p.getPcmBuffer() + 160));
}

TEST_F(RtpDecodeTest, NothingDecodedLeavesNoPcm)
{
    CodecTest::BuiltInMap m({8000, 1});
    std::unique_ptr<IDecoder> pcmu(m.map.getDecoderByPayloadType(0));
    ASSERT_TRUE(pcmu && pcmu->start());
    std::vector<int16_t> scratch(RtpPacket::MAX_DECODED_SAMPLES);
    // Loaded into each packet before decoding, so that a failed decode has old samples to clear
    // away. Without them an empty result would prove nothing.
    const int16_t earlier[3] = {5, 6, 7};

    // Exactly the 12-byte fixed header, so a payload would begin where the packet ends.
    Bytes headerOnly = fixedHeader(0x80, 0x00);
    // The extension bit and a length word of 200 words behind a 4-byte payload.
    Bytes lengthPastEnd = cat({fixedHeader(0x90, 0x00), {0x07, 0x78, 0x00, 0xC8}, {1, 2, 3, 4}});
    // The bit announces an extension, but the packet ends where the four prefix bytes should be,
    // so there is no length word to read.
    Bytes extensionBitWithoutBlock = fixedHeader(0x90, 0x00);
    // A well-formed packet with 160 payload bytes. In the cases that use it, the missing decoder
    // or the missing decoding area is the sole reason for failing.
    Bytes fine = cat({fixedHeader(0x80, 0x00), Bytes(160, 0xFF)});

    struct Case
    {
        const char* name;
        // Points at the byte strings above, which have to stay alive as long as the table does.
        const Bytes* bytes;
        bool decoder;
        bool scratch;
    };
    const Case cases[] = {
        {"no payload", &headerOnly, true, true},
        {"extension length past the end", &lengthPastEnd, true, true},
        {"extension bit without a block", &extensionBitWithoutBlock, true, true},
        {"no decoder", &fine, false, true},
        {"no decoding area", &fine, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RtpPacket p(c.bytes->data(), c.bytes->size());
        p.loadPcm(earlier, 3);
        ASSERT_EQ(3u, p.getPcmSize());
        // A null pointer here stands for a packet that was never given a decoding area.
        p.setPcmDecodingBuffer(c.scratch ? scratch.data() : nullptr);
        // Zero samples is the answer for each kind of failure. The PCM must then be gone
        // completely, both pointer and size, so that the three old samples cannot be played as if
        // they were new.
        EXPECT_EQ(0, p.decodeToPcm(c.decoder ? pcmu.get() : nullptr));
        EXPECT_EQ(0u, p.getPcmSize());
        EXPECT_EQ(nullptr, p.getPcmBuffer());
    }

    // Loading from a null pointer must also drop the earlier samples, even though the count passed
    // with it is 3.
    RtpPacket p(fine.data(), fine.size());
    p.loadPcm(earlier, 3);
    p.loadPcm(nullptr, 3);
    EXPECT_EQ(0u, p.getPcmSize());
}
