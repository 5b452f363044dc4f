#pragma once

#include "AudioOutput.h"
#include "SonvekAudioDevice.h"
#include "SonvekSemaphore.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

// A speaker the host application drains: each read asks the mixer for a block on the engine queue
// and waits for it on the application's thread. The mixer serves at the device's own rate, as a
// sound card would: a read waits until the blocks served before it have played, so a reader that
// never sleeps still takes one second of audio per second. One reader at a time.
class ApplicationSpeaker : public AudioOutput
{
public:
    // Longest a read waits for the engine queue to mix its block, by default.
    static constexpr int DEFAULT_READ_WAIT_LIMIT_MS = 2000;
    // How far a reader may fall behind the device's clock and still catch up; later than that the
    // clock starts again from the read instead of serving a burst.
    static constexpr int MAX_PLAYOUT_DEBT_MS = 200;

    ApplicationSpeaker() = default;
    ~ApplicationSpeaker() override;

    void setDeviceCtlFunc(PFN_SONVEK_AUDIO_DEVICE_CTL pfnCtl);
    bool startDevice() override;
    void stopDevice() override;
    // Samples delivered (the full request while running), or 0 when stopped; never on the engine
    // queue.
    int readInto(int16_t* pSamples, size_t samplesDesired);
    void onAudioPolled(ssize_t samples, void* ctx1, void* ctx2) override;
    void setReadWaitLimitMs(int ms) { _readWaitLimitMs.store(ms); }

protected:
    void onAudioPollDiscarded(void* ctx1, void* ctx2) override;

private:
    int callCtl(SonvekAudioDeviceCtlOp_t op);
    bool waitForOutstandingBlock();
    bool waitForPlayoutTime();

    PFN_SONVEK_AUDIO_DEVICE_CTL _pfnCtl = nullptr;
    std::atomic<ssize_t> _lastSamplesPolled{0};
    SonvekSemaphore _semWakeup;
    std::atomic<bool> _running{false};
    // One reader at a time: the mix area and the outstanding block belong to the read in progress.
    std::mutex _readLock;
    // The mix is made here and copied out by the reader, so a block that is mixed after its reader
    // gave up never writes into the reader's memory. Resized only while no block is outstanding.
    std::vector<int16_t> _mixArea;
    std::atomic<bool> _blockOutstanding{false};
    std::atomic<int> _readWaitLimitMs{DEFAULT_READ_WAIT_LIMIT_MS};

    // The device's clock, the reader's: when playout began and how many samples it has served since.
    // A start asks the reader to begin it again.
    std::atomic<bool> _playoutRestart{true};
    std::chrono::steady_clock::time_point _playoutStart;
    uint64_t _playoutSamplesServed = 0;
};
