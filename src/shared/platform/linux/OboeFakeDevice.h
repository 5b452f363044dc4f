#pragma once

// The fake audio device behind the stream stand-in (Oboe.h): what a started output stream plays is
// appended to a playback file, what an input stream captures is read from a capture file (from its
// start again at its end; silence without one). Opens and starts can be made to fail and running
// streams to lose their device, so that device faults can be exercised. Process-wide; every call is
// safe from any thread.

#include "Oboe.h"

#include <cstdint>
#include <string>

namespace OboeFakeDevice
{
    struct Stats_t
    {
        uint64_t opens = 0;
        uint64_t openFailures = 0;
        uint64_t starts = 0;
        uint64_t startFailures = 0;
        uint64_t stops = 0;
        uint64_t closes = 0;
        uint64_t disconnects = 0;
        uint64_t framesPlayed = 0;
        uint64_t framesCaptured = 0;
        int32_t runningOutputs = 0;
        int32_t runningInputs = 0;
    };

    // Settings, failures, counters and the last settings back to their defaults.
    void reset();
    // Raw 16-bit samples of the stream's format; an empty path keeps nothing.
    void setPlaybackFile(const std::string& path);
    void setCaptureFile(const std::string& path);
    // The next count opens (or starts) fail with ErrorUnavailable.
    void failNextOpens(int count);
    void failNextStarts(int count);
    // Every running stream of that direction reports the loss of its device on its audio thread:
    // error before close, closed, error after close.
    void disconnect(oboe::Direction direction);
    Stats_t getStats();
    // The settings of the last stream opened in that direction.
    oboe::StreamSettings_t getLastSettings(oboe::Direction direction);

    // Used by the streams.
    bool takeOpenFailure();
    bool takeStartFailure();
    void onOpened(const oboe::StreamSettings_t& settings);
    void onStarted(oboe::AudioStream* stream);
    void onStopped(oboe::AudioStream* stream);
    void onClosed(oboe::AudioStream* stream);
    void onDisconnected();
    void onFrames(oboe::Direction direction, uint64_t frames);
    std::string getPlaybackFile();
    std::string getCaptureFile();
}
