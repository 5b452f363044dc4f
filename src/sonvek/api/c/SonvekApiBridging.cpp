// Service notices, the mission id, bridges, application timeline events and file recordings: each
// call checks the library state, copies its arguments into a task on "apiCallQ" and returns; the
// task hands them to one engine request.

#include "ApiCallGuard.h"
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
    const char* TAG = SonvekApi::TAG;
    using SonvekApi::copyOf;

    int queueServiceNotice(const char* callName, const char* str1, const char* str2,
                           void (Engine::*request)(const char*, const char*))
    {
        int rc = SonvekApi::stateCheck(callName, true);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        std::string captured_id = copyOf(str1);
        std::string captured_json = copyOf(str2);
        LOG_D(TAG, "%s(%s, %s)", callName, captured_id.c_str(), captured_json.c_str());
        return SonvekApi::queueEngineCall(callName, [captured_id = std::move(captured_id), captured_json = std::move(captured_json),
                                    request](Engine* e) { (e->*request)(captured_id.c_str(), captured_json.c_str()); });
    }

    int queueIdCall(const char* callName, const char* str1, bool needsStarted, std::function<void(Engine*, const char*)> op)
    {
        int rc = SonvekApi::stateCheck(callName, needsStarted);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        std::string captured_id = copyOf(str1);
        LOG_D(TAG, "%s(%s)", callName, captured_id.c_str());
        return SonvekApi::queueEngineCall(callName, [captured_id = std::move(captured_id), op = std::move(op)](Engine* e) {
            op(e, captured_id.c_str());
        });
    }

    int queueTimelineEventCall(const char* callName, const char* id, const char* jsonParams, const uint8_t* blobData,
                               size_t blobSize, bool update)
    {
        int rc = SonvekApi::stateCheck(callName, true);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        std::string captured_id = copyOf(id);
        std::string captured_jsonParams = copyOf(jsonParams);
        // The bytes of a timeline event belong to the engine once the task has run.
        auto captured_blobData = std::make_shared<SonvekApi::OwnedBytes>(blobData, blobSize);
        LOG_D(TAG, "%s()", callName);
        return SonvekApi::queueEngineCall(callName, [captured_id = std::move(captured_id), captured_jsonParams = std::move(captured_jsonParams),
                                    captured_blobData, blobSize, update](Engine* e) {
            uint8_t* bytes = captured_blobData->take();
            if (update)
            {
                e->updateGroupTimelineEvent(captured_id.c_str(), captured_jsonParams.c_str(), bytes, blobSize);
            }
            else
            {
                e->addGroupTimelineEvent(captured_id.c_str(), captured_jsonParams.c_str(), bytes, blobSize);
            }
        });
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
        return queueIdCall("sonvekPlatformServiceUndiscovered", str1, true,
                           [](Engine* e, const char* id) { e->platformServiceUndiscovered(id); });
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
        return queueIdCall("sonvekSetMissionId", str1, false, [](Engine* e, const char* id) { e->setMissionId(id); });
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
        int rc = SonvekApi::stateCheck("sonvekCreateBridge", true);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        std::string captured_jsonConfiguration = copyOf(str1);
        LOG_D(TAG, "sonvekCreateBridge(%s)", "-cfg-");
        return SonvekApi::queueEngineCall("sonvekCreateBridge", [captured_jsonConfiguration = std::move(captured_jsonConfiguration)](Engine* e) {
            e->createBridge(captured_jsonConfiguration.c_str());
        });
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
        return queueIdCall("sonvekDeleteBridge", str1, true, [](Engine* e, const char* id) { e->deleteBridge(id); });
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
        int rc = SonvekApi::stateCheck("sonvekDeleteGroupTimelineEvent", true);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        std::string captured_id = copyOf(id);
        std::string captured_jsonParams = copyOf(jsonParams);
        LOG_D(TAG, "sonvekDeleteGroupTimelineEvent()");
        return SonvekApi::queueEngineCall("sonvekDeleteGroupTimelineEvent",
                         [captured_id = std::move(captured_id), captured_jsonParams = std::move(captured_jsonParams)](Engine* e) {
                             e->deleteGroupTimelineEvent(captured_id.c_str(), captured_jsonParams.c_str());
                         });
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
        int rc = SonvekApi::stateCheck("sonvekBeginFileRecording", true);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        std::string captured_jsonParams = copyOf(str1);
        LOG_D(TAG, "sonvekBeginFileRecording(%s)", captured_jsonParams.c_str());
        return SonvekApi::queueEngineCall("sonvekBeginFileRecording", [captured_jsonParams = std::move(captured_jsonParams)](Engine* e) {
            e->beginFileRecording(captured_jsonParams.c_str());
        });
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
        return queueIdCall("sonvekEndFileRecording", str1, true, [](Engine* e, const char* id) { e->endFileRecording(id); });
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekEndFileRecording");
    }
}
