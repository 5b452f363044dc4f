/*
 * Checks relay framing byte by byte: building messages, converting headers between host and
 * network order, wrapping frames in WebSocket, reading them back, and the UDP frame, counter and
 * rating rules. Outbound messages take buffers from a pool and land in a collecting queue, where
 * the tests read the built bytes. Those bytes have a little-endian header; a copy is converted for
 * TLS, and the converted copy is what goes inside a WebSocket frame. The frame reader undoes both
 * steps and hands out host-order frames, so its output is compared with the bytes as built.
 */
#include "ProtocolUtils.h"
#include "RelayFrameReader.h"
#include "RelayTestSupport.h"

#include "BufferPool.h"
#include "ReferencedBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace ProtocolUtils;
using RelayTest::CollectingQueue;
using RelayTest::hex;
using RelayTest::unhex;

namespace
{
    constexpr uint32_t MASK_KEY = 0xA1B2C3D4;

    // What a peer does to a WebSocket payload, written out independently of the code under test.
    std::vector<uint8_t> unmaskAndInvert(const std::vector<uint8_t>& ws, size_t headerLen)
    {
        // The header length includes the key, so the key is the last four header bytes; with a
        // 6-byte header it starts at offset 2.
        const uint8_t* key = ws.data() + headerLen - 4;
        std::vector<uint8_t> out;
        // The key index starts at the payload's first byte, so payload byte 5 uses key byte 1.
        for (size_t i = headerLen; i < ws.size(); i++)
            out.push_back(static_cast<uint8_t>(~(ws[i] ^ key[(i - headerLen) % 4])));
        return out;
    }

    // Feeds the wire in pieces, drains the complete frames after each piece and joins them into
    // one byte string. It stops at the first error; without one, the last result is rrNeedMore,
    // also for an empty wire. The chunk must not be 0, or the loop would not advance.
    std::vector<uint8_t> readAll(RelayFrameReader& r, const std::vector<uint8_t>& wire, size_t chunk,
                                 RelayFrameReader::Result_t* last = nullptr)
    {
        std::vector<uint8_t> out;
        RelayFrameReader::Result_t res = RelayFrameReader::rrNeedMore;
        for (size_t off = 0; off < wire.size(); off += chunk)
        {
            r.append(wire.data() + off, std::min(chunk, wire.size() - off));
            uint8_t* f;
            size_t n;
            // One piece can complete several frames, so next is called until it stops giving them,
            // and each frame is copied out before the following call.
            while ((res = r.next(&f, &n)) == RelayFrameReader::rrFrame)
                out.insert(out.end(), f, f + n);
            if (res != RelayFrameReader::rrNeedMore)
                break;
        }
        if (last != nullptr)
            *last = res;
        return out;
    }

    // One message with its expected bytes at each stage. The send function returns the frame size,
    // which must equal the length of the memory bytes.
    struct FrameCase
    {
        const char* name;
        std::function<size_t(OutboundMessage&)> send;
        OpCode_t op;
        std::string memory;             // as built: op, txn, payloadSize little-endian (host order)
        std::string tls;                // on TLS: the same header big-endian
        std::string wsHead;             // WebSocket head and length bytes, before the key
    };

    std::string repeatHex(const char* byteHex, size_t n)
    {
        std::string s;
        for (size_t i = 0; i < n; i++)
            s += byteHex;
        return s;
    }
}

TEST(ProtocolFraming, AnnotatedFramesRoundTripOnEveryTransport)
{
    // A blob payload is a 2-byte token plus the data, after a 10-byte header: 113 gives a 125-byte
    // frame, the last with a 7-bit WebSocket length, and 114 gives 126, the first that needs two
    // length bytes.
    const std::vector<uint8_t> blob113(113, 0x5A);
    const std::vector<uint8_t> blob114(114, 0x5A);
    // Two bytes are left for the token, so the payload is exactly MAX_PAYLOAD_SIZE.
    const std::vector<uint8_t> blobMax(MAX_PAYLOAD_SIZE - 2, 0x5A);
    // This is 29 bytes, the 1d in the size field; with the header it is 39, which the WebSocket
    // length byte shows as a7 because the mask bit 80 is set.
    const std::string json = "7b22616c696173223a225a6fc3abe28692f09f9880222c226e223a357d";  // {"alias":"Zoë→😀","n":5}

    const FrameCase cases[] = {
        {"empty frame", [](OutboundMessage& m) { return m.send(7); }, hello,
         //   ver flg  op    txn       size
         "01 00 1300 07000000 0000", "01 00 0013 00000007 0000", "82 8a"},
        {"JSON with non-ASCII text as raw UTF-8",
         [](OutboundMessage& m) {
             m.put("alias", "Zoë→😀");
             m.put("n", static_cast<uint32_t>(5));
             return m.send(0x01020304);
         },
         hello, "01 00 1300 04030201 1d00" + json, "01 00 0013 01020304 001d" + json, "82 a7"},
        {"blob token 0x1234 at offset 10",
         [](OutboundMessage& m) {
             const uint8_t b[] = {0xAA, 0xBB, 0xCC};
             return m.send(0, b, sizeof(b), 0x1234);
         },
         //                                     token blob
         forwardStreamMessage, "01 00 0900 00000000 0500 1234 aabbcc", "01 00 0009 00000000 0005 1234 aabbcc",
         "82 8f"},
        {"125-byte frame: 7-bit WebSocket length",
         [&](OutboundMessage& m) { return m.send(0, blob113.data(), blob113.size(), 1); }, forwardStreamMessage,
         "01 00 0900 00000000 7300 0001" + repeatHex("5a", 113), "01 00 0009 00000000 0073 0001" + repeatHex("5a", 113),
         "82 fd"},
        {"126-byte frame: 2-byte WebSocket length",
         [&](OutboundMessage& m) { return m.send(0, blob114.data(), blob114.size(), 1); }, forwardStreamMessage,
         "01 00 0900 00000000 7400 0001" + repeatHex("5a", 114), "01 00 0009 00000000 0074 0001" + repeatHex("5a", 114),
         "82 fe 007e"},
        {"largest payload accepted (31744)",
         [&](OutboundMessage& m) { return m.send(0, blobMax.data(), blobMax.size(), 1); }, forwardStreamMessage,
         "01 00 0900 00000000 007c 0001" + repeatHex("5a", blobMax.size()),
         "01 00 0009 00000000 7c00 0001" + repeatHex("5a", blobMax.size()), "82 fe 7c0a"},
    };

    BufferPool pool;
    for (const FrameCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CollectingQueue q;
        OutboundMessage m(&pool, &q, c.op);
        const std::vector<uint8_t> memory = unhex(c.memory);
        ASSERT_EQ(memory.size(), c.send(m));
        ASSERT_EQ(1u, q.size());
        const std::vector<uint8_t> built = q.bytes(0);
        EXPECT_EQ(hex(memory), hex(built));

        // Converted on a copy, because headerToNetworkOrder works in place and built is still
        // needed for the comparisons below.
        std::vector<uint8_t> tls = built;
        headerToNetworkOrder(tls.data());
        EXPECT_EQ(hex(unhex(c.tls)), hex(tls));

        // Pieces of 3 split the 10-byte header, so the reader must keep a partial header between
        // appends.
        RelayFrameReader tlsReader(false);
        RelayFrameReader::Result_t last;
        std::vector<uint8_t> back = readAll(tlsReader, tls, 3, &last);
        EXPECT_EQ(RelayFrameReader::rrNeedMore, last);
        // A partial frame also ends in rrNeedMore, so the size check is what proves that the whole
        // frame came back.
        ASSERT_EQ(built.size(), back.size());
        EXPECT_EQ(0, memcmp(built.data(), back.data(), back.size()));

        std::vector<uint8_t> ws;
        buildWebSocketFrame(tls.data(), tls.size(), MASK_KEY, ws);
        const std::vector<uint8_t> head = unhex(c.wsHead);
        ASSERT_GT(ws.size(), head.size() + 4);
        EXPECT_EQ(hex(head), hex(std::vector<uint8_t>(ws.begin(), ws.begin() + head.size())));
        // The key follows the length, most significant byte first.
        EXPECT_EQ("a1b2c3d4", hex(std::vector<uint8_t>(ws.begin() + head.size(), ws.begin() + head.size() + 4)));
        // The key counts as part of the header: 2 + 4 bytes for the short cases, 4 + 4 for those
        // with a 2-byte length.
        EXPECT_EQ(head.size() + 4, webSocketHeaderSize(tls.size()));
        EXPECT_EQ(hex(tls), hex(unmaskAndInvert(ws, head.size() + 4)));

        RelayFrameReader wsReader(true);
        // Pieces of 7 cut across the 4-byte key cycle, so unmasking must not depend on where an
        // append ends.
        back = readAll(wsReader, ws, 7, &last);
        EXPECT_EQ(RelayFrameReader::rrNeedMore, last);
        ASSERT_EQ(built.size(), back.size());
        EXPECT_EQ(0, memcmp(built.data(), back.data(), back.size()));
    }
}

// The header conversion swaps op, txn and payload size only. The token behind them is already
// big-endian, and swapping it too would turn 1234 into 3412 for the receiver.
TEST(ProtocolFraming, BlobTokenIsBigEndianInMemoryAndOnEveryTransport)
{
    BufferPool pool;
    CollectingQueue q;
    OutboundMessage m(&pool, &q, forwardStreamMessage);
    const uint8_t b[] = {1, 2};
    // The frame is 10 header bytes, 2 of token and 2 of blob; at 14 bytes the WebSocket header is
    // 2 + 4, hence the 6 below.
    ASSERT_EQ(14u, m.send(0, b, sizeof(b), 0x1234));
    std::vector<uint8_t> mem = q.bytes(0);
    std::vector<uint8_t> tls = mem;
    headerToNetworkOrder(tls.data());
    std::vector<uint8_t> ws;
    buildWebSocketFrame(tls.data(), tls.size(), MASK_KEY, ws);
    std::vector<uint8_t> wsInner = unmaskAndInvert(ws, 6);

    for (const std::vector<uint8_t>* v : {&mem, &tls, &wsInner})
    {
        EXPECT_EQ(0x12, (*v)[10]);
        EXPECT_EQ(0x34, (*v)[11]);
    }
    // The UDP datagram content from the engine is the frame as built: little-endian header fields.
    EXPECT_EQ("0900", hex({mem[2], mem[3]}));
    EXPECT_EQ("0400", hex({mem[8], mem[9]}));
}

TEST(ProtocolFraming, WebSocketEightByteLengthIsWrittenButRefusedOnRead)
{
    std::vector<uint8_t> payload(65536);
    // A changing pattern makes a shifted or wrongly keyed byte show up in the comparison.
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> ws;
    buildWebSocketFrame(payload.data(), payload.size(), MASK_KEY, ws);
    ASSERT_EQ(14u + 65536u, ws.size());
    // The ff is the mask bit plus 127, which announces an 8-byte length; 65536 is 0x10000, and the
    // key closes the 14 header bytes.
    EXPECT_EQ("82ff0000000000010000a1b2c3d4", hex(std::vector<uint8_t>(ws.begin(), ws.begin() + 14)));
    std::vector<uint8_t> back = unmaskAndInvert(ws, 14);
    EXPECT_EQ(0, memcmp(payload.data(), back.data(), payload.size()));

    // No relay frame needs 65536 bytes: the reader drops the link before buffering the payload.
    RelayFrameReader r(true);
    // Only the header is appended, so the refusal cannot depend on payload bytes.
    r.append(ws.data(), 14);
    uint8_t* f;
    size_t n;
    EXPECT_EQ(RelayFrameReader::rrInvalidPayloadSize, r.next(&f, &n));
    EXPECT_STREQ("invalid payload size", RelayFrameReader::reason(RelayFrameReader::rrInvalidPayloadSize));
}

TEST(ProtocolFraming, ReadingRules)
{
    struct Case
    {
        const char* name;
        bool webSocket;
        std::string wire;
        std::vector<std::string> frames;    // as handed out, header in host order
        RelayFrameReader::Result_t end;
    };

    // Relay frames in network order and their host-order forms.
    const std::string hello0 = "01 00 0013 00000000 0000";
    const std::string hello0Host = "01 00 1300 00000000 0000";
    const std::string rt = "01 00 000a 00000005 0002 7b7d";
    const std::string rtHost = "01 00 0a00 05000000 0200 7b7d";
    // Relay frames travel bit-inverted inside WebSocket, so the unmasked cases need just this
    // inversion. The result is hex without spaces.
    auto inv = [](const std::string& h) {
        std::vector<uint8_t> v = unhex(h);
        for (auto& c : v)
            c = static_cast<uint8_t>(~c);
        return hex(v);
    };

    // Lengths decide many cases. A relay frame is at most 31754 bytes (7c0a), so 7c0b is one too
    // many; 0b announces 11 bytes while an inner header with size 0 accounts for 10; and
    // 0000000100000010 has a low half of 16, which would pass the limit if the upper half were
    // dropped.
    const Case cases[] = {
        {"two frames back to back", false, hello0 + rt, {hello0Host, rtHost}, RelayFrameReader::rrNeedMore},
        {"version 0", false, "00 00 0013 00000000 0000", {}, RelayFrameReader::rrInvalidProtocolVersion},
        {"version 2 on a well-formed frame", false, "02 00 0013 00000000 0000", {},
         RelayFrameReader::rrInvalidProtocolVersion},
        {"payload 31745 refused from the header alone", false, "01 00 0009 00000000 7c01", {},
         RelayFrameReader::rrInvalidPayloadSize},
        {"flags are not examined", false, "01 ff 0013 00000000 0000", {"01 ff 1300 00000000 0000"},
         RelayFrameReader::rrNeedMore},
        {"unknown op passes to the dispatcher", false, "01 00 00ff 00000000 0000", {"01 00 ff00 00000000 0000"},
         RelayFrameReader::rrNeedMore},
        {"unmasked binary frame", true, "82 0a" + inv(hello0), {hello0Host}, RelayFrameReader::rrNeedMore},
        {"text, ping and close frames skipped", true,
         "81 03 616263" + std::string("89 00") + "88 02 03e8" + "82 0c" + inv(rt), {rtHost},
         RelayFrameReader::rrNeedMore},
        {"masked binary with zero key", true, "82 8a 00000000" + inv(hello0), {hello0Host}, RelayFrameReader::rrNeedMore},
        {"binary frame shorter than a header", true, "82 09" + inv("01 00 0013 00000000 00"), {},
         RelayFrameReader::rrInvalidPayloadSize},
        {"relay size disagrees with the WebSocket size", true, "82 0b" + inv(hello0 + "00"), {},
         RelayFrameReader::rrInvalidPayloadSize},
        {"WebSocket length beyond a relay frame", true, "82 7e 7c0b", {}, RelayFrameReader::rrInvalidPayloadSize},
        {"8-byte length with upper bytes set", true, "82 7f 0000000100000010", {},
         RelayFrameReader::rrInvalidPayloadSize},
        {"8-byte length in range", true, "82 7f 000000000000000a" + inv(hello0), {hello0Host},
         RelayFrameReader::rrNeedMore},
        {"bad version inside WebSocket", true, "82 0a" + inv("02 00 0013 00000000 0000"), {},
         RelayFrameReader::rrInvalidProtocolVersion},
        {"frame after an error is not read", false, "00 00 0013 00000000 0000" + hello0, {},
         RelayFrameReader::rrInvalidProtocolVersion},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each wire is read once byte by byte and once in a single append, as all of them are
        // shorter than 1000 bytes; both ways must give the same frames and the same result.
        for (size_t chunk : {size_t(1), size_t(1000)})
        {
            RelayFrameReader r(c.webSocket);
            std::vector<uint8_t> wire = unhex(c.wire);
            std::vector<std::string> got;
            RelayFrameReader::Result_t res = RelayFrameReader::rrNeedMore;
            // Feeding ends at the first error, so res keeps the failing result for the check
            // below.
            for (size_t off = 0; off < wire.size() && res == RelayFrameReader::rrNeedMore; off += chunk)
            {
                r.append(wire.data() + off, std::min(chunk, wire.size() - off));
                uint8_t* f;
                size_t n;
                while ((res = r.next(&f, &n)) == RelayFrameReader::rrFrame)
                    got.push_back(hex(std::vector<uint8_t>(f, f + n)));
            }
            // Passing the expected text through unhex and hex removes its spaces, so both sides
            // compare in one form.
            std::vector<std::string> want;
            for (const auto& w : c.frames)
                want.push_back(hex(unhex(w)));
            EXPECT_EQ(want, got);
            EXPECT_EQ(c.end, res);
            if (res != RelayFrameReader::rrNeedMore)
            {
                // The failure stays until the link is rebuilt.
                uint8_t* f;
                size_t n;
                const std::vector<uint8_t> good = unhex(hello0);
                r.append(good.data(), good.size());
                EXPECT_EQ(c.end, r.next(&f, &n));
            }
        }
    }
    EXPECT_STREQ("invalid protocol version", RelayFrameReader::reason(RelayFrameReader::rrInvalidProtocolVersion));
}

TEST(ProtocolFraming, ParseAndTypedGets)
{
    BufferPool pool;
    CollectingQueue q;

    // The empty message is queued first and the other second, which is why they are found at
    // bytes(0) and bytes(1) below.
    OutboundMessage empty(&pool, &q, hello);
    empty.send(0);
    OutboundMessage m(&pool, &q, hello);
    m.put("s", "text");
    m.put("s", "replaced");
    nlohmann::json nested = {{"k", 1}};
    m.put("o", nested);
    m.send(9);

    ReferencedBuffer* rbEmpty = pool.allocate(q.bytes(0).data(), q.bytes(0).size());
    InboundMessage inEmpty(rbEmpty);
    // With no payload there is no JSON to parse, and parse reports false.
    EXPECT_FALSE(inEmpty.parse());
    rbEmpty->__release_a_reference();

    const std::string text = R"({"s":"x","u16":65535,"big":65536,"neg":-1,"f":1.5,"b":true,"u64":18446744073709551615})";
    std::vector<uint8_t> frame = unhex("01 00 1300 09000000 0000");
    // The size field is little-endian at offset 8 and the text is 86 bytes, so the low byte is
    // enough; a text over 255 bytes would need frame[9] as well.
    frame[8] = static_cast<uint8_t>(text.size());
    frame.insert(frame.end(), text.begin(), text.end());
    ReferencedBuffer* rb = pool.allocate(frame.data(), frame.size());
    InboundMessage in(rb);
    EXPECT_EQ(9u, in.getTxnId());
    EXPECT_EQ(hello, in.getHeaderWithBlobToken()->op);
    ASSERT_TRUE(in.parse());

    std::string s = "untouched";
    EXPECT_TRUE(in.get("s", s));
    EXPECT_EQ("x", s);
    // The starting values of 7 show that a failed get leaves its target alone.
    uint16_t u16 = 7;
    uint32_t u32 = 7;
    uint64_t u64 = 7;
    bool b = false;
    nlohmann::json j;
    EXPECT_TRUE(in.get("u16", u16));
    EXPECT_EQ(65535, u16);
    // 65536 is one past the uint16_t range, so the next get must refuse it rather than cut it down
    // to 0.
    u16 = 7;
    EXPECT_FALSE(in.get("big", u16));
    EXPECT_TRUE(in.get("big", u32));
    EXPECT_EQ(65536u, u32);
    u32 = 7;
    // Negative, fractional, string and missing values all fail for an unsigned target instead of
    // being converted.
    EXPECT_FALSE(in.get("neg", u32));
    EXPECT_FALSE(in.get("f", u32));
    EXPECT_FALSE(in.get("s", u32));
    EXPECT_FALSE(in.get("missing", u32));
    EXPECT_EQ(7u, u32);
    EXPECT_EQ(7, u16);
    EXPECT_TRUE(in.get("u64", u64));
    EXPECT_EQ(UINT64_MAX, u64);
    // Types must match: a number is not read as a bool, nor a bool as a string.
    EXPECT_FALSE(in.get("u16", b));
    EXPECT_TRUE(in.get("b", b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(in.get("b", s));
    EXPECT_TRUE(in.get("f", j));
    EXPECT_EQ(1.5, j.get<double>());

    // A broken payload keeps what the last good parse gave.
    rb->getBuffer()[10 + text.size() - 1] = ',';
    // The closing brace was overwritten in the buffer itself, so the text is no longer valid JSON.
    EXPECT_FALSE(in.parse());
    EXPECT_TRUE(in.get("s", s));
    EXPECT_EQ("x", s);
    // A buffer shorter than its header claims is not read past its end.
    ReferencedBuffer* shortRb = pool.allocate(frame.data(), frame.size() - 1);
    // The header claims 86 payload bytes and only 85 are there.
    InboundMessage shortIn(shortRb);
    EXPECT_FALSE(shortIn.parse());
    shortRb->__release_a_reference();
    rb->__release_a_reference();

    // Later puts replace earlier values; nested values are kept whole.
    std::vector<uint8_t> sent = q.bytes(1);
    // The object prints its keys in sorted order, so "o" precedes "s" although it was put later;
    // offset 10 skips the header.
    EXPECT_EQ(R"({"o":{"k":1},"s":"replaced"})", std::string(sent.begin() + 10, sent.end()));
}

TEST(ProtocolFraming, OversizedOrUnbufferedMessagesAreNotQueued)
{
    BufferPool pool;
    CollectingQueue q;

    // {"p":"..."} is 8 bytes of syntax around the text.
    OutboundMessage fits(&pool, &q, apiMessage);
    // 31736 letters plus 8 make exactly 31744, so the frame reaches MAX_FRAME_SIZE; with one more
    // letter send returns 0 and queues nothing.
    fits.put("p", std::string(MAX_PAYLOAD_SIZE - 8, 'a').c_str());
    EXPECT_EQ(MAX_FRAME_SIZE, fits.send(0));
    OutboundMessage tooBig(&pool, &q, apiMessage);
    tooBig.put("p", std::string(MAX_PAYLOAD_SIZE - 7, 'a').c_str());
    EXPECT_EQ(0u, tooBig.send(0));

    std::vector<uint8_t> blob(MAX_PAYLOAD_SIZE - 1);
    OutboundMessage blobs(&pool, &q, forwardStreamMessage);
    // With the 2-byte token, blob.size() - 1 bytes fill the payload limit exactly and blob.size()
    // bytes pass it by one.
    EXPECT_EQ(MAX_FRAME_SIZE, blobs.send(0, blob.data(), blob.size() - 1, 1));
    EXPECT_EQ(0u, blobs.send(0, blob.data(), blob.size(), 1));
    EXPECT_EQ(2u, q.size());

    // The queue still holds references to two frames, so a limit of two leaves no buffer for a
    // third and send returns 0.
    pool.setMaxActiveObjects(2);
    OutboundMessage noBuffer(&pool, &q, hello);
    EXPECT_EQ(0u, noBuffer.send(0));
    EXPECT_EQ(2u, q.size());
}

TEST(ProtocolFraming, UdpFramesFromTheRelayAreCheckedAndConverted)
{
    struct Case
    {
        const char* name;
        std::string datagramContent;
        bool accepted;
        std::string host;
    };
    // The blob frame's payload of 3 is a 2-byte token and one data byte; the last case claims 4
    // with the same 3 present.
    const Case cases[] = {
        {"blob frame", "01 00 0009 00000000 0003 1234 aa", true, "01 00 0900 00000000 0300 1234 aa"},
        {"shorter than a header", "01 00 0009 00000000 00", false, ""},
        {"version 2", "02 00 0009 00000000 0003 1234 aa", false, ""},
        {"payload 31745", "01 00 0009 00000000 7c01 1234 aa", false, ""},
        {"payload longer than the datagram", "01 00 0009 00000000 0004 1234 aa", false, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> d = unhex(c.datagramContent);
        // An accepted frame is converted to host order in place, so d itself holds the result to
        // compare.
        EXPECT_EQ(c.accepted, acceptUdpFrameFromRelay(d.data(), d.size()));
        if (c.accepted)
        {
            EXPECT_EQ(hex(unhex(c.host)), hex(d));
        }
    }
}

TEST(ProtocolFraming, RoundTripRatingTable)
{
    // Rows come in pairs, the first and last value of a band, so an off-by-one at a border fails;
    // 100 and above rate 1.
    const std::pair<uint32_t, uint32_t> rows[] = {
        {0, 100}, {1, 100}, {2, 90}, {4, 90}, {5, 80}, {9, 80}, {10, 70}, {14, 70}, {15, 60}, {19, 60},
        {20, 50}, {24, 50}, {25, 40}, {29, 40}, {30, 30}, {39, 30}, {40, 20}, {49, 20}, {50, 10}, {74, 10},
        {75, 5}, {99, 5}, {100, 1}, {0xFFFFFFFF, 1},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.second, rateRoundtrip(r.first)) << "rtMs " << r.first;
}

TEST(ProtocolFraming, DatagramCounterRule)
{
    struct Row
    {
        uint32_t last;
        uint32_t ctr;
        bool accepted;
    };
    // The counter is judged by ctr - last modulo 2^32, where 1 to 0x7FFFFFFF counts as ahead. From
    // 0xFFFFFFF0 to 5 is 21 steps and accepted; from 5 to 0xFFFFFFF0 is 0xFFFFFFEB and rejected. A
    // last of 0 is outside that rule, which is why 0x90000000 is accepted there.
    const Row rows[] = {
        {100, 100, false},                  // duplicate
        {100, 99, false},                   // replayed
        {100, 101, true},
        {100, 124, true},
        {100, 125, true},                   // a gap of 25 lost datagrams no longer kills the path
        {100, 100 + 0x7FFFFFFFu, true},     // half the counter space ahead
        {100, 100 + 0x80000000u, false},    // that far ahead counts as behind
        {0xFFFFFFFF, 1, true},              // the wrap (0 is skipped by senders)
        {0xFFFFFFF0, 5, true},
        {5, 0xFFFFFFF0, false},
        {0, 1, true},                       // nothing accepted yet: any counter
        {0, 0x90000000, true},
        {0, 0, false},                      // 0 is never sent
        {7, 0, false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.accepted, isUdpCounterAcceptable(r.last, r.ctr)) << r.last << " then " << r.ctr;

    // Adding one to 0xFFFFFFFF wraps to 0, a value the receiver rejects, so the sender goes on to
    // 1.
    EXPECT_EQ(1u, nextUdpTxCounter(0xFFFFFFFF));
    EXPECT_EQ(1u, nextUdpTxCounter(0));
    EXPECT_EQ(6u, nextUdpTxCounter(5));
}
