// Recordings of the default microphone into WAVE files, one tracker per request id. Both calls
// wait for their work on "engineMainQ", where the factory and the capture path run as well.

#include "Engine.h"

#include "AudioInput.h"
#include "ILogger.h"
#include "Recording.h"

namespace
{
    constexpr const char* TAG = "Engine";
    constexpr const char* NO_DETAILS = "{}";
}

void Engine::beginFileRecording(const char* jsonParams)
{
    const std::string text = (jsonParams != nullptr) ? jsonParams : "";
    _te->submitAndWait("beginFileRecording", [this, &text]() { internalBeginFileRecording(text); }, 0, 0, -1);
}

void Engine::endFileRecording(const char* pszId)
{
    const std::string id = (pszId != nullptr) ? pszId : "";
    _te->submitAndWait("endFileRecording", [this, &id]() { internalEndFileRecording(id); }, 0, 0, -1);
}

void Engine::internalBeginFileRecording(const std::string& jsonParams)
{
    ConfigurationObjects::FileRecordingRequest req;
    req.deserialize(jsonParams.c_str());

    // A second recording under a running id would leave the first one unreachable, still
    // capturing and never written.
    if (_recordings.find(req.id) != _recordings.end())
    {
        if (g_logger) g_logger->e(TAG, "a recording with id '%s' is already in progress", req.id.c_str());
        onAudioRecordingFailed(req.id.c_str(), NO_DETAILS);
        return;
    }

    AudioInput* ai = createAudioInput(0);
    if (ai == nullptr)
    {
        if (g_logger) g_logger->e(TAG, "cannot create audio device for recording");
        onAudioRecordingFailed(req.id.c_str(), NO_DETAILS);
        return;
    }

    Recording* r = new Recording(this, ai, req.fileName.c_str(), req.maxMs);
    if (!r->start())
    {
        // Nothing of a recording that did not start is kept: no tracker, no microphone, no file.
        delete r;
        destroyAudioInput(ai);
        onAudioRecordingFailed(req.id.c_str(), NO_DETAILS);
        return;
    }

    _RecordingTracker_t t;
    t.ai = ai;
    t.r = r;
    _recordings[req.id] = t;
    onAudioRecordingStarted(req.id.c_str(), NO_DETAILS);
}

void Engine::internalEndFileRecording(const std::string& id)
{
    auto it = _recordings.find(id);
    if (it == _recordings.end())
    {
        return;
    }
    _RecordingTracker_t t = it->second;
    _recordings.erase(it);

    t.r->stop();
    delete t.r;
    destroyAudioInput(t.ai);
    onAudioRecordingEnded(id.c_str(), NO_DETAILS);
}

void Engine::endAllFileRecordings()
{
    std::unordered_map<std::string, _RecordingTracker_t> all;
    all.swap(_recordings);
    for (auto& e : all)
    {
        e.second.r->stop();
        delete e.second.r;
        destroyAudioInput(e.second.ai);
    }
}
