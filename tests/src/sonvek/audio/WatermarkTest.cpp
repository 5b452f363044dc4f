/*
 * Exercises an audio watermark that carries an enterprise ID inside 16-bit samples.
 * WatermarkLoopDetector both writes the mark for its own ID, in place, and looks for that same ID
 * in audio it is given; EnterpriseIdExtractor starts without an ID and reports which one it finds.
 * The usual path is offsetTone, then embedWatermark, then detectLoop or extractEnterpriseId on the
 * same samples. Both classes carry state from one call to the next, so block sizes, call order and
 * reset matter, and marking and checking must use matching configurations.
 */
#include "EnterpriseIdExtractor.h"
#include "WatermarkLoopDetector.h"
#include "WatermarkSignature.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using Watermarking::EnterpriseIdExtractor;
using Watermarking::WatermarkLoopDetector;

namespace
{
    // 8000 Hz, chips of 16 samples; an interval of 254 ms equals one signature (2032 samples), so the
    // bursts follow each other without a gap.
    WatermarkLoopDetector::Config detectorConfig()
    {
        // A chip lasts 8000 / 500 = 16 samples, and 127 chips make 2032 samples, which is 254 ms.
        // Changing the sample rate, chip rate or interval here invalidates the counts 2032, 800
        // and 4000 used in the tests below. The strength of 0.30 is the highest the constructors
        // accept, which gives the detector the clearest mark.
        WatermarkLoopDetector::Config c;
        c.sampleRate = 8000;
        c.signatureStrength = 0.30f;
        c.correlationThreshold = 0.15f;
        c.injectIntervalMs = 254;
        c.chipRateHz = 500;
        return c;
    }

    EnterpriseIdExtractor::Config extractorConfig()
    {
        // Copied field by field from detectorConfig, because the two Config types are separate.
        // The extractor can line up with the embedded chips only if both sides agree on rate and
        // chip length.
        auto d = detectorConfig();
        EnterpriseIdExtractor::Config c;
        c.sampleRate = d.sampleRate;
        c.signatureStrength = d.signatureStrength;
        c.correlationThreshold = d.correlationThreshold;
        c.injectIntervalMs = d.injectIntervalMs;
        c.chipRateHz = d.chipRateHz;
        return c;
    }

    // The mark is proportional to the signal, so it shows in the mean of a chip only where the audio
    // has a steady part: a tone riding on an offset.
    std::vector<int16_t> offsetTone(size_t n, int rate)
    {
        std::vector<int16_t> v(n);
        for (size_t i = 0; i < n; i++)
        {
            // Values run from 10000 to 22000, so they never reach zero or change sign. Even raised
            // by 30 percent, the peak is 28600, still below the 16-bit limit of 32767, so the mark
            // is not clipped.
            v[i] = static_cast<int16_t>(16000.0 + 6000.0 * std::sin(2.0 * M_PI * 440.0 * i / rate));
        }
        return v;
    }
}

TEST(WatermarkTest, InvalidConfigurationsAreRefusedWithTheirMessage)
{
    // The numeric fields stand in the order in which both Config types are brace-initialised
    // further down; reordering them in one place would silently swap values of the same type.
    struct ConfigCase
    {
        const char* name;
        uint32_t sampleRate;
        float strength, threshold;
        uint32_t intervalMs, chipRate;
        const char* message;            // null: accepted
    };
    // The rows sit at or just beyond the limits: strength 0.31 against 0.30, chip rate 8001
    // against 8000. The NaN row matters because NaN fails every ordered comparison, so a check
    // written as "below minimum or above maximum" would let it through. In the row "rate checked
    // first" all the fields are invalid, which pins down whose message wins.
    const ConfigCase cases[] = {
        {"valid", 16000, 0.1f, 0.3f, 1000, 1000, nullptr},
        {"edges", 48000, 0.01f, 0.50f, 1, 48000, nullptr},
        {"44100 Hz", 44100, 0.1f, 0.3f, 1000, 1000, "Sample rate must be 8000, 16000, or 48000 Hz"},
        {"strength 0.31", 8000, 0.31f, 0.3f, 1000, 1000, "Signature strength must be 0.01-0.30"},
        {"strength 0", 8000, 0.0f, 0.3f, 1000, 1000, "Signature strength must be 0.01-0.30"},
        {"threshold 0.05", 8000, 0.1f, 0.05f, 1000, 1000, "Correlation threshold must be 0.10-0.50"},
        {"threshold NaN", 8000, 0.1f, std::nanf(""), 1000, 1000, "Correlation threshold must be 0.10-0.50"},
        {"rate checked first", 0, 5.0f, 5.0f, 0, 0, "Sample rate must be 8000, 16000, or 48000 Hz"},
        {"interval 0", 8000, 0.1f, 0.3f, 0, 1000, "Inject interval must be at least 1 ms"},
        {"chip rate 0", 8000, 0.1f, 0.3f, 1000, 0, "Chip rate must be 1 Hz up to the sample rate"},
        {"chip rate above the rate", 8000, 0.1f, 0.3f, 1000, 8001, "Chip rate must be 1 Hz up to the sample rate"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WatermarkLoopDetector::Config dc{c.sampleRate, c.strength, c.threshold, c.intervalMs, c.chipRate};
        EnterpriseIdExtractor::Config ec{c.sampleRate, c.strength, c.threshold, c.intervalMs, c.chipRate};
        if (c.message == nullptr)
        {
            EXPECT_NO_THROW(WatermarkLoopDetector(1, dc));
            // Braces are needed here: with parentheses the statement would declare a new variable
            // named ec instead of constructing an extractor from it.
            EXPECT_NO_THROW(EnterpriseIdExtractor{ec});
            continue;
        }
        // Both classes must refuse the same values with the same text, so each bad row is tried on
        // the detector and then on the extractor.
        for (int which = 0; which < 2; which++)
        {
            try
            {
                if (which == 0)
                {
                    WatermarkLoopDetector d(1, dc);
                }
                else
                {
                    EnterpriseIdExtractor e(ec);
                }
                // Reached only when the constructor returned normally, which means the bad
                // configuration got through.
                ADD_FAILURE() << "accepted";
            }
            catch (const std::invalid_argument& e)
            {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
}

// The sample count is 10 rather than 0, so the refusal is tested for a null pointer that claims to
// have data. The three entry points must throw the same exception type and text.
TEST(WatermarkTest, NullBuffersAreRefused)
{
    WatermarkLoopDetector d(5, detectorConfig());
    EnterpriseIdExtractor e(extractorConfig());
    for (int which = 0; which < 3; which++)
    {
        try
        {
            if (which == 0)
                d.embedWatermark(nullptr, 10);
            else if (which == 1)
                d.detectLoop(nullptr, 10);
            else
                e.extractEnterpriseId(nullptr, 10);
            ADD_FAILURE() << "call " << which << " accepted a null buffer";
        }
        catch (const std::invalid_argument& ex)
        {
            EXPECT_STREQ(ex.what(), "Buffer cannot be null");
        }
    }
}

TEST(WatermarkTest, EveryIdHasItsOwnSignature)
{
    // The set compares whole chip vectors, so insert reports false in its second member as soon as
    // an ID yields the same 127 chips as an earlier one.
    std::set<std::vector<int8_t>> seen;
    for (unsigned id = 1; id <= 1000; id++)
    {
        std::vector<int8_t> chips(Watermarking::PN_SEQUENCE_LENGTH);
        Watermarking::generateEnterpriseSignature(static_cast<uint16_t>(id), chips.data());
        for (int8_t c : chips)
        {
            // Chips are signs, not bits: 0 is not a legal value. ASSERT stops at the first bad
            // chip instead of reporting up to 127 per ID.
            ASSERT_TRUE(c == 1 || c == -1);
        }
        EXPECT_TRUE(seen.insert(chips).second) << "ID " << id << " repeats an earlier signature";
    }
}

// 8000 Hz, 1000 chips per second, bursts every second: 8 samples per chip, a burst of 1016 samples at
// the start of every 8000, and nothing changed in between, whatever the block sizes.
TEST(WatermarkTest, BurstsFollowTheIntervalAcrossBlocks)
{
    WatermarkLoopDetector::Config c{8000, 0.3f, 0.3f, 1000, 1000};
    // The same second twice and a bit, so both bursts mark the same samples.
    std::vector<int16_t> audio = offsetTone(8000, 8000);
    audio.insert(audio.end(), audio.begin(), audio.end());
    audio.insert(audio.end(), audio.begin(), audio.begin() + 500);

    // The audio is now 16500 samples long, with bursts starting at 0, 8000 and 16000. The last one
    // is cut off after 500 of its 1016 samples.
    WatermarkLoopDetector whole(9, c);
    std::vector<int16_t> once = audio;
    whole.embedWatermark(once.data(), once.size());

    WatermarkLoopDetector pieces(9, c);
    std::vector<int16_t> blocks = audio;
    // One round of these sizes covers 1519 samples, so block edges drift against the bursts. In
    // the first round the 1015 block covers samples 501 to 1515 and so contains the burst's end at
    // 1016; in the sixth, the 333 block starts at 7763 and contains the next burst's start at
    // 8000.
    const size_t sizes[] = {1, 7, 160, 333, 1015, 1, 2};
    size_t at = 0;
    for (size_t k = 0; at < blocks.size(); k++)
    {
        // The last block is shortened to what is left: at sample 15691 the turn is 1015, but 809
        // remain.
        size_t n = std::min(sizes[k % 7], blocks.size() - at);
        pieces.embedWatermark(blocks.data() + at, n);
        at += n;
    }
    EXPECT_EQ(once, blocks);

    for (size_t i = 0; i < audio.size(); i++)
    {
        bool inBurst = i % 8000 < 1016;
        if (!inBurst)
        {
            ASSERT_EQ(once[i], audio[i]) << "sample " << i << " outside a burst changed";
        }
    }
    // Equality outside the bursts would also hold if nothing were ever marked, so this counts real
    // changes. At most 15 of the 1016 samples may keep their value.
    size_t changed = 0;
    for (size_t i = 0; i < 1016; i++)
    {
        changed += once[i] != audio[i] ? 1 : 0;
    }
    EXPECT_GT(changed, 1000u);
    // The second burst starts the signature over: it marks exactly like the first.
    for (size_t i = 0; i < 1016; i++)
    {
        // The underlying audio is the same in both seconds, so equal differences mean the chips
        // restarted at the first one rather than continuing from where the previous burst ended.
        ASSERT_EQ(static_cast<int>(once[8000 + i]) - audio[8000 + i], static_cast<int>(once[i]) - audio[i]) << i;
    }

    // reset starts the bursts over; the statistics carry on.
    uint64_t embedded = whole.getStatistics().packetsEmbedded;
    whole.reset();
    std::vector<int16_t> again = audio;
    whole.embedWatermark(again.data(), again.size());
    EXPECT_EQ(again, once);
    EXPECT_EQ(whole.getStatistics().packetsEmbedded, embedded + 1);
    EXPECT_EQ(whole.getStatistics().totalSamplesProcessed, 2 * audio.size());

    // Silence carries no mark, and still counts.
    std::vector<int16_t> silence(2000, 0);
    whole.embedWatermark(silence.data(), silence.size());
    EXPECT_EQ(silence, std::vector<int16_t>(2000, 0));
    EXPECT_EQ(whole.getStatistics().packetsEmbedded, embedded + 2);
    // An empty block with a valid pointer is accepted and counted as a packet.
    whole.embedWatermark(silence.data(), 0);
    EXPECT_EQ(whole.getStatistics().packetsEmbedded, embedded + 3);
}

TEST(WatermarkTest, ChecksWaitForTheIntervalAndTheHistory)
{
    WatermarkLoopDetector d(121, detectorConfig());
    std::vector<int16_t> audio = offsetTone(4000, 8000);
    d.embedWatermark(audio.data(), audio.size());

    // Checks every 800 samples; the history needs 127 chips of 16 samples (2032) first.
    EXPECT_FALSE(d.detectLoop(audio.data(), 799));
    EXPECT_EQ(d.getConfidence(), 0.0);
    EXPECT_FALSE(d.detectLoop(audio.data() + 799, 1));
    EXPECT_EQ(d.getConfidence(), 0.0);
    EXPECT_FALSE(d.detectLoop(audio.data() + 800, 1232));
    EXPECT_EQ(d.getConfidence(), 0.0) << "exactly one window's worth leaves no alignment to try";
    // packetsChecked counts calls to detectLoop, not correlations performed: three calls, though
    // none produced a score.
    EXPECT_EQ(d.getStatistics().packetsChecked, 3u);
    // Embedding and detecting add to the same sample total.
    EXPECT_EQ(d.getStatistics().totalSamplesProcessed, 4000u + 2032u);

    EnterpriseIdExtractor e(extractorConfig());
    // One sample less than 4000 must still give the empty result: not found, ID 0 and confidence
    // 0.
    auto r = e.extractEnterpriseId(audio.data(), 3999);
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.enterpriseId, 0);
    EXPECT_EQ(r.confidence, 0.0);
}

TEST(WatermarkTest, LoopIsDetectedInMarkedAudioOnly)
{
    const uint16_t id = 121;
    // Separate objects keep the roles apart: the embedder's calls do not enter the statistics of
    // marked, and clean sees the unmarked copy with a history of its own.
    WatermarkLoopDetector embedder(id, detectorConfig());
    WatermarkLoopDetector marked(id, detectorConfig());
    WatermarkLoopDetector clean(id, detectorConfig());
    std::vector<int16_t> audio = offsetTone(8000 * 10, 8000);
    // Copied before embedding, since embedWatermark overwrites its buffer.
    std::vector<int16_t> original = audio;

    uint64_t hits = 0;
    for (size_t at = 0; at + 160 <= audio.size(); at += 160)
    {
        // The block must be marked before marked sees it, as both work on the same memory. The
        // 80000 samples divide into exactly 500 blocks of 160, so no tail is left unchecked.
        embedder.embedWatermark(audio.data() + at, 160);
        hits += marked.detectLoop(audio.data() + at, 160) ? 1 : 0;
        EXPECT_FALSE(clean.detectLoop(original.data() + at, 160));
        // Asserts a margin and not just a refusal: unmarked audio must stay below a third of the
        // 0.15 threshold.
        EXPECT_LT(clean.getConfidence(), 0.05);
    }
    EXPECT_GT(hits, 0u);
    EXPECT_EQ(marked.getStatistics().loopsDetected, hits);
    EXPECT_EQ(marked.getStatistics().packetsChecked, audio.size() / 160);
    EXPECT_EQ(clean.getStatistics().loopsDetected, 0u);

    // Another enterprise's detector does not take the mark for its own.
    WatermarkLoopDetector other(123, detectorConfig());
    for (size_t at = 0; at + 160 <= audio.size(); at += 160)
    {
        EXPECT_FALSE(other.detectLoop(audio.data() + at, 160));
    }

    // Moved, the detector keeps its state.
    WatermarkLoopDetector moved(std::move(marked));
    EXPECT_EQ(moved.getEnterpriseId(), id);
    EXPECT_EQ(moved.getStatistics().loopsDetected, hits);
}

TEST(WatermarkTest, ExtractorFindsTheEmbeddingId)
{
    // 121 and 122 are neighbours, so an answer that is off by one would show; 400 does not fit in
    // eight bits, so a truncated ID would show too.
    for (uint16_t id : {121, 122, 400})
    {
        SCOPED_TRACE(id);
        WatermarkLoopDetector embedder(id, detectorConfig());
        // Two whole signatures, so that the newest window lines up with a burst.
        std::vector<int16_t> audio = offsetTone(2032 * 2, 8000);
        std::vector<int16_t> original = audio;
        embedder.embedWatermark(audio.data(), audio.size());

        EnterpriseIdExtractor e(extractorConfig());
        auto r = e.extractEnterpriseId(audio.data(), audio.size());
        EXPECT_TRUE(r.found);
        EXPECT_EQ(r.enterpriseId, id);
        EXPECT_GT(r.confidence, 0.15);

        // A fresh extractor is used so that no marked samples remain in its history when it is
        // given the unmarked copy.
        EnterpriseIdExtractor cleanSide(extractorConfig());
        EXPECT_FALSE(cleanSide.extractEnterpriseId(original.data(), original.size()).found);

        // A reset starts the count to the next check over.
        e.extractEnterpriseId(audio.data(), 2000);
        e.reset();
        r = e.extractEnterpriseId(audio.data() + 2000, 2000);
        EXPECT_FALSE(r.found);
        EXPECT_EQ(r.confidence, 0.0);
    }
}
