// The payload, RTP handler, report and power tracking calls. Like the other group calls each checks
// the library state, copies its arguments into a task on "apiCallQ" and returns; the outcome reaches
// the host only as events.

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

    // An RTP header carries 7 bits of payload type; a larger value could never match a packet.
    constexpr uint16_t MAX_RTP_PAYLOAD_TYPE = 127;

    int queueSend(const char* callName, const char* id, const uint8_t* bytes, size_t size, const char* jsonParams,
                  SonvekApi::SendRequest_t request)
    {
        int rc = SonvekApi::stateCheck(callName);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        if (size == 0 || bytes == nullptr)
        {
            return SONVEK_RESULT_INVALID_PARAMETERS;
        }
        return cResultOf(SonvekApi::queueSend({callName, callName}, id, std::make_shared<SonvekApi::OwnedBytes>(bytes, size),
                                              size, jsonParams, request));
    }

    int queueHandlerCall(const char* callName, const char* str1, uint16_t pt, SonvekApi::PayloadIdRequest_t request)
    {
        int rc = SonvekApi::stateCheck(callName);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        if (pt > MAX_RTP_PAYLOAD_TYPE)
        {
            LOG_W(SonvekApi::TAG, "%s: payload type %u is not an RTP payload type", callName, static_cast<unsigned>(pt));
            return SONVEK_RESULT_INVALID_PARAMETERS;
        }
        return cResultOf(SonvekApi::queuePayloadIdRequest({callName, callName}, str1, pt, request));
    }

    int idCall(const char* name, const char* id, SonvekApi::IdRequest_t request)
    {
        int rc = SonvekApi::stateCheck(name);
        return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueIdRequest({name, name}, id, request));
    }
}

SONVEK_API int sonvekSendGroupBlob(const char* id, const uint8_t* blob, size_t size, const char* jsonParams)
{
    return queueSend("sonvekSendGroupBlob", id, blob, size, jsonParams, &Engine::sendGroupBlob);
}

SONVEK_API int sonvekSendGroupRtp(const char* id, const uint8_t* payload, size_t size, const char* jsonParams)
{
    return queueSend("sonvekSendGroupRtp", id, payload, size, jsonParams, &Engine::sendGroupRtp);
}

SONVEK_API int sonvekSendGroupRaw(const char* id, const uint8_t* raw, size_t size, const char* jsonParams)
{
    return queueSend("sonvekSendGroupRaw", id, raw, size, jsonParams, &Engine::sendGroupRaw);
}

SONVEK_API int sonvekRegisterGroupRtpHandler(const char* str1, uint16_t uint161)
{
    return queueHandlerCall("sonvekRegisterGroupRtpHandler", str1, uint161, &Engine::registerGroupRtpHandler);
}

SONVEK_API int sonvekUnregisterGroupRtpHandler(const char* str1, uint16_t uint161)
{
    return queueHandlerCall("sonvekUnregisterGroupRtpHandler", str1, uint161, &Engine::unregisterGroupRtpHandler);
}

SONVEK_API int sonvekQueryGroupTimeline(const char* str1, const char* str2)
{
    const char* name = "sonvekQueryGroupTimeline";
    int rc = SonvekApi::stateCheck(name);
    return (rc != SONVEK_RESULT_OK)
               ? rc
               : cResultOf(SonvekApi::queueIdJsonRequest({name, name}, str1, str2, &Engine::requestGroupTimelineReport));
}

SONVEK_API int sonvekQueryGroupHealth(const char* str1)
{
    return idCall("sonvekQueryGroupHealth", str1, &Engine::requestGroupHealthReport);
}

SONVEK_API int sonvekQueryGroupStats(const char* str1)
{
    return idCall("sonvekQueryGroupStats", str1, &Engine::requestGroupStatsReport);
}

SONVEK_API int sonvekBeginGroupPcmPowerTracking(const char* str1)
{
    return idCall("sonvekBeginGroupPcmPowerTracking", str1, &Engine::beginGroupPcmPowerTracking);
}

SONVEK_API int sonvekEndGroupPcmPowerTracking(const char* str1)
{
    return idCall("sonvekEndGroupPcmPowerTracking", str1, &Engine::endGroupPcmPowerTracking);
}
