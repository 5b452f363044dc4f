#pragma once

// Helpers of the codec tests: codecs made and started at a given engine format, an in-process sine,
// and the tone-continuity measure that shows gaps and repeats.

#include "CapturingLogger.h"
#include "G711.h"
#include "IDecoder.h"
#include "IEncoder.h"
#include "IEngineAudioFormat.h"
#include "RtpPayloadManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace CodecTest
{
    struct EngineFormat
    {
        int rate;
        int channels;
    };

    // Installs a recording logger for the test's duration and fills the G.711 tables, as library
    // initialisation does.
    class CodecFixture : public ::testing::Test
    {
    protected:
        void SetUp() override { g711_tableinit(); }

        bool logged(const std::string& text) { return log.contains(text); }

        CapturingLogger log;
    };

    // The built-in map at an engine format.
    struct BuiltInMap
    {
        explicit BuiltInMap(EngineFormat f) : format(f.rate, f.channels), map(&format)
        {
            std::vector<ConfigurationObjects::RtpMapEntry> list = RtpPayloadManager::defaultRtpMap();
            map.updateMap(&list);
        }
        std::unique_ptr<IEncoder> encoder(const std::string& name, uint16_t framingMs = 20)
        {
            std::unique_ptr<IEncoder> e(map.getEncoderByName(name, false));
            if (e)
            {
                e->setFramingMs(framingMs);
            }
            return e;
        }
        std::unique_ptr<IDecoder> decoder(const std::string& name)
        {
            return std::unique_ptr<IDecoder>(map.getDecoderByName(name));
        }

        FixedEngineAudioFormat format;
        RtpPayloadManager map;
    };

    // Interleaved sine at the given format, half scale, starting at phase 0.
    inline std::vector<int16_t> sine(int rate, int channels, double hz, double seconds, double amplitude = 16000.0)
    {
        size_t frames = static_cast<size_t>(rate * seconds);
        std::vector<int16_t> out(frames * static_cast<size_t>(channels));
        for (size_t i = 0; i < frames; i++)
        {
            double v = amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate);
            for (int c = 0; c < channels; c++)
            {
                out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = static_cast<int16_t>(std::lround(v));
            }
        }
        return out;
    }

    // The first channel of interleaved samples.
    inline std::vector<int16_t> firstChannel(const std::vector<int16_t>& s, int channels)
    {
        std::vector<int16_t> out;
        for (size_t i = 0; i < s.size(); i += static_cast<size_t>(channels))
        {
            out.push_back(s[i]);
        }
        return out;
    }

    struct Continuity
    {
        double maxPhaseJumpCycles = 0.0;    // largest change of phase between neighbouring windows
        double maxPhaseCycles = 0.0;        // largest distance of a window's phase from the source's
        double minLevel = 0.0;              // weakest window's amplitude relative to the median window
        size_t windows = 0;
    };

    // Follows the phase of a steady 440 Hz tone window by window (25 ms windows, 11 whole cycles, after
    // `skipSeconds`): a dropped or repeated stretch shifts the phase by its length times the frequency
    // (0.8 cycles for 20 ms, 0.055 for one sample at 8 kHz), and a gap shows as a weak window.
    inline Continuity continuity(const std::vector<int16_t>& mono, int rate, double hz, double skipSeconds = 0.1)
    {
        size_t win = static_cast<size_t>(rate / 40);
        size_t start = static_cast<size_t>(skipSeconds * rate);
        std::vector<double> phases, levels;
        for (size_t at = start; at + win <= mono.size() - win; at += win)
        {
            double re = 0.0, im = 0.0;
            for (size_t i = 0; i < win; i++)
            {
                double t = static_cast<double>(at + i) / rate;
                re += mono[at + i] * std::cos(2.0 * M_PI * hz * t);
                im += mono[at + i] * std::sin(2.0 * M_PI * hz * t);
            }
            phases.push_back(std::atan2(im, re));
            levels.push_back(std::sqrt(re * re + im * im));
        }
        Continuity c;
        c.windows = phases.size();
        if (phases.size() < 2)
        {
            return c;
        }
        for (double p : phases)
        {
            // A sine has phase pi / 2 against the cosine reference.
            double d = std::fabs(p - M_PI / 2);
            d = std::min(d, 2.0 * M_PI - d);
            c.maxPhaseCycles = std::max(c.maxPhaseCycles, d / (2.0 * M_PI));
        }
        for (size_t i = 1; i < phases.size(); i++)
        {
            double d = std::fabs(phases[i] - phases[i - 1]);
            d = std::min(d, 2.0 * M_PI - d);
            c.maxPhaseJumpCycles = std::max(c.maxPhaseJumpCycles, d / (2.0 * M_PI));
        }
        std::vector<double> sorted = levels;
        std::sort(sorted.begin(), sorted.end());
        double median = sorted[sorted.size() / 2];
        c.minLevel = median > 0.0 ? sorted.front() / median : 0.0;
        return c;
    }

    // Every packet the encoder yields for the samples fed in blocks of `block` samples.
    struct Packet
    {
        std::vector<uint8_t> payload;
        size_t samples = 0;
    };

    inline std::vector<Packet> encodeAll(IEncoder& enc, const std::vector<int16_t>& pcm, size_t block)
    {
        std::vector<Packet> out;
        uint8_t buf[IEncoder::MAX_PAYLOAD_BYTES];
        for (size_t at = 0; at < pcm.size(); at += block)
        {
            enc.feed(pcm.data() + at, std::min(block, pcm.size() - at), AudioUtils::Vad::vrUnknown);
            size_t samples = 0;
            while (size_t len = enc.extract(buf, &samples))
            {
                out.push_back({std::vector<uint8_t>(buf, buf + len), samples});
            }
        }
        return out;
    }

    inline std::vector<int16_t> decodeAll(IDecoder& dec, const std::vector<Packet>& packets)
    {
        std::vector<int16_t> out, buf(IDecoder::DEFAULT_MAX_OUTPUT_SAMPLES);
        for (const Packet& p : packets)
        {
            int n = dec.decode(p.payload.data(), p.payload.size(), buf.data(), buf.size());
            out.insert(out.end(), buf.begin(), buf.begin() + std::max(n, 0));
        }
        return out;
    }
}
