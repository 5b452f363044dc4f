#pragma once

#include "AudioOutput.h"
#include "Oboe.h"
#include "SonvekSemaphore.h"

#include <atomic>
#include <memory>

// The Android speaker over a platform output stream that the library opens itself. Normally it sits
// in pull mode behind an abstracted speaker, so its audio callback only copies queued samples.
class AndroidSpeaker : public AudioOutput, public oboe::AudioStreamCallback
{
public:
    AndroidSpeaker() = default;
    ~AndroidSpeaker() override;

    void pause() override {}
    void resume() override {}
    void onAudioPolled(ssize_t samplesDelivered, void* ctx1, void* ctx2) override;
    bool startDevice() override;
    void stopDevice() override;

    oboe::DataCallbackResult onAudioReady(oboe::AudioStream* stream, void* audioData, int32_t numFrames) override;
    void onErrorBeforeClose(oboe::AudioStream* stream, oboe::Result error) override;
    void onErrorAfterClose(oboe::AudioStream* stream, oboe::Result error) override;

    bool isRunning() const { return _running.load(); }

private:
    bool failStart();

    std::atomic<bool> _running{false};
    int32_t _playbackDeviceId = oboe::kUnspecified;
    oboe::ChannelCount _playbackChannelCount = oboe::ChannelCount::Stereo;
    oboe::AudioFormat _playbackFormat = oboe::AudioFormat::I16;
    std::shared_ptr<oboe::AudioStream> _playbackStream;
    SonvekSemaphore _threadWakeup;
};
