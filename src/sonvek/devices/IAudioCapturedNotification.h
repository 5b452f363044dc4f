#pragma once

#include "Vad.h"

#include <cstddef>
#include <cstdint>

// A subscriber of a microphone's capture path: a transmitting group or a recording. Every call comes
// on the engine queue.
class IAudioCapturedNotification
{
public:
    virtual ~IAudioCapturedNotification() = default;

    // Sees each processed block before encoding; true when the target wants audio now.
    virtual bool onAudioCapturePreEncode(const int16_t* samples, size_t sampleCount,
                                         AudioUtils::Vad::VadResult_t vadResult) = 0;
    // One payload of the target's (shared) encoder; the buffer is valid only during the call.
    virtual void onEncodedAudioCaptured(const uint8_t* encodedBuffer, size_t sizeEncoded, size_t samplesEncoded,
                                        AudioUtils::Vad::VadResult_t vadResult) = 0;
    // 0 is refused by the engine before registration.
    virtual uint32_t onAudioCaptureQueryEncoderKey() = 0;
    virtual int onAudioCaptureQueryEncoderFramingSize() = 0;
    // Above 0 it overrides the framing.
    virtual int onAudioCaptureQueryEncoderBlockCount() = 0;
    virtual bool onAudioCaptureQueryEncoderAllowDtx() = 0;
    // At registration: what the encoder the target was given will produce.
    virtual void onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t rtpFramingSize,
                                            uint16_t blockCount, double smoothingTxMs) = 0;
};
