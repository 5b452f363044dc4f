// The payload, RTP handler, report and power tracking calls. Like the other group calls each checks
// the library state, copies its arguments into a task on "apiCallQ" and returns; the outcome reaches
// the host only as events.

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

    // An RTP header carries 7 bits of payload type; a larger value could never match a packet.
    constexpr uint16_t MAX_RTP_PAYLOAD_TYPE = 127;

    // Shared path of the three send calls. The state is checked before the arguments, so a null
    // buffer passed to a library in the wrong state gives the state code, not the one for invalid
    // parameters. Exceptions, such as a failed allocation for the copy, are left to the caller's
    // try block.
    int queueSend(const char* callName, const char* id, const uint8_t* bytes, size_t size, const char* jsonParams,
                  SonvekApi::SendRequest_t request)
    {
        int rc = SonvekApi::stateCheck(callName);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        // An empty send is refused here, before anything is copied or queued. The id and
        // jsonParams are not looked at and go on to the queue function.
        if (size == 0 || bytes == nullptr)
        {
            return SONVEK_RESULT_INVALID_PARAMETERS;
        }
        // The bytes are copied now because the task runs after this function has returned, when
        // the host may have reused or freed its buffer. The shared pointer lets the copy live for
        // as long as a holder needs it.
        return cResultOf(SonvekApi::queueSend({callName, callName}, id, std::make_shared<SonvekApi::OwnedBytes>(bytes, size),
                                              size, jsonParams, request));
    }

    // Shared path of registering and unregistering an RTP handler, with the range test placed
    // between the state check and the queue.
    int queueHandlerCall(const char* callName, const char* str1, uint16_t pt, SonvekApi::PayloadIdRequest_t request)
    {
        int rc = SonvekApi::stateCheck(callName);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        // 127 is still accepted and 128 is the first value refused. The parameter is 16 bits wide,
        // so values up to 65535 can arrive here.
        if (pt > MAX_RTP_PAYLOAD_TYPE)
        {
            // The cast makes the argument match %u, since a uint16_t passed to a variadic call is
            // promoted to int.
            LOG_W(SonvekApi::TAG, "%s: payload type %u is not an RTP payload type", callName, static_cast<unsigned>(pt));
            return SONVEK_RESULT_INVALID_PARAMETERS;
        }
        return cResultOf(SonvekApi::queuePayloadIdRequest({callName, callName}, str1, pt, request));
    }

    // Does the same as idCall in SonvekApiGroups.cpp. Both sit in unnamed namespaces, so each file
    // has its own, and a change to one does not reach the other.
    int idRequestCall(const char* name, const char* id, SonvekApi::IdRequest_t request)
    {
        int rc = SonvekApi::stateCheck(name);
        return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueIdRequest({name, name}, id, request));
    }
}

// The blob, RTP and raw sends differ only in the name and the Engine request they pass to
// queueSend. The host may free or reuse its bytes as soon as the call returns.
SONVEK_API int sonvekSendGroupBlob(const char* id, const uint8_t* blob, size_t size, const char* jsonParams)
{
    try
    {
        return queueSend("sonvekSendGroupBlob", id, blob, size, jsonParams, &Engine::sendGroupBlob);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekSendGroupBlob");
    }
}

SONVEK_API int sonvekSendGroupRtp(const char* id, const uint8_t* payload, size_t size, const char* jsonParams)
{
    try
    {
        return queueSend("sonvekSendGroupRtp", id, payload, size, jsonParams, &Engine::sendGroupRtp);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekSendGroupRtp");
    }
}

SONVEK_API int sonvekSendGroupRaw(const char* id, const uint8_t* raw, size_t size, const char* jsonParams)
{
    try
    {
        return queueSend("sonvekSendGroupRaw", id, raw, size, jsonParams, &Engine::sendGroupRaw);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekSendGroupRaw");
    }
}

SONVEK_API int sonvekRegisterGroupRtpHandler(const char* str1, uint16_t uint161)
{
    try
    {
        return queueHandlerCall("sonvekRegisterGroupRtpHandler", str1, uint161, &Engine::registerGroupRtpHandler);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekRegisterGroupRtpHandler");
    }
}

// Applies the same limit as registration, so a payload type that could not be registered is
// refused here as well.
SONVEK_API int sonvekUnregisterGroupRtpHandler(const char* str1, uint16_t uint161)
{
    try
    {
        return queueHandlerCall("sonvekUnregisterGroupRtpHandler", str1, uint161, &Engine::unregisterGroupRtpHandler);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekUnregisterGroupRtpHandler");
    }
}

// Carries a second text next to the id, so it uses queueIdJsonRequest and not idRequestCall. The
// text is not parsed here, and the state check still comes first.
SONVEK_API int sonvekQueryGroupTimeline(const char* str1, const char* str2)
{
    try
    {
        const char* name = "sonvekQueryGroupTimeline";
        int rc = SonvekApi::stateCheck(name);
        return (rc != SONVEK_RESULT_OK)
                   ? rc
                   : cResultOf(SonvekApi::queueIdJsonRequest({name, name}, str1, str2, &Engine::requestGroupTimelineReport));
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekQueryGroupTimeline");
    }
}

// The return value tells only whether the request was queued; the health report itself is not
// available when this returns.
SONVEK_API int sonvekQueryGroupHealth(const char* str1)
{
    try
    {
        return idRequestCall("sonvekQueryGroupHealth", str1, &Engine::requestGroupHealthReport);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekQueryGroupHealth");
    }
}

SONVEK_API int sonvekQueryGroupStats(const char* str1)
{
    try
    {
        return idRequestCall("sonvekQueryGroupStats", str1, &Engine::requestGroupStatsReport);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekQueryGroupStats");
    }
}

// Goes through the queue like the queries, so tracking may not have begun yet when this returns
// OK.
SONVEK_API int sonvekBeginGroupPcmPowerTracking(const char* str1)
{
    try
    {
        return idRequestCall("sonvekBeginGroupPcmPowerTracking", str1, &Engine::beginGroupPcmPowerTracking);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekBeginGroupPcmPowerTracking");
    }
}

// For the same reason power events may still reach the host for a while after this returns.
SONVEK_API int sonvekEndGroupPcmPowerTracking(const char* str1)
{
    try
    {
        return idRequestCall("sonvekEndGroupPcmPowerTracking", str1, &Engine::endGroupPcmPowerTracking);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekEndGroupPcmPowerTracking");
    }
}
