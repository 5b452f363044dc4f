/*
 * Wraps the legacy WebRTC voice detector behind checked calls that report failure as -1 or null.
 * The sample rate is kept beside the core and passed with each frame, so the rate must be set
 * before frames of that rate are processed.
 */
#include "Fvad.h"

#include "WebRtcLegacy.h"

struct Fvad
{
    VadInst* core = nullptr;
    int rate = 8000;
};

namespace
{
    constexpr int DEFAULT_MODE = 0;
    constexpr int DEFAULT_RATE = 8000;

    bool isValidRate(int rate)
    {
        return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000;
    }

    bool isValidLength(int rate, size_t length)
    {
        // At 16000 Hz this is 16, so 160, 320 and 480 samples pass.
        size_t perMs = static_cast<size_t>(rate / 1000);
        return length == perMs * 10 || length == perMs * 20 || length == perMs * 30;
    }

    bool initCore(Fvad* inst)
    {
        return WebRtcVad_Init(inst->core) == 0 && WebRtcVad_set_mode(inst->core, DEFAULT_MODE) == 0;
    }
}

Fvad* fvad_new()
{
    Fvad* inst = new Fvad();
    inst->core = WebRtcVad_Create();
    // fvad_free() copes with a missing core, so it cleans up after either failure.
    if (inst->core == nullptr || !initCore(inst))
    {
        fvad_free(inst);
        return nullptr;
    }
    return inst;
}

void fvad_free(Fvad* inst)
{
    if (inst == nullptr)
    {
        return;
    }
    if (inst->core != nullptr)
    {
        WebRtcVad_Free(inst->core);
    }
    delete inst;
}

void fvad_reset(Fvad* inst)
{
    if (inst == nullptr)
    {
        return;
    }
    // The rate lives outside the core and needs its own reset.
    initCore(inst);
    inst->rate = DEFAULT_RATE;
}

int fvad_set_mode(Fvad* inst, int mode)
{
    if (inst == nullptr || mode < 0 || mode > 3)
    {
        return -1;
    }
    return WebRtcVad_set_mode(inst->core, mode) == 0 ? 0 : -1;
}

int fvad_set_sample_rate(Fvad* inst, int sampleRate)
{
    if (inst == nullptr || !isValidRate(sampleRate))
    {
        return -1;
    }
    inst->rate = sampleRate;
    return 0;
}

int fvad_process(Fvad* inst, const int16_t* frame, size_t length)
{
    // The instance is tested first because the length check reads its rate.
    if (inst == nullptr || frame == nullptr || !isValidLength(inst->rate, length))
    {
        return -1;
    }
    int r = WebRtcVad_Process(inst->core, inst->rate, frame, length);
    if (r < 0)
    {
        return -1;
    }
    return r > 0 ? 1 : 0;
}
