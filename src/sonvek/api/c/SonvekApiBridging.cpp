// Service notices, the mission id, bridges, application timeline events and file recordings: each
// call checks the library state, copies its arguments into a task on "apiCallQ" and returns; the
// task hands them to one engine request.

#include "ApiCallGuard.h"
#include "ApiQueuedCalls.h"
#include "Engine.h"
#include "Log.h"
#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"
#include "TaskExecutor.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace
{
    using SonvekApi::cResultOf;

    // Shared by the calls that carry an id and a JSON text. The request is a pointer to an Engine
    // member function, which the queued task invokes later, so one helper serves several calls.
    int queueServiceNotice(const char* callName, const char* str1, const char* str2, SonvekApi::IdJsonRequest_t request)
    {
        int rc = SonvekApi::stateCheck(callName, true);
        // A failed state check returns its own code and queues nothing. Otherwise the code tells
        // how the queueing went, not what the engine made of the request, as that runs after the
        // return.
        return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueIdJsonRequest({callName, callName}, str1, str2, request));
    }

    // The variant for requests that need nothing but an id; service notices, bridge deletion and
    // the end of a recording all pass through it.
    int queueIdCall(const char* callName, const char* str1, SonvekApi::IdRequest_t request)
    {
        int rc = SonvekApi::stateCheck(callName, true);
        return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueIdRequest({callName, callName}, str1, request));
    }

    // Adding and updating differ in the last flag alone, so both exported calls share the check
    // and the copy of the blob.
    int queueTimelineEventCall(const char* callName, const char* id, const char* jsonParams, const uint8_t* blobData,
                               size_t blobSize, bool update)
    {
        int rc = SonvekApi::stateCheck(callName, true);
        // Leaves before the blob is wrapped, so a refused call spends no memory on it.
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        // The bytes go into a shared OwnedBytes because the task outlives this call, while the
        // host may free or reuse blobData as soon as it returns.
        return cResultOf(SonvekApi::queueTimelineEvent({callName, callName}, id, jsonParams,
                                                       std::make_shared<SonvekApi::OwnedBytes>(blobData, blobSize),
                                                       blobSize, update));
    }
}

SONVEK_API int sonvekPlatformServiceDiscovered(const char* str1, const char* str2)
{
    try
    {
        return queueServiceNotice("sonvekPlatformServiceDiscovered", str1, str2, &Engine::platformServiceDiscovered);
    }
    catch (...)
    {
        // failedCall rethrows the current exception to read its text, so it has to be called
        // inside this handler; a bare throw with no exception in flight ends the process.
        return SonvekApi::failedCall("sonvekPlatformServiceDiscovered");
    }
}

SONVEK_API int sonvekPlatformServiceRediscovered(const char* str1, const char* str2)
{
    try
    {
        return queueServiceNotice("sonvekPlatformServiceRediscovered", str1, str2, &Engine::platformServiceRediscovered);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekPlatformServiceRediscovered");
    }
}

SONVEK_API int sonvekPlatformServiceUndiscovered(const char* str1)
{
    try
    {
        // An undiscovered service is named by its id alone, hence the id helper and not the one
        // with JSON.
        return queueIdCall("sonvekPlatformServiceUndiscovered", str1, &Engine::platformServiceUndiscovered);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekPlatformServiceUndiscovered");
    }
}

SONVEK_API int sonvekSetMissionId(const char* str1)
{
    try
    {
        const char* name = "sonvekSetMissionId";
        // Passes false where the other calls here pass true, so the mission id is checked under a
        // different condition from bridges, timeline events and recordings.
        int rc = SonvekApi::stateCheck(name, false);
        return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueSetMissionId({name, name}, str1));
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekSetMissionId");
    }
}

SONVEK_API int sonvekCreateBridge(const char* str1)
{
    try
    {
        const char* name = "sonvekCreateBridge";
        int rc = SonvekApi::stateCheck(name, true);
        // The result comes before the bridge exists. A host that needs to know whether it was made
        // has to wait for the created or create failed event.
        return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueCreateBridge({name, name}, str1));
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekCreateBridge");
    }
}

SONVEK_API int sonvekDeleteBridge(const char* str1)
{
    try
    {
        // The same path as an undiscovered service; only the Engine member differs.
        return queueIdCall("sonvekDeleteBridge", str1, &Engine::deleteBridge);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekDeleteBridge");
    }
}

SONVEK_API int sonvekAddGroupTimelineEvent(const char* id, const char* jsonParams, const uint8_t* blobData, size_t blobSize)
{
    try
    {
        // The final false means add; with true the same arguments would update an event.
        return queueTimelineEventCall("sonvekAddGroupTimelineEvent", id, jsonParams, blobData, blobSize, false);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekAddGroupTimelineEvent");
    }
}

SONVEK_API int sonvekUpdateGroupTimelineEvent(const char* id, const char* jsonParams, const uint8_t* blobData,
                                              size_t blobSize)
{
    try
    {
        return queueTimelineEventCall("sonvekUpdateGroupTimelineEvent", id, jsonParams, blobData, blobSize, true);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekUpdateGroupTimelineEvent");
    }
}

SONVEK_API int sonvekDeleteGroupTimelineEvent(const char* id, const char* jsonParams)
{
    try
    {
        const char* name = "sonvekDeleteGroupTimelineEvent";
        int rc = SonvekApi::stateCheck(name, true);
        // Takes no blob, so it skips the shared helper and queues its own request with the id and
        // the JSON.
        return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueDeleteTimelineEvent({name, name}, id, jsonParams));
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekDeleteGroupTimelineEvent");
    }
}

SONVEK_API int sonvekBeginFileRecording(const char* str1)
{
    try
    {
        const char* name = "sonvekBeginFileRecording";
        int rc = SonvekApi::stateCheck(name, true);
        // Success means the request was queued. A recording that cannot start is reported
        // afterwards through onAudioRecordingFailed.
        return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueBeginFileRecording({name, name}, str1));
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekBeginFileRecording");
    }
}

SONVEK_API int sonvekEndFileRecording(const char* str1)
{
    try
    {
        // Ending needs just the id, while beginning has a queue function of its own.
        return queueIdCall("sonvekEndFileRecording", str1, &Engine::endFileRecording);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekEndFileRecording");
    }
}
