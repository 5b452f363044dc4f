/*
 * Passes engine and recording events on to the application's subscribers. An event method copies
 * its strings and posts a task to the main queue, and the task calls the subscriber that is set
 * when it runs. The setters post to the same queue, so the subscriber pointers are touched here by
 * its tasks alone and need no lock. An event that finds no subscriber is dropped.
 */
#include "Engine.h"

#include <string>

namespace
{
    // Null becomes an empty string, so a subscriber gets "" and never a null pointer.
    std::string copyOf(const char* s)
    {
        return (s != nullptr) ? std::string(s) : std::string();
    }
}

// The setters go through the queue, so a subscriber changes only between two events.
void Engine::setEngineNotificationSubscriber(IEngineNotifications* subscriber)
{
    // The pointer changes when the task runs, not when this call returns. Events may still reach
    // the former subscriber until then, so it has to stay alive that long.
    _te->submit("setEngineNotificationSubscriber", [this, subscriber]() { _pEN = subscriber; }, 0, 0, -1);
}

void Engine::setGroupNotificationSubscriber(IGroupNotifications* subscriber)
{
    _te->submit("setGroupNotificationSubscriber", [this, subscriber]() { _pGN = subscriber; }, 0, 0, -1);
}

void Engine::setBridgeNotificationSubscriber(IBridgeNotifications* subscriber)
{
    _te->submit("setBridgeNotificationSubscriber", [this, subscriber]() { _pBN = subscriber; }, 0, 0, -1);
}

void Engine::setKestrixNotificationSubscriber(IKestrixNotifications* subscriber)
{
    _te->submit("setKestrixNotificationSubscriber", [this, subscriber]() { _pKXN = subscriber; }, 0, 0, -1);
}

void Engine::setAudioRecordingNotificationSubscriber(IAudioRecordingNotifications* subscriber)
{
    _te->submit("setAudioRecordingNotificationSubscriber", [this, subscriber]() { _pARN = subscriber; }, 0, 0, -1);
}

// The copy is made in the capture, before the post, because the caller's buffer may be gone when
// the task runs. The text handed to the subscriber belongs to the task and ends with it.
#define SV_ENGINE_EVENT(NAME)                                                                          \
    void Engine::NAME(const char* pEventExtraJson)                                                     \
    {                                                                                                  \
        _te->submit(#NAME, [this, j = copyOf(pEventExtraJson)]() {                                     \
            if (_pEN != nullptr) _pEN->NAME(j.c_str());                                                \
        }, 0, 0, -1);                                                                                  \
    }

SV_ENGINE_EVENT(onEngineAudioDevicesRefreshed)
SV_ENGINE_EVENT(onEngineGroupByGroupPcmPowerLevels)
SV_ENGINE_EVENT(onEngineAudioDeviceEvent)

#undef SV_ENGINE_EVENT

// The API layer raises started and stopped on its own subscriber, where it knows the run state;
// nothing here may raise them a second time.
void Engine::onEngineStarted(const char*)
{
}

void Engine::onEngineStopped(const char*)
{
}

// Works like the engine events with a second string: the recording id is copied too, and a null id
// arrives as "".
#define SV_RECORDING_EVENT(NAME)                                                                       \
    void Engine::NAME(const char* pszId, const char* pEventExtraJson)                                  \
    {                                                                                                  \
        _te->submit(#NAME, [this, id = copyOf(pszId), j = copyOf(pEventExtraJson)]() {                 \
            if (_pARN != nullptr) _pARN->NAME(id.c_str(), j.c_str());                                  \
        }, 0, 0, -1);                                                                                  \
    }

SV_RECORDING_EVENT(onAudioRecordingStarted)
SV_RECORDING_EVENT(onAudioRecordingFailed)
SV_RECORDING_EVENT(onAudioRecordingEnded)

#undef SV_RECORDING_EVENT
