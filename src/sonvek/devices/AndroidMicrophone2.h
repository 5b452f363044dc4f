#pragma once

#include "AudioInput.h"

#include <atomic>

class ReferencedBuffer;

// The Android microphone when the Java host runs the platform audio: the host is told to start and
// stop recording and pushes captured samples through the engine, which hands them over on the
// engine queue.
class AndroidMicrophone2 : public AudioInput
{
public:
    AndroidMicrophone2() = default;
    ~AndroidMicrophone2() override;

    bool start() override;
    void stop() override;
    bool isAndroid() override { return true; }
    // On the engine queue; the caller keeps its reference on the buffer.
    void onSamplesCaptured(ReferencedBuffer* rb);

    bool isRunning() const { return _running.load(); }

private:
    std::atomic<bool> _running{false};
};
