#pragma once

#include "AudioInput.h"
#include "SonvekAudioDevice.h"

#include <vector>

// A microphone the host application feeds: its samples (at the engine's rate; mono or stereo, made
// to the engine's channel count here) arrive through the engine's write call, and the application is
// told of start and stop through its callback.
class ApplicationMicrophone : public AudioInput
{
public:
    ApplicationMicrophone() = default;
    ~ApplicationMicrophone() override;

    void setDeviceCtlFunc(PFN_SONVEK_AUDIO_DEVICE_CTL pfnCtl);
    bool start() override;
    void stop() override;
    // On the engine queue; returns sampleCount whether or not anyone listens.
    int readFrom(const int16_t* samples, size_t sampleCount);

private:
    int callCtl(SonvekAudioDeviceCtlOp_t op);

    PFN_SONVEK_AUDIO_DEVICE_CTL _pfnCtl = nullptr;
    // The samples in the engine's channel count when the device's differs; engine queue only.
    std::vector<int16_t> _converted;
};
