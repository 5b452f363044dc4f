#pragma once

#include <memory>
#include <string>
#include <unordered_map>

class AudioDeviceFactory;
class AudioInput;
class EngineEvents;
class IAudioDeviceEngine;
class Recording;
class TaskExecutor;

// Recordings of the default microphone into WAVE files, one per request id, reported to the host's
// recording subscriber.
// Runs on: "engineMainQ"; both requests wait there for their work, where the factory and the
// capture path run as well.
class FileRecordings
{
public:
    FileRecordings(TaskExecutor& mainQueue, IAudioDeviceEngine& engine, AudioDeviceFactory& devices,
                   EngineEvents& events);
    ~FileRecordings();

    FileRecordings(const FileRecordings&) = delete;
    FileRecordings& operator=(const FileRecordings&) = delete;

    void beginFileRecording(const char* jsonParams);
    void endFileRecording(const char* pszId);
    // Clean-up: every recording stopped and written, with no event.
    void endAllFileRecordings();

private:
    struct _RecordingTracker_t
    {
        AudioInput* ai = nullptr;               // one use of the factory's, given back at the end
        std::unique_ptr<Recording> r;
    };

    void internalBeginFileRecording(const std::string& jsonParams);
    void internalEndFileRecording(const std::string& id);
    void finish(_RecordingTracker_t& t);

    TaskExecutor& _te;                          // borrowed: "engineMainQ"
    IAudioDeviceEngine& _engine;                // borrowed: what a recording calls up into
    AudioDeviceFactory& _devices;               // borrowed: parts of the same engine
    EngineEvents& _events;
    std::unordered_map<std::string, _RecordingTracker_t> _recordings;
};
