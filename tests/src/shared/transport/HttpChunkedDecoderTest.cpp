/*
 * Feeds chunked HTTP bodies to the decoder and checks its verdict, the decoded bytes and how much
 * input it leaves. One table lists bodies to accept and the other bodies to refuse, and both go
 * through decode, which plays the part of a connection: it joins new bytes to those not yet taken
 * and offers them again. A decoder carries its state between calls, so decode makes a new one for
 * a run. The limits are small enough for short strings to reach them.
 */
#include "HttpChunkedDecoder.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
    // Limit for the decoded bytes of the whole body, added up over its chunks.
    constexpr size_t kMaxBody = 24;
    // Limit for one line without its line end: "1;" and 22 letters make 24 and pass, 23 letters
    // make 25 and fail.
    constexpr size_t kMaxLine = 24;

    struct Outcome
    {
        HttpChunkedDecoder::Result_t rc = HttpChunkedDecoder::crMore;
        std::string body;
        size_t left = 0;                // bytes the decoder did not take
        std::string failure;
    };

    // Feeds the bytes in pieces of at most step bytes, keeping what the decoder leaves as its caller
    // does, until it is done or fails. Every case is fed whole, in 8-byte pieces and byte by byte:
    // one body must get one verdict however its bytes arrive.
    Outcome decode(const std::string& wire, size_t step)
    {
        HttpChunkedDecoder d(kMaxBody, kMaxLine);
        Outcome out;
        std::string pending;
        size_t fed = 0;
        while (out.rc == HttpChunkedDecoder::crMore && fed < wire.size())
        {
            const size_t n = std::min(step, wire.size() - fed);
            pending.append(wire, fed, n);
            fed += n;
            size_t used = 0;
            // The decoder appends to out.body, so the body builds up over the calls, and reports
            // in used how many of the offered bytes it took.
            out.rc = d.consume(pending.data(), pending.size(), &used, out.body);
            EXPECT_LE(used, pending.size());
            // What was not taken stays at the front and is offered again before the next piece.
            pending.erase(0, used);
        }
        // Counts bytes offered but not taken as well as bytes not yet fed. With "HTTP/1.1" behind
        // the body the sum is 8 for any step: fed whole the 8 are pending, fed singly they are
        // still in wire.
        out.left = pending.size() + (wire.size() - fed);
        out.failure = d.failure();
        return out;
    }
}

TEST(HttpChunkedDecoder, BodiesFedWholeInPiecesAndByteByByte)
{
    struct Case
    {
        const char* name;
        std::string wire;
        const char* body;
        size_t left;
    };
    // Sizes are hexadecimal: "A" announces 10 bytes and "b" 11. In the last row the trailer lines
    // have 18, 18 and 21 bytes, 57 together, which passes because the line limit applies to them
    // one by one.
    const Case cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", 0},
        {"upper- and lower-case hex", "A\r\n0123456789\r\nb\r\nabcdef-ghij\r\n0\r\n\r\n", "0123456789abcdef-ghij", 0},
        {"extensions, a trailer, bare LF", "3;name=\"v\"\r\nabc\n2 ; x\nde\r\n0\nX-Sum: 1\r\n\r\n", "abcde", 0},
        {"leading zeros", "0003\r\nxyz\r\n000\r\n\r\n", "xyz", 0},
        {"bytes after the body stay", "1\r\nx\r\n0\r\n\r\nHTTP/1.1", "x", 8},
        {"empty body", "0\r\n\r\n", "", 0},
        // Lines of exactly the limit; the 7 bytes before each put its CR last in an 8-byte piece.
        {"chunk-size line of the limit", "2\r\nxy\r\n1;" + std::string(22, 'e') + "\r\nz\r\n0\r\n\r\n", "xyz", 0},
        {"trailer line of the limit", "7\r\nabcdefg\r\n0\r\nX: " + std::string(21, 'v') + "\r\n\r\n", "abcdefg", 0},
        {"trailer lines together above the limit, a continuation",
         "0\r\nA: " + std::string(15, 'a') + "\r\nB: " + std::string(15, 'b') + "\r\n\t" + std::string(20, 'c') +
             "\r\n\r\n",
         "", 0},
    };
    for (const Case& c : cases)
    {
        for (size_t step : {c.wire.size(), size_t{8}, size_t{1}})
        {
            SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(step));
            const Outcome out = decode(c.wire, step);
            EXPECT_EQ(HttpChunkedDecoder::crDone, out.rc) << out.failure;
            EXPECT_EQ(c.body, out.body);
            EXPECT_EQ(c.left, out.left);
        }
    }
}

TEST(HttpChunkedDecoder, RefusesMalformedFramingAndPassedLimits)
{
    struct Case
    {
        const char* name;
        std::string wire;
        const char* failure;
    };
    // Hexadecimal 19 is 25, one above the body limit, as is 10 plus 9 (16 + 9); both are refused
    // at the size line, before the data arrives. The size that would wrap is 1 modulo 2^64, so a
    // sum without an overflow check would take it for a one-byte chunk.
    const Case cases[] = {
        {"size not hexadecimal", "x\r\n", "chunk size is not a hexadecimal number"},
        {"empty size line", "\r\n", "chunk size is not a hexadecimal number"},
        {"text after the size", "5 junk\r\nhello\r\n", "chunk size followed by text that is not an extension"},
        {"data longer than its size", "5\r\nhelloX\r\n0\r\n\r\n", "chunk data longer than its size"},
        {"CR then junk after the data", "5\r\nhello\rX", "chunk data longer than its size"},
        {"control byte in an extension", std::string("1;a\x01\r\nx\r\n0\r\n\r\n"), "control byte in a chunk-size line"},
        {"one chunk above the body limit", "19\r\n", "body above the size limit"},
        {"chunks adding up above the limit", "10\r\n0123456789abcdef\r\n9\r\n", "body above the size limit"},
        {"size that would wrap round", "10000000000000000000001\r\n", "body above the size limit"},
        {"size line that never ends", "1;" + std::string(40, 'e'), "chunk-size line too long"},
        {"size line one byte above the limit", "1;" + std::string(23, 'e') + "\r\nx\r\n0\r\n\r\n",
         "chunk-size line too long"},
        {"malformed trailer", "0\r\nno colon\r\n\r\n", "malformed trailer"},
        {"continuation without a field before it", "0\r\n folded\r\n\r\n", "malformed trailer"},
        {"trailer that never ends", "0\r\nX: " + std::string(40, 'v'), "trailer line too long"},
        {"trailer line one byte above the limit, then the end", "0\r\nX: " + std::string(22, 'v') + "\r\n\r\n",
         "trailer line too long"},
        {"too many trailer fields", "0\r\n" + [] {
             // These lines are far shorter than the line limit, so only their number can cause the
             // refusal.
             std::string t;
             for (int i = 0; i < 65; ++i)
                 t += "F: " + std::to_string(i) + "\r\n";
             return t;
         }() + "\r\n",
         "too many trailer fields"},
    };
    for (const Case& c : cases)
    {
        for (size_t step : {c.wire.size(), size_t{8}, size_t{1}})
        {
            SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(step));
            const Outcome out = decode(c.wire, step);
            EXPECT_EQ(HttpChunkedDecoder::crFailed, out.rc);
            EXPECT_EQ(c.failure, out.failure);
            // Chunks decoded before the error may already be in the body, so only its bound is
            // checked.
            EXPECT_LE(out.body.size(), kMaxBody);
        }
    }
}
