/*
 * Checks the Codec2 wrapper from its bit packing up to whole packets. Codec2 frames need not end
 * on byte boundaries, so the packer joins them without gaps and the unpacker must cut them apart
 * at the same bit positions. Above that, encoders and decoders come from a BuiltInMap built for
 * one engine format; the block count, set before start, decides how many frames share a packet.
 * Expected sizes are mostly derived from the codec2 library itself or from frame lengths in
 * milliseconds.
 */
#include "Codec2Codec.h"
#include "CodecTestSupport.h"
#include "Wireline.h"

#include <gtest/gtest.h>

#include <codec2.h>

using namespace CodecTest;

namespace
{
    class Codec2Test : public CodecFixture
    {
    };
}

TEST_F(Codec2Test, PackerAndUnpackerVectors)
{
    // Bits are taken from the top of each source byte. 0xA0 gives 101 and 0xCC gives 1100110;
    // joined they read 10111001 10, which fills 0xB9 and leaves 0x80 with six zero bits at the
    // end.
    WirelineBitPacker bp;
    bp.allocate(10);
    ASSERT_EQ(bp.getBufferSize(), 2u);
    bp.appendBits(0xA0, 3);
    bp.appendBits(0xCC, 7);
    EXPECT_EQ(bp.getBuffer()[0], 0xB9);
    EXPECT_EQ(bp.getBuffer()[1], 0x80);

    // Frames of 18 bits back to back: byte boundaries fall inside frames.
    const uint8_t frames[3][3] = {{0xFF, 0x00, 0xC0}, {0x12, 0x34, 0x40}, {0xAB, 0xCD, 0x80}};
    // Three frames make 54 bits, rounded up to 7 bytes. The second frame starts at bit 18, so its
    // first six bits, 000100, share the third byte with the last two bits of the first frame, 11,
    // giving 0xC4.
    bp.allocate(54);
    for (const auto& f : frames)
    {
        bp.appendBlock(f, 18);
    }
    const uint8_t packed[7] = {0xFF, 0x00, 0xC4, 0x8D, 0x1A, 0xBC, 0xD8};
    ASSERT_EQ(bp.getBufferSize(), 7u);
    EXPECT_EQ(std::vector<uint8_t>(bp.getBuffer(), bp.getBuffer() + 7), std::vector<uint8_t>(packed, packed + 7));

    WirelineBitUnpacker bu;
    bu.assign(packed, sizeof(packed));
    uint8_t out[3];
    for (const auto& f : frames)
    {
        ASSERT_TRUE(bu.pullBlock(out, 18));
        EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>(f, f + 3));
    }
    EXPECT_FALSE(bu.pullBlock(out, 18));     // 2 fill bits left

    // Two bytes hold 16 bits; after 10 are pulled, a request for 20 must be refused instead of
    // reading past the assigned length.
    bu.assign(packed, 2);
    ASSERT_TRUE(bu.pullBlock(out, 10));
    EXPECT_FALSE(bu.pullBlock(out, 20));     // 6 left

    // The first byte was 0xFF, so a zero here shows that reset clears the contents and not merely
    // the write position.
    bp.reset();
    EXPECT_EQ(bp.getBuffer()[0], 0);
    // Three set bits from the top are 11100000. Counts of 0 and 9 yield an empty mask, so an
    // out-of-range count selects no bits.
    EXPECT_EQ(WirelineBuffer::topBits(3), 0xE0);
    EXPECT_EQ(WirelineBuffer::topBits(0), 0);
    EXPECT_EQ(WirelineBuffer::topBits(9), 0);
}

TEST_F(Codec2Test, ModesFramesAndPayloadLengths)
{
    struct Case
    {
        const char* name;
        int rate;
        int mode;
        int msPerFrame;
    };
    const Case cases[] = {
        {"ctC2450", 450, CODEC2_MODE_450, 40},     {"ctC2700", 700, CODEC2_MODE_700C, 40},
        {"ctC21200", 1200, CODEC2_MODE_1200, 40},  {"ctC21300", 1300, CODEC2_MODE_1300, 40},
        {"ctC21400", 1400, CODEC2_MODE_1400, 40},  {"ctC21600", 1600, CODEC2_MODE_1600, 40},
        {"ctC22400", 2400, CODEC2_MODE_2400, 20},  {"ctC23200", 3200, CODEC2_MODE_3200, 20},
    };
    BuiltInMap m({8000, 1});
    for (const Case& c : cases)
    {
        for (uint16_t blocks : {1, 2, 4})
        {
            SCOPED_TRACE(std::string(c.name) + " x" + std::to_string(blocks));
            EXPECT_EQ(Codec2Shared::modeOfRate(c.rate), c.mode);
            EXPECT_EQ(Codec2Shared::msOfRate(c.rate), c.msPerFrame);
            // The library is asked directly for bits and samples per frame, so the expectations do
            // not depend on the wrapper's own tables. This instance is destroyed before the
            // wrapper's encoder is created.
            CODEC2* lib = codec2_create(c.mode);
            ASSERT_NE(lib, nullptr);
            size_t nbits = static_cast<size_t>(codec2_bits_per_frame(lib));
            size_t nsam = static_cast<size_t>(codec2_samples_per_frame(lib));
            codec2_destroy(lib);

            auto enc = m.encoder(c.name, 0);
            enc->setBlockCount(blocks);
            ASSERT_TRUE(enc->start());
            EXPECT_EQ(enc->getFramingMs(), c.msPerFrame * blocks);
            EXPECT_EQ(enc->getSmoothingTxMs(), c.msPerFrame * blocks);
            // 0.64 s is 5120 samples, a whole multiple of every packet length tried. The longest,
            // four frames of 40 ms, takes 1280 samples and fits four times, so the packet count is
            // exact.
            std::vector<int16_t> tone = sine(8000, 1, 440.0, 0.64);
            std::vector<Packet> packets = encodeAll(*enc, tone, 160);
            ASSERT_EQ(packets.size(), tone.size() / (nsam * blocks));
            for (const Packet& p : packets)
            {
                // Rounding up happens once per packet, not per frame: four 18-bit frames take 72
                // bits, or 9 bytes, while padding them separately would take 12.
                EXPECT_EQ(p.payload.size(), (blocks * nbits + 7) / 8);
                EXPECT_EQ(p.samples, blocks * nsam);
            }
            auto dec = m.decoder(c.name);
            ASSERT_TRUE(dec->start());
            std::vector<int16_t> pcm(IDecoder::DEFAULT_MAX_OUTPUT_SAMPLES);
            // Fill bits of the last byte never make a frame.
            EXPECT_EQ(dec->decode(packets[0].payload.data(), packets[0].payload.size(), pcm.data(), pcm.size()),
                      static_cast<int>(blocks * nsam));
        }
    }
    // 450 bit/s frames are 18 bits: one block gives 3 bytes whose last 6 bits are zero.
    auto enc = m.encoder("ctC2450", 0);
    enc->setBlockCount(1);
    ASSERT_TRUE(enc->start());
    std::vector<Packet> packets = encodeAll(*enc, sine(8000, 1, 440.0, 0.2), 320);
    ASSERT_FALSE(packets.empty());
    for (const Packet& p : packets)
    {
        ASSERT_EQ(p.payload.size(), 3u);
        EXPECT_EQ(p.payload[2] & 0x3F, 0);
    }
}

TEST_F(Codec2Test, BlockCountZeroAndConvertingEngines)
{
    BuiltInMap narrow({8000, 1});
    auto enc = narrow.encoder("ctC21300", 0);
    // Zero is replaced at start, and the getter then reports the replacement. Four frames of 40 ms
    // give 160 ms, or 1280 samples, which is precisely the tone's length; at 52 bits each they
    // fill 208 bits, or 26 bytes.
    enc->setBlockCount(0);
    ASSERT_TRUE(enc->start());
    EXPECT_TRUE(logged("codec2 encoder block count is invalid, defaulting to 4"));
    EXPECT_EQ(enc->getBlockCount(), 4);
    EXPECT_EQ(enc->getFramingMs(), 160);
    std::vector<Packet> packets = encodeAll(*enc, sine(8000, 1, 440.0, 0.16), 1280);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload.size(), 26u);
    EXPECT_EQ(packets[0].samples, 1280u);

    // More blocks than the caller's 4096 bytes hold: nothing is sent and nothing piles up.
    auto huge = narrow.encoder("ctC23200", 0);
    // At 3200 bit/s a 20 ms frame is 64 bits, so 600 frames need 4800 bytes. They also need 96000
    // samples, and the 24 s tone supplies 192000, enough for two such packets; the cache limit
    // below shows that the input is discarded rather than kept.
    huge->setBlockCount(600);
    ASSERT_TRUE(huge->start());
    EXPECT_TRUE(encodeAll(*huge, sine(8000, 1, 440.0, 24.0), 8000).empty());
    EXPECT_LT(huge->getSamplesInInputCache(), 600u * 160u);
    EXPECT_TRUE(logged("samples dropped: packet larger than 4096 bytes"));

    // Transmission needs an 8000 Hz mono engine; decoding works at any engine format.
    BuiltInMap wide({16000, 2});
    auto wideEnc = wide.encoder("ctC21300", 0);
    // start succeeds even though this format cannot be sent. The refusal shows up later, as no
    // packets, an empty cache and a log line.
    ASSERT_TRUE(wideEnc->start());
    std::vector<Packet> none = encodeAll(*wideEnc, sine(16000, 2, 440.0, 0.5), 640);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(wideEnc->getSamplesInInputCache(), 0u);
    EXPECT_TRUE(logged("codec2 is not yet working with a resampler"));

    auto dec = wide.decoder("ctC21300");
    ASSERT_TRUE(dec->start());
    std::vector<int16_t> pcm(IDecoder::DEFAULT_MAX_OUTPUT_SAMPLES);
    // Decodes the packet made by the narrow encoder, since the wide one yields none. Its 1280 mono
    // samples at 8000 Hz become at most 1280 x 2 x 2 = 5120 values at 16000 Hz stereo; a converter
    // may return fewer, hence a range instead of an exact count.
    int n = dec->decode(packets[0].payload.data(), packets[0].payload.size(), pcm.data(), pcm.size());
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 4 * 1280);
}
