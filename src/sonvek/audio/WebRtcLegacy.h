#pragma once

// The legacy voice detector and gain control of libwebrtc-audio-processing. The Debian package
// exports these C functions but installs no header for them, so they are declared here, once.
// A declaration that drifts from the library is caught by the link test and the behaviour tests.

#include <cstddef>
#include <cstdint>

extern "C"
{
    typedef struct WebRtcVadInst VadInst;

    VadInst* WebRtcVad_Create();
    void WebRtcVad_Free(VadInst* handle);
    int WebRtcVad_Init(VadInst* handle);
    int WebRtcVad_set_mode(VadInst* handle, int mode);
    // 1 voice, 0 no voice, -1 on a bad rate, frame length or an uninitialised instance.
    int WebRtcVad_Process(VadInst* handle, int fs, const int16_t* audioFrame, size_t frameLength);
    int WebRtcVad_ValidRateAndFrameLength(int rate, size_t frameLength);

    typedef struct
    {
        int16_t targetLevelDbfs;
        int16_t compressionGaindB;
        uint8_t limiterEnable;
    } WebRtcAgcConfig;

    void* WebRtcAgc_Create();
    void WebRtcAgc_Free(void* agcInst);
    int WebRtcAgc_Init(void* agcInst, int32_t minLevel, int32_t maxLevel, int16_t agcMode, uint32_t fs);
    int WebRtcAgc_set_config(void* agcInst, WebRtcAgcConfig config);
    int WebRtcAgc_Process(void* agcInst, const int16_t* const* inNear, size_t numBands, size_t samples,
                          int16_t* const* out, int32_t inMicLevel, int32_t* outMicLevel, int16_t echo,
                          uint8_t* saturationWarning);
}
