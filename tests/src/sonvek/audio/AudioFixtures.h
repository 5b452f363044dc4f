/*
 * Test audio here is interleaved signed 16-bit samples: external commands write raw files into a
 * TempDir, readRaw loads them into vectors, and writeRaw puts results back on disk for stat to
 * measure. The commands go through run, whose captured text serves as the failure message or, in
 * stat, as the measurement itself. Raw files carry no header, so rate and channel count must
 * travel beside the path and agree at both ends. A TempDir has to outlive the use of its files,
 * because its destructor deletes the directory.
 */
#pragma once

// Fixtures made at test time with sox and espeak-ng, and reports read back from sox, so that levels
// and frequencies are judged by a tool of their own rather than by the code under test.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace AudioFixtures
{
    // Pass this by reference: a copy would delete the same directory when it goes out of scope.
    struct TempDir
    {
        std::string path;

        TempDir()
        {
            // mkdtemp replaces the X's in place, so the template must be a writable array, not a
            // pointer to a literal.
            char tmpl[] = "/tmp/sv_audio_test_XXXXXX";
            const char* p = mkdtemp(tmpl);
            path = p != nullptr ? p : "/tmp";
        }

        ~TempDir()
        {
            std::string cmd = "rm -rf '" + path + "'";
            if (std::system(cmd.c_str()) != 0)
            {
                ADD_FAILURE() << "could not remove " << path;
            }
        }

        std::string file(const std::string& name) const
        {
            return path + "/" + name;
        }
    };

    // Runs a command and returns what it wrote on stdout and stderr.
    inline std::string run(const std::string& cmd, int* status = nullptr)
    {
        std::string out;
        // sox prints its stat report on stderr, so without this redirection stat would have no
        // text to search.
        FILE* p = popen((cmd + " 2>&1").c_str(), "r");
        if (p == nullptr)
        {
            return out;
        }
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        {
            out.append(buf, n);
        }
        // This is a wait status, not a plain exit code: 0 still means success, but on Linux an
        // exit code of 1 arrives as 256.
        int rc = pclose(p);
        if (status != nullptr)
        {
            *status = rc;
        }
        return out;
    }

    inline std::string rawSpec(int rate, int channels)
    {
        return "-t raw -r " + std::to_string(rate) + " -e signed -b 16 -c " + std::to_string(channels);
    }

    inline std::vector<int16_t> readRaw(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The division drops an odd last byte, so 5 bytes give 2 samples; a file that cannot be
        // opened gives an empty vector.
        std::vector<int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }

    inline void writeRaw(const std::string& path, const std::vector<int16_t>& samples)
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    }

    // A 2-second 440 Hz sine at half scale.
    inline std::vector<int16_t> tone(const TempDir& dir, int rate, int channels)
    {
        // ResamplerTest builds this same name to measure the source tone, so both places must
        // change together.
        std::string out = dir.file("tone_" + std::to_string(rate) + "_" + std::to_string(channels) + ".raw");
        int rc = 0;
        std::string log = run("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels)
                                  + " -b 16 -e signed -t raw '" + out + "' synth 2 sine 440 vol 0.5",
                              &rc);
        EXPECT_EQ(rc, 0) << log;
        return readRaw(out);
    }

    // Spoken English from espeak-ng, converted and attenuated by sox.
    inline std::vector<int16_t> speech(const TempDir& dir, int rate, int channels, double gainDb = 0.0)
    {
        std::string wav = dir.file("speech.wav");
        int rc = 0;
        std::string log = run("espeak-ng -s 150 -w '" + wav
                                  + "' 'The quick brown fox jumps over the lazy dog. Push to talk, "
                                    "the group hears every word you say, then releases the channel.'",
                              &rc);
        EXPECT_EQ(rc, 0) << log;
        std::string raw = dir.file("speech_" + std::to_string(rate) + "_" + std::to_string(channels) + ".raw");
        log = run("sox '" + wav + "' -r " + std::to_string(rate) + " -c " + std::to_string(channels)
                      + " -b 16 -e signed -t raw '" + raw + "' vol " + std::to_string(gainDb) + "dB",
                  &rc);
        EXPECT_EQ(rc, 0) << log;
        return readRaw(raw);
    }

    struct SoxStat
    {
        // A fraction of full scale, unlike rms() below, which works in sample units; a half-scale
        // sine reads about 0.354.
        double rms = 0.0;
        double frequency = 0.0;
        bool ok = false;
    };

    // "RMS amplitude" and "Rough frequency" of sox's stat effect for a raw file; of the left channel
    // when stereo, since the effect reads interleaved samples as one signal.
    inline SoxStat stat(const std::string& path, int rate, int channels)
    {
        std::string text = run("sox " + rawSpec(rate, channels) + " '" + path + "' -n "
                               + (channels == 2 ? "remix 1 " : "") + "stat");
        SoxStat s;
        // Finds the label, then parses the number after the next colon; the labels must match
        // sox's column padding exactly, inner spaces included.
        auto field = [&](const char* name, double& v) {
            size_t at = text.find(name);
            if (at == std::string::npos)
            {
                return false;
            }
            at = text.find(':', at);
            v = std::strtod(text.c_str() + at + 1, nullptr);
            return true;
        };
        s.ok = field("RMS     amplitude", s.rms) && field("Rough   frequency", s.frequency);
        if (!s.ok)
        {
            ADD_FAILURE() << "sox stat said: " << text;
        }
        return s;
    }

    inline double rms(const int16_t* s, size_t n)
    {
        double sum = 0.0;
        for (size_t i = 0; i < n; i++)
        {
            // Squaring in double matters: two full-scale squares already add up to 2^31, one more
            // than a 32-bit int holds.
            sum += static_cast<double>(s[i]) * s[i];
        }
        return n > 0 ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
    }

    inline double db(double ratio)
    {
        // The factor 20 is for amplitude ratios: 0.5 gives about -6 dB, and a ratio of 0 gives
        // minus infinity.
        return 20.0 * std::log10(ratio);
    }
}
