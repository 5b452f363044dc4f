/*
 * Makes audio files by running command line tools, measures files the same way, and plays the
 * three parties a device talks to. CountingTarget receives captured blocks and encoded payloads,
 * EventRecorder receives device events, and TestSource is polled for playback samples. The first
 * two take their callbacks under a mutex and signal a condition variable, so a test thread can
 * wait for a count or an event and then read a consistent state. Counts and histories are
 * cumulative: they run on when a device is started again.
 */
#pragma once

// Helpers of the device tests: files made with espeak-ng and sox, reports read back with sox and
// Python, a capture target and an audio source that count what passes them.

#include "IAudioCapturedNotification.h"
#include "IAudioEntityNotification.h"
#include "IAudioSource.h"
#include "AudioUtils.h"
#include "../audio/AudioFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace DevicesTest
{
    // Bounds that only catch hangs.
    constexpr int EVENT_WAIT_MS = 20000;

    using AudioFixtures::TempDir;
    using AudioFixtures::run;
    using AudioFixtures::readRaw;
    using AudioFixtures::writeRaw;

    // F_OK asks for existence alone, so an unreadable file counts as existing too.
    inline bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

    // Spoken English by espeak-ng, as a 16-bit WAVE in the given format made by sox.
    inline std::string speechWave(const TempDir& dir, int rate, int channels, const std::string& name = "speech.wav")
    {
        // The intermediate file needs a name of its own, because sox cannot convert a file onto
        // itself.
        std::string voice = dir.file("voice_" + name);
        std::string out = dir.file(name);
        int rc = 0;
        std::string log = run("espeak-ng -s 160 -w '" + voice + "' 'Push to talk. The group hears every word.'", &rc);
        EXPECT_EQ(rc, 0) << log;
        log = run("sox '" + voice + "' -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                      " -b 16 -e signed '" + out + "'",
                  &rc);
        // EXPECT and not ASSERT: the fatal form returns without a value and does not compile in a
        // function that returns a string. The path is therefore returned even when a tool failed.
        EXPECT_EQ(rc, 0) << log;
        return out;
    }

    // A WAVE of a sine made by sox.
    inline std::string toneWave(const TempDir& dir, const std::string& name, int rate, int channels, double seconds,
                                double volume = 0.5, const std::string& encoding = "-b 16 -e signed")
    {
        // With the null input -n, synth makes the signal and the options before the output name
        // set its format. The encoding text goes to sox as it is, so it must hold output options
        // such as "-b 32 -e floating-point".
        std::string out = dir.file(name);
        int rc = 0;
        std::string log = run("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " " +
                                  encoding + " '" + out + "' synth " + std::to_string(seconds) +
                                  " sine 440 vol " + std::to_string(volume),
                              &rc);
        EXPECT_EQ(rc, 0) << log;
        return out;
    }

    // One value of `sox FILE -n stats` ("Length s", "RMS lev dB", "Max level" ...), from the
    // overall column.
    inline double soxStat(const std::string& file, const std::string& name)
    {
        // sox prints its stats on stderr, so the search depends on run() returning that stream as
        // well.
        std::string out = run("sox '" + file + "' -n stats");
        size_t at = out.find(name);
        if (at == std::string::npos)
        {
            ADD_FAILURE() << "no '" << name << "' in: " << out;
            return 0.0;
        }
        // Steps over the name and its padding; strtod then stops at the blank after the first
        // number. A line "RMS lev dB   -9.03   -9.10" gives -9.03.
        return std::strtod(out.c_str() + at + name.size() + std::strspn(out.c_str() + at + name.size(), " "),
                           nullptr);
    }

    // Samples of all channels together, as soxi counts them.
    inline size_t soxiSamples(const std::string& file)
    {
        // soxi -s counts per channel, so one second of stereo at 16000 Hz gives 16000 * 2 = 32000.
        // Output that is no number parses as 0, which makes the product 0.
        size_t perChannel = std::strtoull(run("soxi -s '" + file + "'").c_str(), nullptr, 10);
        size_t channels = std::strtoull(run("soxi -c '" + file + "'").c_str(), nullptr, 10);
        return perChannel * channels;
    }

    // A capture subscriber that wants audio (or not, as told) and counts what it is given.
    class CountingTarget : public IAudioCapturedNotification
    {
    public:
        // The key, framing and block count are handed back unchanged whenever the input asks which
        // encoder this target needs. Targets with equal answers can share one encoder.
        CountingTarget(uint32_t key, int framingMs, int blockCount = 0) : _key(key), _framing(framingMs), _blocks(blockCount)
        {
        }

        // The return value is this target's vote on whether the block gets encoded. The block is
        // counted whatever the vote, so blocksSeen and payloads can drift apart.
        bool onAudioCapturePreEncode(const int16_t* samples, size_t sampleCount,
                                     AudioUtils::Vad::VadResult_t vadResult) override
        {
            std::lock_guard<std::mutex> g(_m);
            blocksSeen++;
            samplesSeen += sampleCount;
            lastVad = vadResult;
            // An empty block is recorded as 0 without touching the pointer, which may then be
            // null.
            firstSample = sampleCount > 0 ? samples[0] : 0;
            firsts.push_back(firstSample);
            _cv.notify_all();
            return wants.load();
        }
        // Counts payloads even while wants is false, which lets a test see what an encoder shared
        // with a willing target delivers.
        void onEncodedAudioCaptured(const uint8_t*, size_t sizeEncoded, size_t samplesEncoded,
                                    AudioUtils::Vad::VadResult_t) override
        {
            std::lock_guard<std::mutex> g(_m);
            payloads++;
            bytes += sizeEncoded;
            samplesEncodedTotal += samplesEncoded;
            _cv.notify_all();
        }
        uint32_t onAudioCaptureQueryEncoderKey() override { return _key; }
        int onAudioCaptureQueryEncoderFramingSize() override { return _framing; }
        int onAudioCaptureQueryEncoderBlockCount() override { return _blocks; }
        bool onAudioCaptureQueryEncoderAllowDtx() override { return false; }
        void onAudioCaptureProvidedInfo(uint16_t pt, uint16_t, uint16_t framing, uint16_t, double) override
        {
            providedPayloadType = pt;
            providedFraming = framing;
        }

        // Returns at once when the count is already reached, and false on a timeout. To wait for a
        // second run, add the blocks of the first to n.
        bool waitForBlocks(size_t n, int ms = EVENT_WAIT_MS)
        {
            std::unique_lock<std::mutex> g(_m);
            return _cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return blocksSeen >= n; });
        }
        bool waitForPayloads(size_t n, int ms = EVENT_WAIT_MS)
        {
            std::unique_lock<std::mutex> g(_m);
            return _cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return payloads >= n; });
        }
        // Runs f with the mutex held and returns its result by value, so a vector comes out as a
        // copy. f must not call read() or a wait function of the same target: the mutex is not
        // recursive and the thread would block itself.
        template <typename F>
        auto read(F f)
        {
            std::lock_guard<std::mutex> g(_m);
            return f();
        }

        // Atomic because a test flips it without taking the mutex while callbacks may be reading
        // it.
        std::atomic<bool> wants{true};
        size_t blocksSeen = 0;
        size_t samplesSeen = 0;
        size_t payloads = 0;
        size_t bytes = 0;
        size_t samplesEncodedTotal = 0;
        int16_t firstSample = 0;
        std::vector<int16_t> firsts;                        // first sample of every block
        AudioUtils::Vad::VadResult_t lastVad = AudioUtils::Vad::vrError;
        uint16_t providedPayloadType = 0;
        uint16_t providedFraming = 0;

    private:
        uint32_t _key;
        int _framing;
        int _blocks;
        std::mutex _m;
        std::condition_variable _cv;
    };

    // A talker: delivers a fixed value (or a generator's samples) and counts what it was asked for.
    class TestSource : public IAudioSource
    {
    public:
        explicit TestSource(int16_t value = 0) : _value(value) {}

        void getSourceAudioTraits(bool* pMuted, int* pLeft, int* pRight, int* pGain) override
        {
            *pMuted = muted;
            *pLeft = left;
            *pRight = right;
            *pGain = gain;
        }
        // Fills up to maxSamples and returns how many were delivered. samplesPolled grows by the
        // amount asked for and produced by the amount given, so the two differ when deliver is
        // short.
        size_t pollSourceAudio(int16_t* pSamples, size_t maxSamples, bool mixIntoDestination) override
        {
            // With maxSamples 3200, deliver -1 gives 3200, 100 gives 100 and 0 gives an empty poll
            // that is still counted.
            size_t n = deliver < 0 ? maxSamples : std::min(maxSamples, static_cast<size_t>(deliver));
            polls++;
            samplesPolled += maxSamples;
            for (size_t i = 0; i < n; i++)
            {
                // The position runs on across polls: after a first poll of 3200 samples the next
                // one starts at 3200, so a generated wave has no seam.
                int16_t v = generator ? generator(produced + i) : _value;
                if (mixIntoDestination)
                {
                    // Added in 32 bits and then clamped, since 30000 + 10000 would not fit 16
                    // bits; it is stored as 32767.
                    int32_t s = static_cast<int32_t>(pSamples[i]) + v;
                    pSamples[i] = static_cast<int16_t>(std::max(-32768, std::min(32767, s)));
                }
                else
                {
                    pSamples[i] = v;
                }
            }
            produced += n;
            return n;
        }

        bool muted = false;
        int left = 100;
        int right = 100;
        int gain = 0;
        long deliver = -1;                                  // samples per poll; -1 as many as asked
        std::function<int16_t(uint64_t)> generator;        // sample value by position
        // Atomic so that a test can watch the count while the device is still polling on another
        // thread.
        std::atomic<uint64_t> polls{0};
        std::atomic<uint64_t> samplesPolled{0};
        uint64_t produced = 0;

    private:
        int16_t _value;
    };

    // Keeps the events of an audio device in order.
    class EventRecorder : public IAudioEntityNotification
    {
    public:
        // The sender is not kept, so events of two devices sharing a recorder could not be told
        // apart.
        void onAudioEntityNotification(AudioEntity*, NotificationEvent_t event) override
        {
            std::lock_guard<std::mutex> g(_m);
            _events.push_back(event);
            _cv.notify_all();
        }
        // Searches the whole history, so an event that came before the call satisfies it at once.
        // It cannot wait for a second occurrence; count in events() for that.
        bool waitFor(NotificationEvent_t event, int ms = EVENT_WAIT_MS)
        {
            std::unique_lock<std::mutex> g(_m);
            return _cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
                return std::find(_events.begin(), _events.end(), event) != _events.end();
            });
        }
        // Returns a copy, which the caller can walk without the lock while new events arrive.
        std::vector<NotificationEvent_t> events()
        {
            std::lock_guard<std::mutex> g(_m);
            return _events;
        }

    private:
        std::mutex _m;
        std::condition_variable _cv;
        std::vector<NotificationEvent_t> _events;
    };
}
