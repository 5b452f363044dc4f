/*
 * Records the microphone to files under ids chosen by the requester. A request is copied, run on
 * the main queue while the caller waits, and answered with a started, failed or ended event. A
 * running recording and its audio input live together in a map entry, which is added after a
 * successful start and removed before the recording is finished.
 */
#include "FileRecordings.h"

#include "AudioDeviceFactory.h"
#include "ConfigurationObjects.h"
#include "EngineEvents.h"
#include "Log.h"
#include "QueueAssert.h"
#include "Recording.h"

namespace
{
    constexpr const char* TAG = "Engine";
    constexpr const char* NO_DETAILS = "{}";
}

FileRecordings::FileRecordings(TaskExecutor& mainQueue, IAudioDeviceEngine& engine, AudioDeviceFactory& devices,
                               EngineEvents& events)
    : _te(mainQueue), _engine(engine), _devices(devices), _events(events)
{
}

FileRecordings::~FileRecordings() = default;

void FileRecordings::beginFileRecording(const char* jsonParams)
{
    const std::string text = (jsonParams != nullptr) ? jsonParams : "";
    // The text can be captured by reference because this call does not return before the task has
    // finished with it.
    _te.submitAndWait("beginFileRecording", [this, &text]() { internalBeginFileRecording(text); });
}

void FileRecordings::endFileRecording(const char* pszId)
{
    const std::string id = (pszId != nullptr) ? pszId : "";
    _te.submitAndWait("endFileRecording", [this, &id]() { internalEndFileRecording(id); });
}

void FileRecordings::internalBeginFileRecording(const std::string& jsonParams)
{
    SV_ASSERT_ON_QUEUE(&_te);
    ConfigurationObjects::FileRecordingRequest req;
    req.deserialize(jsonParams.c_str());

    // A second recording under a running id would leave the first one unreachable, still
    // capturing and never written.
    if (_recordings.find(req.id) != _recordings.end())
    {
        LOG_E(TAG, "a recording with id '%s' is already in progress", req.id.c_str());
        _events.onAudioRecordingFailed(req.id.c_str(), NO_DETAILS);
        return;
    }

    AudioInput* ai = _devices.createAudioInput(0);
    if (ai == nullptr)
    {
        LOG_E(TAG, "cannot create audio device for recording");
        _events.onAudioRecordingFailed(req.id.c_str(), NO_DETAILS);
        return;
    }

    std::unique_ptr<Recording> r(new Recording(&_engine, ai, req.fileName.c_str(), req.maxMs));
    if (!r->start())
    {
        // Nothing of a recording that did not start is kept: no tracker, no microphone, no file.
        r.reset();
        // The recording was given this input, so it is destroyed before the input goes back to the
        // factory.
        _devices.destroyAudioInput(ai);
        _events.onAudioRecordingFailed(req.id.c_str(), NO_DETAILS);
        return;
    }

    // Entered only after a successful start, so ending a recording never meets an entry without a
    // recorder or an input.
    _RecordingTracker_t& t = _recordings[req.id];
    t.ai = ai;
    t.r = std::move(r);
    _events.onAudioRecordingStarted(req.id.c_str(), NO_DETAILS);
}

// The order matters: the recording stops and is freed while its input still exists, and only then
// is the input given back.
void FileRecordings::finish(_RecordingTracker_t& t)
{
    t.r->stop();
    t.r.reset();
    _devices.destroyAudioInput(t.ai);
    t.ai = nullptr;
}

void FileRecordings::internalEndFileRecording(const std::string& id)
{
    SV_ASSERT_ON_QUEUE(&_te);
    auto it = _recordings.find(id);
    // An unknown or already ended id is ignored and raises no event.
    if (it == _recordings.end())
    {
        return;
    }
    _RecordingTracker_t t = std::move(it->second);
    // The id is free again before the ended event goes out.
    _recordings.erase(it);

    finish(t);
    _events.onAudioRecordingEnded(id.c_str(), NO_DETAILS);
}

void FileRecordings::endAllFileRecordings()
{
    SV_ASSERT_ON_QUEUE(&_te);
    std::unordered_map<std::string, _RecordingTracker_t> all;
    all.swap(_recordings);
    for (auto& e : all)
    {
        finish(e.second);
    }
}
