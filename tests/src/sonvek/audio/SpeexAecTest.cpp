/*
 * Feeds synthetic noise to the echo canceller as far-end and near-end audio and inspects what it
 * hands back. The order per block is bufferFarEnd, then process, then reading getSamples, which
 * holds the result of the latest process call. Cancelling also needs initialize and an active
 * input; if a condition is missing, the near end must come out sample for sample. A counting
 * subclass shows when the adaptation is restarted.
 */
#include "AudioFixtures.h"
#include "RefPtr.h"
#include "SpeexAec.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using AudioUtils::IAcousticEchoCanceller;
using AudioUtils::SpeexAec;
using namespace AudioFixtures;

namespace
{
    // Relies on reinit being virtual: calls made inside the base class land here, are counted and
    // then do their normal work.
    class CountingAec : public SpeexAec
    {
    public:
        void reinit() override
        {
            reinits++;
            SpeexAec::reinit();
        }
        int reinits = 0;
    };

    // amplitude is the standard deviation, so it is also roughly the RMS level. The fixed seed
    // repeats the same samples on each run with a given standard library.
    std::vector<int16_t> noise(size_t n, unsigned seed, double amplitude)
    {
        std::mt19937 gen(seed);
        std::normal_distribution<double> d(0.0, amplitude);
        std::vector<int16_t> v(n);
        for (auto& s : v)
        {
            // A normal distribution has no upper limit, and converting a double outside the
            // int16_t range is undefined, so the clamp must come before the cast.
            s = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, d(gen))));
        }
        return v;
    }
}

// The near end holds the far end's noise, 3 ms later and 6 dB down; block by block the canceller
// learns the path and takes the echo out.
TEST(SpeexAecTest, CancelsADelayedAttenuatedEcho)
{
    const int rate = 16000;
    const size_t block = 320;
    const size_t delay = 48;
    const size_t total = static_cast<size_t>(rate) * 6;
    std::vector<int16_t> far = noise(total, 7, 3000.0);
    std::vector<int16_t> near(total, 0);
    for (size_t i = delay; i < total; i++)
    {
        // Halving is the 6 dB loss; the first 48 samples stay 0 because no far-end audio has
        // arrived by then.
        near[i] = static_cast<int16_t>(far[i - delay] / 2);
    }

    RefPtr<SpeexAec> aec(new SpeexAec());
    aec->initialize(rate, 60, true, IAcousticEchoCanceller::amDefault);
    // Without an active input the far end is ignored, and the echo would pass through unchanged.
    aec->setInputActive(true);
    std::vector<int16_t> cleaned;
    for (size_t at = 0; at + block <= total; at += block)
    {
        // The far end goes in first: process passes the near end through when too little of it is
        // buffered.
        aec->bufferFarEnd(far.data() + at, block);
        aec->process(near.data() + at, nullptr, block);
        ASSERT_EQ(aec->getSampleCount(), block);
        // Copied at once, because the next process call replaces the result.
        cleaned.insert(cleaned.end(), aec->getSamples(), aec->getSamples() + block);
    }

    // The last two seconds, once the filter has converged.
    size_t from = total - static_cast<size_t>(rate) * 2;
    // The echo has an RMS of about 1500, so passing takes a remainder below roughly 474. The floor
    // of 1.0 keeps the ratio finite should the output be completely silent.
    double echo = rms(near.data() + from, total - from);
    double left = rms(cleaned.data() + from, total - from);
    EXPECT_GT(db(echo / std::max(left, 1.0)), 10.0) << "echo " << echo << " left " << left;
}

TEST(SpeexAecTest, PassesTheNearEndThroughWithoutFarEndAudio)
{
    std::vector<int16_t> near = noise(1000, 3, 2000.0);

    RefPtr<SpeexAec> fresh(new SpeexAec());
    // All 1000 samples go in at once, which shows that before initialize the length need not fit a
    // block size.
    fresh->process(near.data(), nullptr, near.size());
    EXPECT_EQ(std::vector<int16_t>(fresh->getSamples(), fresh->getSamples() + fresh->getSampleCount()), near)
        << "before initialise";

    RefPtr<SpeexAec> aec(new SpeexAec());
    aec->initialize(16000, 60, false, IAcousticEchoCanceller::amDefault);
    aec->process(near.data(), nullptr, 320);
    EXPECT_EQ(std::vector<int16_t>(aec->getSamples(), aec->getSamples() + aec->getSampleCount()),
              std::vector<int16_t>(near.begin(), near.begin() + 320))
        << "no far end given";

    // Far-end audio is ignored while the capture side is not running.
    aec->bufferFarEnd(near.data(), 320);
    // The far end offered is the near end itself, so if it were used the output would hardly stay
    // identical.
    aec->process(near.data(), nullptr, 320);
    EXPECT_EQ(std::vector<int16_t>(aec->getSamples(), aec->getSamples() + 320),
              std::vector<int16_t>(near.begin(), near.begin() + 320));

    // Less far end than near end, or a block under one frame, passes through as well.
    aec->setInputActive(true);
    // Half a block of far end is not enough for 320 near-end samples.
    aec->bufferFarEnd(near.data(), 160);
    aec->process(near.data(), nullptr, 320);
    EXPECT_EQ(std::vector<int16_t>(aec->getSamples(), aec->getSamples() + 320),
              std::vector<int16_t>(near.begin(), near.begin() + 320));
    // Now the far end suffices, so the block of 100 samples is what prevents cancelling.
    aec->bufferFarEnd(near.data(), 320);
    aec->process(near.data(), nullptr, 100);
    EXPECT_EQ(aec->getSampleCount(), 100u);
    EXPECT_EQ(std::vector<int16_t>(aec->getSamples(), aec->getSamples() + 100),
              std::vector<int16_t>(near.begin(), near.begin() + 100));

    // After cleanup the states are gone and audio passes.
    aec->cleanup();
    // Far-end audio is supplied again, so the pass-through cannot be put down to its absence.
    aec->bufferFarEnd(near.data(), 320);
    aec->process(near.data(), nullptr, 320);
    EXPECT_EQ(std::vector<int16_t>(aec->getSamples(), aec->getSamples() + 320),
              std::vector<int16_t>(near.begin(), near.begin() + 320));
}

TEST(SpeexAecTest, InputStateChangesStartTheAdaptationOverOnce)
{
    RefPtr<CountingAec> aec(new CountingAec());
    aec->initialize(16000, 60, false, IAcousticEchoCanceller::amHigh);
    aec->setInputActive(true);
    aec->setInputActive(true);
    // The count covers initialize and both calls above: only the change from inactive to active
    // restarts, and repeating the same state does not.
    EXPECT_EQ(aec->reinits, 1);
    EXPECT_TRUE(aec->getInputActive());
    aec->setInputActive(false);
    // Switching the input off is a change as well, so it restarts the adaptation a second time.
    EXPECT_EQ(aec->reinits, 2);
    EXPECT_FALSE(aec->getInputActive());

    // Never initialised: the state change has no settings to rebuild with and audio passes.
    RefPtr<CountingAec> bare(new CountingAec());
    bare->setInputActive(true);
    std::vector<int16_t> near = noise(320, 5, 1000.0);
    bare->bufferFarEnd(near.data(), 320);
    bare->process(near.data(), nullptr, 320);
    EXPECT_EQ(std::vector<int16_t>(bare->getSamples(), bare->getSamples() + 320), near);
}
