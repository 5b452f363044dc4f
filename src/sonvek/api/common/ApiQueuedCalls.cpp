/*
 * Carries each queued API call from the caller's thread to the engine. Every function here follows
 * one path: copy the caller's text into std::string, write the debug line, then wrap the copies in
 * a lambda and pass it to submitted, which maps the queue's answer to a QueuedCallResult_t. The
 * lambda owns all it needs, because it runs after the function has returned and the caller's
 * pointers may be gone. The result therefore tells only whether the task was taken, not how the
 * engine request went. Apart from the queue, the functions share no state.
 */
#include "ApiQueuedCalls.h"

#include "ConfigurationObjects.h"
#include "Engine.h"
#include "Log.h"
#include "SonvekInterface.h"

#include <string>
#include <utility>

namespace
{
    using SonvekApi::copyOf;
    using SonvekApi::QueuedCallResult_t;

    // Folds every answer of queueEngineCall other than SONVEK_RESULT_OK into qcRefused, so the
    // exact code is lost here. qcBadArguments does not come from this helper; a function that
    // rejects its input returns it before submitting.
    QueuedCallResult_t submitted(const char* taskName, std::function<void(Engine*)> op)
    {
        // op is moved, so the captured strings are not copied again on the way to the queue.
        return (SonvekApi::queueEngineCall(taskName, std::move(op)) == SONVEK_RESULT_OK) ? SonvekApi::qcQueued
                                                                                       : SonvekApi::qcRefused;
    }

    // Group rules and advanced transmit parameters may carry keys: the line shows them redacted, and
    // the redaction is made only when the line is written.
    std::string redacted(const std::string& json)
    {
        return ConfigurationObjects::redactSecrets(json);
    }
}

namespace SonvekApi
{
    // The member pointer picks the engine request, so one body serves every request that takes
    // just an id. The same scheme is used by the other functions with a request parameter.
    QueuedCallResult_t queueIdRequest(const QueuedCallName_t& n, const char* id, IdRequest_t request)
    {
        std::string captured_id = copyOf(id);
        LOG_D(TAG, "%s(%s)", n.line, captured_id.c_str());
        // The move leaves the local string with unspecified content, so the debug line above has
        // to be written before this point. The functions below that log a copy and then move it
        // depend on the same order.
        return submitted(n.task, [captured_id = std::move(captured_id), request](Engine* e) {
            (e->*request)(captured_id.c_str());
        });
    }

    // Unlike the group rules, the document is logged as it stands, without redaction, so a request
    // whose JSON can hold keys does not belong on this path.
    QueuedCallResult_t queueIdJsonRequest(const QueuedCallName_t& n, const char* id, const char* json,
                                          IdJsonRequest_t request)
    {
        std::string captured_id = copyOf(id);
        std::string captured_json = copyOf(json);
        LOG_D(TAG, "%s(%s, %s)", n.line, captured_id.c_str(), captured_json.c_str());
        return submitted(n.task, [captured_id = std::move(captured_id), captured_json = std::move(captured_json),
                                  request](Engine* e) { (e->*request)(captured_id.c_str(), captured_json.c_str()); });
    }

    QueuedCallResult_t queueCreateGroup(const QueuedCallName_t& n, const char* jsonConfiguration)
    {
        // The configuration may carry a crypto password: it is never logged.
        LOG_D(TAG, "%s(%s)", n.line, "-cfg-");
        // The copy is made in the capture itself, as no local is needed when the text is not
        // logged.
        return submitted(n.task, [captured_jsonConfiguration = copyOf(jsonConfiguration)](Engine* e) {
            e->createGroup(captured_jsonConfiguration.c_str());
        });
    }

    // The debug line has the call's name alone: neither the id nor the parameters are written.
    QueuedCallResult_t queueReconfigureGroup(const QueuedCallName_t& n, const char* id, const char* jsonParams)
    {
        LOG_D(TAG, "%s()", n.line);
        return submitted(n.task, [captured_id = copyOf(id), captured_jsonParams = copyOf(jsonParams)](Engine* e) {
            e->reconfigureGroup(captured_id.c_str(), captured_jsonParams.c_str());
        });
    }

    // Priority and flags are captured by value and passed on unchecked; any range rule is left to
    // the engine.
    QueuedCallResult_t queueBeginGroupTx(const QueuedCallName_t& n, const char* id, int txPriority, uint32_t txFlags)
    {
        std::string captured_id = copyOf(id);
        LOG_D(TAG, "%s(%s, %d, %u)", n.line, captured_id.c_str(), txPriority, txFlags);
        return submitted(n.task, [captured_id = std::move(captured_id), txPriority, txFlags](Engine* e) {
            e->beginGroupTx(captured_id.c_str(), txPriority, txFlags);
        });
    }

    QueuedCallResult_t queueBeginGroupTxAdvanced(const QueuedCallName_t& n, const char* id, const char* jsonParams)
    {
        std::string captured_id = copyOf(id);
        std::string captured_jsonParams = copyOf(jsonParams);
        // The line is written before the text is parsed, so parameters that are then rejected also
        // appear in the log, redacted.
        LOG_D(TAG, "%s(%s, %s)", n.line, captured_id.c_str(), redacted(captured_jsonParams).c_str());

        // Only whether the text reads, and its reBegin, matter here; the group reads the rest itself.
        ConfigurationObjects::AdvancedTxParams params;
        // Rejecting here lets the caller learn of unreadable parameters at once; after queueing,
        // the return value could no longer report it.
        if (!params.deserialize(captured_jsonParams.c_str()))
        {
            LOG_E(TAG, "failed to deserialize group tx advanced params");
            return qcBadArguments;
        }
        // Copied out so that the lambda captures one bool rather than the whole parsed object,
        // which ends with this function.
        const bool reBegin = params.reBegin;
        return submitted(n.task, [captured_id = std::move(captured_id),
                                  captured_jsonParams = std::move(captured_jsonParams), reBegin](Engine* e) {
            e->beginGroupTxAdvanced(captured_id.c_str(), captured_jsonParams.c_str(), reBegin);
        });
    }

    QueuedCallResult_t queueSetGroupRxTag(const QueuedCallName_t& n, const char* id, uint16_t tag)
    {
        std::string captured_id = copyOf(id);
        // A uint16_t is promoted to int when passed through variable arguments, so the cast makes
        // it match %u.
        LOG_D(TAG, "%s(%s, %u)", n.line, captured_id.c_str(), static_cast<unsigned>(tag));
        return submitted(n.task, [captured_id = std::move(captured_id), tag](Engine* e) {
            e->setGroupRxTag(captured_id.c_str(), tag);
        });
    }

    // Left and right are both plain int, so swapping them would compile; the order is the same in
    // the log, the capture and the engine call.
    QueuedCallResult_t queueSetGroupRxVolume(const QueuedCallName_t& n, const char* id, int left, int right)
    {
        std::string captured_id = copyOf(id);
        LOG_D(TAG, "%s(%s, %d, %d)", n.line, captured_id.c_str(), left, right);
        return submitted(n.task, [captured_id = std::move(captured_id), left, right](Engine* e) {
            e->setGroupRxVolume(captured_id.c_str(), left, right);
        });
    }

    // Only the log gets the redacted text. The task carries the original, since the engine needs
    // the real values.
    QueuedCallResult_t queueSetGroupRules(const QueuedCallName_t& n, const char* id, const char* jsonParams)
    {
        std::string captured_id = copyOf(id);
        std::string captured_jsonParams = copyOf(jsonParams);
        LOG_D(TAG, "%s(%s, %s)", n.line, captured_id.c_str(), redacted(captured_jsonParams).c_str());
        return submitted(n.task, [captured_id = std::move(captured_id),
                                  captured_jsonParams = std::move(captured_jsonParams)](Engine* e) {
            e->setGroupRules(captured_id.c_str(), captured_jsonParams.c_str());
        });
    }

    QueuedCallResult_t queueUpdatePresenceDescriptor(const QueuedCallName_t& n, const char* groupId,
                                                     const char* descriptorJson, int forceBeacon)
    {
        LOG_D(TAG, "%s()", n.line);
        return submitted(n.task, [captured_id = copyOf(groupId), captured_descriptorJson = copyOf(descriptorJson),
                                  forceBeacon](Engine* e) {
            // The int becomes a bool by comparison with 1, not by being nonzero: 1 gives true,
            // while 0, 2 and -1 all give false.
            e->updatePresenceDescriptor(captured_id.c_str(), captured_descriptorJson.c_str(), forceBeacon == 1);
        });
    }

    // The payload sits in a shared_ptr because std::function needs a copyable callable, which a
    // lambda holding a unique_ptr is not. The bytes themselves are not copied here, and take() is
    // called only when the task runs, so ownership stays with the holder until then.
    QueuedCallResult_t queueSend(const QueuedCallName_t& n, const char* id, std::shared_ptr<OwnedBytes> payload,
                                 size_t size, const char* jsonParams, SendRequest_t request)
    {
        std::string captured_id = copyOf(id);
        LOG_D(TAG, "%s(%s, %zu bytes)", n.line, captured_id.c_str(), size);
        return submitted(n.task, [captured_id = std::move(captured_id), payload = std::move(payload), size,
                                  captured_jsonParams = copyOf(jsonParams), request](Engine* e) {
            (e->*request)(captured_id.c_str(), payload->take(), size, captured_jsonParams.c_str());
        });
    }

    // Only the number of the payload is queued, so there is no buffer to own or release on this
    // path.
    QueuedCallResult_t queuePayloadIdRequest(const QueuedCallName_t& n, const char* id, uint16_t payloadId,
                                             PayloadIdRequest_t request)
    {
        std::string captured_id = copyOf(id);
        LOG_D(TAG, "%s(%s, %u)", n.line, captured_id.c_str(), static_cast<unsigned>(payloadId));
        return submitted(n.task, [captured_id = std::move(captured_id), payloadId, request](Engine* e) {
            (e->*request)(captured_id.c_str(), payloadId);
        });
    }

    QueuedCallResult_t queueSetMissionId(const QueuedCallName_t& n, const char* id)
    {
        std::string captured_id = copyOf(id);
        LOG_D(TAG, "%s(%s)", n.line, captured_id.c_str());
        return submitted(n.task, [captured_id = std::move(captured_id)](Engine* e) {
            e->setMissionId(captured_id.c_str());
        });
    }

    // As with group creation, a fixed marker is logged in place of the configuration text.
    QueuedCallResult_t queueCreateBridge(const QueuedCallName_t& n, const char* jsonConfiguration)
    {
        LOG_D(TAG, "%s(%s)", n.line, "-cfg-");
        return submitted(n.task, [captured_jsonConfiguration = copyOf(jsonConfiguration)](Engine* e) {
            e->createBridge(captured_jsonConfiguration.c_str());
        });
    }

    // Adding and updating share this body, since their arguments are the same; update is captured
    // and chooses the engine method when the task runs.
    QueuedCallResult_t queueTimelineEvent(const QueuedCallName_t& n, const char* id, const char* jsonParams,
                                          std::shared_ptr<OwnedBytes> bytes, size_t blobSize, bool update)
    {
        LOG_D(TAG, "%s()", n.line);
        return submitted(n.task, [captured_id = copyOf(id), captured_jsonParams = copyOf(jsonParams),
                                  bytes = std::move(bytes), blobSize, update](Engine* e) {
            // A null holder becomes a null pointer, with blobSize still passed on unchanged. With
            // no holder and blobSize 16, the engine gets nullptr and 16, so the pointer decides
            // whether there are bytes.
            uint8_t* taken = (bytes != nullptr) ? bytes->take() : nullptr;
            if (update)
            {
                e->updateGroupTimelineEvent(captured_id.c_str(), captured_jsonParams.c_str(), taken, blobSize);
            }
            else
            {
                e->addGroupTimelineEvent(captured_id.c_str(), captured_jsonParams.c_str(), taken, blobSize);
            }
        });
    }

    QueuedCallResult_t queueDeleteTimelineEvent(const QueuedCallName_t& n, const char* id, const char* jsonParams)
    {
        LOG_D(TAG, "%s()", n.line);
        return submitted(n.task, [captured_id = copyOf(id), captured_jsonParams = copyOf(jsonParams)](Engine* e) {
            e->deleteGroupTimelineEvent(captured_id.c_str(), captured_jsonParams.c_str());
        });
    }

    // No id is involved: the JSON text is the whole request, and it is logged without redaction.
    QueuedCallResult_t queueBeginFileRecording(const QueuedCallName_t& n, const char* jsonParams)
    {
        std::string captured_jsonParams = copyOf(jsonParams);
        LOG_D(TAG, "%s(%s)", n.line, captured_jsonParams.c_str());
        return submitted(n.task, [captured_jsonParams = std::move(captured_jsonParams)](Engine* e) {
            e->beginFileRecording(captured_jsonParams.c_str());
        });
    }
}
