#pragma once

#include "AudioOutput.h"

#include <atomic>

// The Android speaker when the Java host runs the platform audio: the host is told to start and
// stop playout and pulls mixed samples through the engine, which calls readInto on the engine
// queue. It sits in pull mode behind an abstracted speaker, so the poll is answered at once.
class AndroidSpeaker2 : public AudioOutput
{
public:
    AndroidSpeaker2() = default;
    ~AndroidSpeaker2() override;

    void pause() override {}
    void resume() override {}
    void onAudioPolled(ssize_t samplesDelivered, void* ctx1, void* ctx2) override;
    bool startDevice() override;
    void stopDevice() override;
    int readInto(int16_t* pSamples, size_t samplesDesired);

    bool isRunning() const { return _running.load(); }

private:
    std::atomic<bool> _running{false};
    std::atomic<ssize_t> _lastSamplesPolled{0};
};
