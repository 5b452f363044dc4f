// Recorded event files and event documents, as the recording store and the RIFF calls read them.
// The first input byte chooses how the rest is used:
//   0: a WAVE file read without a verifier, every output wanted and an event text made when the file
//      has none; a file that reads must survive the writer: written again, it reads back the same;
//   1: a WAVE file read with a verifier (the file's own certificate, its chunks and its signature);
//   2: the stored form of an event document, read into an event; one that reads must render a text
//      that reads back into the same text.

#include "EventVerifier.h"
#include "FuzzSupport.h"
#include "RiffUtils.h"
#include "TimelineEvent.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace
{
    std::string g_input;
    std::string g_rewritten;

    bool writeImage(const std::string& fn, const uint8_t* data, size_t size)
    {
        FILE* fp = fopen(fn.c_str(), "wb");
        if (fp == nullptr)
            return false;
        bool ok = size == 0 || fwrite(data, 1, size, fp) == size;
        return (fclose(fp) == 0) && ok;
    }

    struct Wave
    {
        int channels = 0;
        int rate = 0;
        size_t count = 0;
        std::unique_ptr<int16_t[]> samples;
        std::unique_ptr<char[]> json;
        std::unique_ptr<char[]> cert;
        std::unique_ptr<char[]> sig;

        bool read(const std::string& fn, IVerifier* verifier, bool construct)
        {
            int16_t* s = nullptr;
            char* j = nullptr;
            char* c = nullptr;
            char* g = nullptr;
            bool ok = RiffUtils::readPcm16BitWaveFile(fn.c_str(), &channels, &rate, &s, &count, &j, verifier, construct,
                                                      &c, &g);
            samples.reset(s);
            json.reset(j);
            cert.reset(c);
            sig.reset(g);
            return ok;
        }
    };

    void readWithoutVerifier(const uint8_t* data, size_t size)
    {
        if (!writeImage(g_input, data, size))
            abort();
        Wave first;
        if (!first.read(g_input, nullptr, true))
            return;
        if (first.channels < 1 || first.rate < 1 || (first.count > 0 && !first.samples))
            FuzzSupport::fail("a file that reads has a usable format and its samples", std::to_string(first.channels),
                              std::to_string(first.rate));

        if (!RiffUtils::writePcm16BitWaveFile(g_rewritten.c_str(), first.channels, first.rate, first.samples.get(),
                                              first.count, first.json.get(), nullptr))
            FuzzSupport::fail("a file that reads can be written again", g_rewritten, "");
        Wave second;
        if (!second.read(g_rewritten, nullptr, false))
            FuzzSupport::fail("a file written by the writer reads", g_rewritten, "");
        if (second.channels != first.channels || second.rate != first.rate || second.count != first.count ||
            (first.count > 0 && memcmp(first.samples.get(), second.samples.get(), first.count * 2) != 0))
            FuzzSupport::fail("format and samples survive a write and a read", std::to_string(first.count),
                              std::to_string(second.count));
        const std::string j1 = first.json ? first.json.get() : "";
        const std::string j2 = second.json ? second.json.get() : "";
        if (j1 != j2)
            FuzzSupport::fail("the event text survives a write and a read", j1, j2);
    }

    void readWithVerifier(const uint8_t* data, size_t size)
    {
        if (!writeImage(g_input, data, size))
            abort();
        EventVerifier verifier;
        Wave w;
        w.read(g_input, &verifier, false);
        verifier.deinit();
    }

    void readEventDocument(const uint8_t* data, size_t size)
    {
        const std::string text = FuzzSupport::text(data, size);
        TimelineEvent* first = new TimelineEvent();
        first->__add_a_reference();
        if (first->deserialize(text.c_str()))
        {
            const std::string once = first->toJsonString(true);
            TimelineEvent* second = new TimelineEvent();
            second->__add_a_reference();
            if (!second->deserialize(once.c_str()))
                FuzzSupport::fail("a rendered event reads back", text, once);
            const std::string twice = second->toJsonString(true);
            if (once != twice)
                FuzzSupport::fail("an event renders the same after a read", once, twice);
            second->__release_a_reference();
        }
        first->__release_a_reference();
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string base = "/tmp/sv_fuzz_riff_" + std::to_string(getpid());
    g_input = base + ".wav";
    g_rewritten = base + "_again.wav";
    atexit([] {
        unlink(g_input.c_str());
        unlink(g_rewritten.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_input.empty())
        LLVMFuzzerInitialize(nullptr, nullptr);
    if (size == 0)
        return 0;
    switch (data[0] % 3)
    {
        case 0:
            readWithoutVerifier(data + 1, size - 1);
            break;
        case 1:
            readWithVerifier(data + 1, size - 1);
            break;
        default:
            readEventDocument(data + 1, size - 1);
            break;
    }
    return 0;
}
