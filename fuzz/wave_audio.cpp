// WAVE files that an application names (a transmit audio file, cached audio) read by the recording
// store's WAVE reader and by the cached audio resource, which then converts what it loaded to the
// engine format.
//
// Properties checked: a file that reads has a usable format and all its samples; the resource
// loads exactly what the reader reads; a conversion either succeeds into the asked format or leaves
// the resource as it was.

#include "CachedAudioResource.h"
#include "FuzzSupport.h"
#include "RiffUtils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace
{
    std::string g_input;

    // The converter is slow at its best quality: longer files add nothing the shorter ones miss.
    constexpr size_t MAX_CONVERTED_SAMPLES = 8192;

    bool writeImage(const std::string& fn, const uint8_t* data, size_t size)
    {
        FILE* fp = fopen(fn.c_str(), "wb");
        if (fp == nullptr)
            return false;
        bool ok = size == 0 || fwrite(data, 1, size, fp) == size;
        return (fclose(fp) == 0) && ok;
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_input = "/tmp/sv_fuzz_wave_" + std::to_string(getpid()) + ".wav";
    atexit([] { unlink(g_input.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_input.empty())
        LLVMFuzzerInitialize(nullptr, nullptr);
    if (!writeImage(g_input, data, size))
        abort();

    int channels = 0;
    int rate = 0;
    int16_t* raw = nullptr;
    size_t count = 0;
    char* json = nullptr;
    char* cert = nullptr;
    char* sig = nullptr;
    bool read = RiffUtils::readPcm16BitWaveFile(g_input.c_str(), &channels, &rate, &raw, &count, &json, nullptr, false,
                                                &cert, &sig);
    std::unique_ptr<int16_t[]> samples(raw);
    delete[] json;
    delete[] cert;
    delete[] sig;
    if (read && (channels < 1 || rate < 1 || (count > 0 && !samples)))
        FuzzSupport::fail("a file that reads has a usable format and its samples", std::to_string(channels),
                          std::to_string(rate));

    CachedAudioResource car;
    bool loaded = car.load(g_input.c_str());
    if (loaded != read)
        FuzzSupport::fail("the resource loads what the reader reads", std::to_string(read), std::to_string(loaded));
    if (!loaded)
        return 0;
    if (car.getChannels() != channels || car.getSampleRate() != rate || car.getSampleCount() != count ||
        (count > 0 && memcmp(car.getSamples(), samples.get(), count * 2) != 0))
        FuzzSupport::fail("the resource holds the file's samples", std::to_string(count),
                          std::to_string(car.getSampleCount()));

    if (count > MAX_CONVERTED_SAMPLES)
        return 0;
    const int targets[][2] = {{16000, 2}, {8000, 1}};
    const int* target = targets[count % 2];
    if (car.ensureFormatMatches(target[0], target[1]))
    {
        if (car.getSampleRate() != target[0] || car.getChannels() != target[1] ||
            (car.getSampleCount() > 0 && car.getSamples() == nullptr))
            FuzzSupport::fail("a conversion gives the asked format", std::to_string(car.getSampleRate()),
                              std::to_string(car.getChannels()));
        // Every converted sample is readable.
        volatile int64_t sum = 0;
        for (size_t i = 0; i < car.getSampleCount(); i++)
            sum += car.getSamples()[i];
    }
    else if (car.getSampleRate() != rate || car.getChannels() != channels || car.getSampleCount() != count)
    {
        FuzzSupport::fail("a refused conversion changes nothing", std::to_string(rate),
                          std::to_string(car.getSampleRate()));
    }
    return 0;
}
