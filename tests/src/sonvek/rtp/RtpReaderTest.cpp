// The receive side of the header helpers: which datagrams pass the first check, how the engine's
// extension is read back, and serial-number distances across wraps.

#include "RtpPacket.h"
#include "RtpTestBytes.h"
#include "RtpUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

using namespace RtpTestBytes;

namespace
{
    // The fixed header with a chosen first byte: version in the top two bits, then padding 0x20,
    // extension 0x10 and the CSRC count in the low four. So 0x80 is a plain version 2 packet, 0x90
    // announces an extension block and 0x81 one CSRC.
    Bytes fixedHeader(uint8_t b0)
    {
        return {b0, 0x00, 0x12, 0x34, 0x00, 0x00, 0x10, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};
    }

    // A packet as a talker's engine sends it, through the writer and the packet builder.
    Bytes sent(uint16_t flags, uint8_t prio, uint8_t items, const std::string& alias, bool specializer,
               uint16_t specializerValue, const Bytes& nodeId, uint16_t tag, uint32_t tid, size_t payload = 4)
    {
        // Alias and node id are handed to the writer whatever items says; the item bits decide
        // what goes out: 0x01 the alias, 0x02 the node id, 0x0C the tag and the transmit id.
        _SonvekAlias_t a = txAlias(alias, specializer, specializerValue);
        _SonvekNodeId_t node = {};
        memcpy(node.id, nodeId.data(), std::min<size_t>(nodeId.size(), 16));
        uint8_t block[RtpUtils::TX_HEADER_BLOCK_SIZE] = {};
        size_t ext = RtpUtils::buildSonvekHeader(flags, prio, items, block, &a, &node, tag, tid);
        Bytes body(payload, 0x5A);
        RtpPacket p;
        p.buildSkeleton(ext, body.data(), body.size());
        p.buildHeader(0, false, 0x01020304, 7, 8, block, ext, HDREXT_SONVEK_PROFILE_ID_STANDARD);
        return Bytes(p.getBuffer(), p.getBuffer() + p.getSize());
    }
}

TEST(RtpReaderTest, FirstCheckRefusesWhatIsNotRtpOfThisShape)
{
    struct Case
    {
        const char* name;
        Bytes bytes;
        bool valid;
    };
    // The CSRC case carries the four bytes its count promises, so it is the count itself that is
    // refused. Extension lengths count 32-bit words behind the four-byte block header: 0x0001
    // needs 4 bytes and fits exactly, 0x0002 needs 8 with 4 there, and 0xFFFF needs 262140 with 64
    // there.
    const Case cases[] = {
        {"empty", {}, false},
        {"eleven bytes", {0x80, 0x00, 0x12, 0x34, 0x00, 0x00, 0x10, 0x00, 0xAA, 0xBB, 0xCC}, false},
        {"plain twelve bytes", fixedHeader(0x80), true},
        {"padding bit is free", fixedHeader(0xA0), true},
        {"version 1", fixedHeader(0x40), false},
        {"version 3", fixedHeader(0xC0), false},
        {"one CSRC", cat({fixedHeader(0x81), Bytes(4, 0)}), false},
        {"RTCP sender report with one report block", {0x81, 0xC8, 0x00, 0x0C, 1, 2, 3, 4, 5, 6, 7, 8}, false},
        {"RTCP with a count of zero passes", {0x80, 0xC9, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}, true},
        {"extension bit, no block header", fixedHeader(0x90), false},
        {"extension bit, half a block header", cat({fixedHeader(0x90), {0x07, 0x78}}), false},
        {"empty extension block", cat({fixedHeader(0x90), {0x07, 0x78, 0x00, 0x00}}), true},
        {"block exactly fills", cat({fixedHeader(0x90), {0x07, 0x78, 0x00, 0x01}, Bytes(4, 0)}), true},
        {"block one word past the end", cat({fixedHeader(0x90), {0x07, 0x78, 0x00, 0x02}, Bytes(4, 0)}), false},
        {"largest length word", cat({fixedHeader(0x90), {0x07, 0x78, 0xFF, 0xFF}, Bytes(64, 0)}), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.valid, RtpUtils::doesRtpPacketSeemValid(c.bytes.data(), c.bytes.size()));
        RtpUtils::_ExtendedParsedSonvekRtpHeaderExtension_t hdr;
        if (!c.valid)
        {
            // What fails the first check never yields a header, and the result is a clean one.
            memset(&hdr, 0x77, sizeof(hdr));
            // The 0x77 fill shows that the parser itself resets the result: leftover bytes would
            // give a txId of 0x77777777.
            EXPECT_FALSE(RtpUtils::parseHeaderStandard(c.bytes.data(), c.bytes.size(), &hdr));
            EXPECT_EQ(RtpUtils::hetUnknown, hdr.type);
            EXPECT_TRUE(RtpUtils::isAliasEmpty(&hdr.fixed.alias));
            EXPECT_EQ(0u, hdr.fixed.txId);
        }
    }
    EXPECT_FALSE(RtpUtils::doesRtpPacketSeemValid(nullptr, 12));
}

TEST(RtpReaderTest, BlocksThatAreNotTheEnginesExtensionReadAsNone)
{
    // The base word carries a non-zero flags byte, so a parser that read it by mistake would fail
    // the flags check at the end.
    const Bytes base = {0x00, 0x40, 0x05, 0x00};
    struct Case
    {
        const char* name;
        Bytes bytes;
    };
    // Without the extension bit, everything after the fixed header is payload; with length 0 the
    // base lies behind the block and is payload too. Twelve words are 48 bytes, the base plus 44
    // zeros, so that block is complete and is refused for its length alone.
    const Case cases[] = {
        {"no extension bit", cat({fixedHeader(0x80), {0x07, 0x78, 0x00, 0x01}, base})},
        {"blob profile", cat({fixedHeader(0x90), {0x07, 0x79, 0x00, 0x01}, base})},
        {"foreign profile", cat({fixedHeader(0x90), {0xBE, 0xDE, 0x00, 0x01}, base})},
        {"length 0", cat({fixedHeader(0x90), {0x07, 0x78, 0x00, 0x00}, base})},
        {"length 12 words", cat({fixedHeader(0x90), {0x07, 0x78, 0x00, 0x0C}, base, Bytes(44, 0)})},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // These packets must pass the first check, so that the refusal below comes from the
        // extension block and not from a malformed packet.
        ASSERT_TRUE(RtpUtils::doesRtpPacketSeemValid(c.bytes.data(), c.bytes.size()));
        RtpUtils::_ExtendedParsedSonvekRtpHeaderExtension_t hdr;
        EXPECT_FALSE(RtpUtils::parseHeaderStandard(c.bytes.data(), c.bytes.size(), &hdr));
        EXPECT_EQ(RtpUtils::hetUnknown, hdr.type);
        EXPECT_EQ(0u, hdr.fixed.base.flags);
    }
}

TEST(RtpReaderTest, ReadsBackWhatTheWriterSent)
{
    // Sixteen different bytes, so a node id read from a shifted offset would not compare equal.
    // Each case passes it to the writer, but only the one with item bit 0x02 set expects it back.
    const Bytes node = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    struct Case
    {
        const char* name;
        Bytes bytes;
        uint16_t flags;
        uint8_t prio;
        std::string alias;      // 16 bytes as the receiver keeps it
        bool hasSpecializer;
        uint16_t specializer;
        bool hasNode;
        uint16_t tag;
        uint32_t tid;
    };
    const std::string blank(16, ' ');
    // In the specializer case the alias leaves as "ops", 0x00, 0x12, 0x34 and blanks; the reader
    // returns 0x1234 and blanks from the zero byte on. A sixteen-byte alias has no room for a zero
    // byte, hence no specializer, and an alias that was not sent reads as sixteen blanks.
    const Case cases[] = {
        {"base only", sent(0x0040, 3, 0, "", false, 0, node, 0, 0), 0x0040, 3, blank, false, 0, false, 0, 0},
        {"sixteen-byte alias", sent(0x0002, 1, 0x01, "ABCDEFGHIJKLMNOP", false, 0, node, 0, 0), 0x0002, 1,
         "ABCDEFGHIJKLMNOP", false, 0, false, 0, 0},
        // A shorter alias ends in a zero byte: it reads as an alias with specializer 0.
        {"short alias", sent(0, 9, 0x01, "alpha", false, 0, node, 0, 0), 0, 9, "alpha           ", true, 0, false, 0,
         0},
        {"specializer", sent(0x0020, 0, 0x01, "ops", true, 0x1234, node, 0, 0), 0x0020, 0, "ops             ", true,
         0x1234, false, 0, 0},
        {"all four items", sent(0x1200, 255, 0x0F, "bravo", false, 0, node, 0xBEEF, 0xCAFEF00D), 0x1200, 255,
         "bravo           ", true, 0, true, 0xBEEF, 0xCAFEF00D},
        {"tag and transmit id only", sent(0, 2, 0x0C, "", false, 0, node, 7, 70000), 0, 2, blank, false, 0, false, 7,
         70000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RtpUtils::_ExtendedParsedSonvekRtpHeaderExtension_t hdr;
        ASSERT_TRUE(RtpUtils::doesRtpPacketSeemValid(c.bytes.data(), c.bytes.size()));
        ASSERT_TRUE(RtpUtils::parseHeaderStandard(c.bytes.data(), c.bytes.size(), &hdr));
        EXPECT_EQ(RtpUtils::hetSonvekStandard, hdr.type);
        EXPECT_EQ(c.flags, hdr.fixed.base.flags);
        EXPECT_EQ(c.prio, hdr.fixed.base.txPriority);
        EXPECT_EQ(c.alias, std::string(reinterpret_cast<const char*>(hdr.fixed.alias.id), 16));
        EXPECT_EQ(c.hasSpecializer, hdr.aliasContainsSpecializer);
        EXPECT_EQ(c.specializer, hdr.specializer);
        EXPECT_EQ(c.hasNode ? node : Bytes(16, 0), Bytes(hdr.fixed.nodeId.id, hdr.fixed.nodeId.id + 16));
        EXPECT_EQ(c.tag, hdr.fixed.subChannelTag);
        EXPECT_EQ(c.tid, hdr.fixed.txId);
    }
}

TEST(RtpReaderTest, ItemsThatDoNotFitTheBlockReadAsAbsent)
{
    // Flags announce all four items but the block holds the base and the alias only (5 words): the
    // payload behind the block must not be taken for the node id.
    Bytes packet = cat({fixedHeader(0x90), {0x07, 0x78, 0x00, 0x05}, {0x00, 0x00, 0x04, 0x0F},
                        {'z', 'u', 'l', 'u', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes(40, 0xEE)});
    // Five words are 20 bytes: 4 of base and 16 of alias. The 40 bytes of 0xEE behind them would
    // be enough for the other items, so the block length, not the end of the datagram, has to stop
    // the parser.
    RtpUtils::_ExtendedParsedSonvekRtpHeaderExtension_t hdr;
    ASSERT_TRUE(RtpUtils::parseHeaderStandard(packet.data(), packet.size(), &hdr));
    // The item byte is kept as received, so a bit set in it does not prove that the item was
    // there.
    EXPECT_EQ(0x0Fu, hdr.fixed.base.extensionPayloadFlags);
    EXPECT_EQ("zulu            ", std::string(reinterpret_cast<const char*>(hdr.fixed.alias.id), 16));
    EXPECT_EQ(Bytes(16, 0), Bytes(hdr.fixed.nodeId.id, hdr.fixed.nodeId.id + 16));
    EXPECT_EQ(0u, hdr.fixed.subChannelTag);
    EXPECT_EQ(0u, hdr.fixed.txId);

    // Item flags 0 with more than four words: the alias is there all the same.
    Bytes legacy = cat({fixedHeader(0x90), {0x07, 0x78, 0x00, 0x05}, {0x00, 0x00, 0x01, 0x00},
                        {'e', 'c', 'h', 'o', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
    // hdr still holds the first result, with item flags 0x0F and the zulu alias, so this also
    // checks that a parse replaces what was there.
    ASSERT_TRUE(RtpUtils::parseHeaderStandard(legacy.data(), legacy.size(), &hdr));
    EXPECT_EQ("echo            ", std::string(reinterpret_cast<const char*>(hdr.fixed.alias.id), 16));
    EXPECT_EQ(0u, hdr.fixed.base.extensionPayloadFlags);
}

TEST(RtpReaderTest, SerialDistancesCrossTheWrap)
{
    struct Case
    {
        uint16_t a;
        uint16_t b;
        int32_t seq;
    };
    // The distance is a minus b modulo 65536, read as a signed number: 0 - 65535 gives 1, and 2 -
    // 65534 gives 4, because 65534 lies two before the wrap.
    const Case seqCases[] = {{5, 3, 2}, {3, 5, -2}, {0, 65535, 1}, {65535, 0, -1}, {2, 65534, 4}, {100, 100, 0}};
    for (const Case& c : seqCases)
    {
        EXPECT_EQ(c.seq, RtpUtils::seqDistance(c.a, c.b)) << c.a << " - " << c.b;
    }
    // 0xFFFFFFB0 lies 80 before the 32-bit wrap, so going on to 80 past it is a distance of 160.
    EXPECT_EQ(160, RtpUtils::tsDistance(80, 0xFFFFFFB0u));
    EXPECT_EQ(-160, RtpUtils::tsDistance(0xFFFFFFB0u, 80));
    EXPECT_EQ(2000, RtpUtils::tsDistance(3000, 1000));
}
