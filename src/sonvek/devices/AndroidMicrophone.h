#pragma once

#include "AudioInput.h"
#include "Oboe.h"

#include <atomic>
#include <memory>

// The Android microphone over a platform input stream that the library opens itself; its audio
// callback only hands the block to the capture path, which copies it and posts the processing.
class AndroidMicrophone : public AudioInput, public oboe::AudioStreamCallback
{
public:
    AndroidMicrophone() = default;
    ~AndroidMicrophone() override;

    bool start() override;
    void stop() override;

    oboe::DataCallbackResult onAudioReady(oboe::AudioStream* stream, void* audioData, int32_t numFrames) override;
    void onErrorBeforeClose(oboe::AudioStream* stream, oboe::Result error) override;
    void onErrorAfterClose(oboe::AudioStream* stream, oboe::Result error) override;

    bool isRunning() const { return _running.load(); }

private:
    bool aecEnabled();

    std::atomic<bool> _running{false};
    int32_t _recordingDeviceId = oboe::kUnspecified;
    oboe::AudioFormat _recordingFormat = oboe::AudioFormat::I16;
    std::shared_ptr<oboe::AudioStream> _recordingStream;
};
