#pragma once

#include "AudioRecordingBuffer.h"
#include "IAudioCapturedNotification.h"
#include "RefPtr.h"

#include <cstddef>
#include <string>

class AudioInput;
class IAudioDeviceEngine;

// Keeps the last maxMs of what a microphone hears and writes it as a 16-bit PCM WAVE file when it
// stops. A recording named "null" stores and writes nothing; it only reports the input's power.
// Started, fed and stopped on the engine queue.
class Recording : public IAudioCapturedNotification
{
public:
    static constexpr size_t MAX_RECORDING_MS = 60000;

    Recording(IAudioDeviceEngine* pEngine, AudioInput* pInput, const char* fn, size_t maxMs);
    ~Recording() override;

    bool start();
    void stop();

    bool onAudioCapturePreEncode(const int16_t* samples, size_t sampleCount,
                                 AudioUtils::Vad::VadResult_t vadResult) override;
    void onEncodedAudioCaptured(const uint8_t* encodedBuffer, size_t sizeEncoded, size_t samplesEncoded,
                                AudioUtils::Vad::VadResult_t vadResult) override;
    uint32_t onAudioCaptureQueryEncoderKey() override;
    int onAudioCaptureQueryEncoderFramingSize() override;
    int onAudioCaptureQueryEncoderBlockCount() override;
    bool onAudioCaptureQueryEncoderAllowDtx() override;
    void onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t rtpFramingSize,
                                    uint16_t blockCount, double smoothingTxMs) override;

private:
    IAudioDeviceEngine* _pEngine;       // borrowed: the engine outlives its recordings
    RefPtr<AudioInput> _pInput;
    std::string _fn;
    size_t _maxMs;
    AudioRecordingBuffer _buffer;
    bool _isNullBuffer = false;
    // Set by a successful start: a recording that never started writes no file.
    bool _started = false;
};
