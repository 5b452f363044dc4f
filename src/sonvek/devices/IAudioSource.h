#pragma once

#include <cstddef>
#include <cstdint>

// One voice heard through a speaker (in practice a talker's jitter buffer and decoder), polled by
// the speaker's mixer on the engine queue.
class IAudioSource
{
public:
    virtual ~IAudioSource() = default;

    // Volumes in percent (100 unchanged), gain in percent added (0 none).
    virtual void getSourceAudioTraits(bool* pMuted, int* pLeftVolumePerc, int* pRightVolumePerc, int* pGain) = 0;
    // Up to maxSamples samples; written, or added with saturation when mixIntoDestination is true.
    virtual size_t pollSourceAudio(int16_t* pSamples, size_t maxSamples, bool mixIntoDestination) = 0;
};
