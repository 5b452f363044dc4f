#pragma once

#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class Engine;

// The bodies of the queued calls that both bindings make: each copies its arguments, writes the
// call's debug line and submits one task on "apiCallQ" that hands the copies to one engine request.
// The state checks and the conversion of the host's arguments stay with the binding, which knows
// its own names and argument types; nothing here checks the run state.
namespace SonvekApi
{
    // A call's two names: the task and refusal-warning name ("sonvekJoinGroup" in C,
    // "Java_com_quilmar_sonvek_engine_Engine_sonvekJoinGroup" in Java) and the name its debug line
    // starts with ("sonvekJoinGroup" in both).
    typedef struct
    {
        const char* task;
        const char* line;
    } QueuedCallName_t;

    typedef enum
    {
        qcQueued = 0,           // the task is on "apiCallQ"
        qcRefused = 1,          // the queue did not take it; the copies are freed with the task
        qcBadArguments = 2      // nothing was queued (advanced transmit parameters that do not read)
    } QueuedCallResult_t;

    // The C API's answer: a task the queue refuses is a failure there, since no event can follow.
    inline int cResultOf(QueuedCallResult_t r)
    {
        return (r == qcQueued) ? SONVEK_RESULT_OK : SONVEK_RESULT_GENERAL_FAILURE;
    }

    typedef void (Engine::*IdRequest_t)(const char*);
    typedef void (Engine::*IdJsonRequest_t)(const char*, const char*);
    typedef void (Engine::*SendRequest_t)(const char*, uint8_t*, size_t, const char*);
    typedef void (Engine::*PayloadIdRequest_t)(const char*, uint16_t);

    // Line "<line>(<id>)".
    QueuedCallResult_t queueIdRequest(const QueuedCallName_t& n, const char* id, IdRequest_t request);
    // Line "<line>(<id>, <json>)", the document whole (service notices, timeline queries).
    QueuedCallResult_t queueIdJsonRequest(const QueuedCallName_t& n, const char* id, const char* json,
                                          IdJsonRequest_t request);

    QueuedCallResult_t queueCreateGroup(const QueuedCallName_t& n, const char* jsonConfiguration);
    QueuedCallResult_t queueReconfigureGroup(const QueuedCallName_t& n, const char* id, const char* jsonParams);
    QueuedCallResult_t queueBeginGroupTx(const QueuedCallName_t& n, const char* id, int txPriority, uint32_t txFlags);
    // qcBadArguments, after an error line, when the parameters do not read; the task carries the text
    // as given and its reBegin.
    QueuedCallResult_t queueBeginGroupTxAdvanced(const QueuedCallName_t& n, const char* id, const char* jsonParams);
    QueuedCallResult_t queueSetGroupRxTag(const QueuedCallName_t& n, const char* id, uint16_t tag);
    QueuedCallResult_t queueSetGroupRxVolume(const QueuedCallName_t& n, const char* id, int left, int right);
    QueuedCallResult_t queueSetGroupRules(const QueuedCallName_t& n, const char* id, const char* jsonParams);
    // Only forceBeacon == 1 forces a beacon.
    QueuedCallResult_t queueUpdatePresenceDescriptor(const QueuedCallName_t& n, const char* groupId,
                                                     const char* descriptorJson, int forceBeacon);

    // The payload has been copied by the binding (at least one byte); the engine frees it once the task
    // has run, the holder when the task never runs.
    QueuedCallResult_t queueSend(const QueuedCallName_t& n, const char* id, std::shared_ptr<OwnedBytes> payload,
                                 size_t size, const char* jsonParams, SendRequest_t request);
    QueuedCallResult_t queuePayloadIdRequest(const QueuedCallName_t& n, const char* id, uint16_t payloadId,
                                             PayloadIdRequest_t request);

    QueuedCallResult_t queueSetMissionId(const QueuedCallName_t& n, const char* id);
    QueuedCallResult_t queueCreateBridge(const QueuedCallName_t& n, const char* jsonConfiguration);
    // bytes may hold nothing: the event then has no bytes, whatever blobSize says.
    QueuedCallResult_t queueTimelineEvent(const QueuedCallName_t& n, const char* id, const char* jsonParams,
                                          std::shared_ptr<OwnedBytes> bytes, size_t blobSize, bool update);
    QueuedCallResult_t queueDeleteTimelineEvent(const QueuedCallName_t& n, const char* id, const char* jsonParams);
    QueuedCallResult_t queueBeginFileRecording(const QueuedCallName_t& n, const char* jsonParams);
}
