// The queued natives of the host class: each checks the library state, converts its arguments,
// writes its debug line and queues one engine request on "apiCallQ"; the outcome reaches the host
// only as events. A request the queue refuses is not the host's concern here: the answer is 0.

#include "ApiQueuedCalls.h"
#include "Engine.h"
#include "JavaThread.h"
#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"

#include "com_quilmar_sonvek_engine_Engine.h"

#include <memory>
#include <string>

namespace
{
    using SonvekApi::QueuedCallName_t;

// Both texts come from one token: sonvekJoinGroup gives
// "Java_com_quilmar_sonvek_engine_Engine_sonvekJoinGroup" and "sonvekJoinGroup". The argument must
// be the native's bare name. The compiler does not compare it with the function around it, so a
// copied native that keeps the old name would be reported under the wrong one.
#define SV_JAVA_CALL(method) \
    QueuedCallName_t { "Java_com_quilmar_sonvek_engine_Engine_" #method, #method }

    // The bytes of a Java array the call hands on: null when the array is null or shorter than size,
    // since nothing beyond the array may be read. The array is held only for the one copy.
    std::shared_ptr<SonvekApi::OwnedBytes> copyOfArray(JNIEnv* env, jbyteArray array, jint size)
    {
        // The null test comes first because GetArrayLength needs a real array. A longer array is
        // accepted and its tail left out: 200 bytes with size 160 give the first 160, while 100
        // bytes with size 160 give null.
        if (array == nullptr || size < 1 || env->GetArrayLength(array) < size)
        {
            return nullptr;
        }
        // Until the matching release the thread must make no other JNI call and must not block,
        // since the VM may hold off garbage collection meanwhile. Only the copy belongs in
        // between.
        void* elements = env->GetPrimitiveArrayCritical(array, nullptr);
        if (elements == nullptr)
        {
            // Nothing was obtained, so there is nothing to release. The callers cannot tell this
            // from an array that is too short and answer both with invalid parameters.
            return nullptr;
        }
        auto bytes = std::make_shared<SonvekApi::OwnedBytes>(static_cast<const uint8_t*>(elements),
                                                             static_cast<size_t>(size));
        // JNI_ABORT gives the elements back without writing them into the Java array, which is
        // enough because they were only read.
        env->ReleasePrimitiveArrayCritical(array, elements, JNI_ABORT);
        return bytes;
    }

    // Serves the natives whose only argument is an id. The Engine method passed as request is what
    // sets them apart, so another native of this kind needs no change here.
    jint idCall(JNIEnv* env, const QueuedCallName_t& n, jstring id, SonvekApi::IdRequest_t request)
    {
        // Checked before any text is converted, so a call in the wrong state copies and queues
        // nothing, and the code goes to the host unchanged. The check covers this moment only, not
        // the later one when the queued request runs.
        int rc = SonvekApi::stateCheck(n.task);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        // The converted text is a temporary that lives until this statement ends, so
        // queueIdRequest has to take its own copy of the characters before it returns.
        SonvekApi::queueIdRequest(n, stringFromJava(env, id).c_str(), request);
        return SONVEK_RESULT_OK;
    }

    // The same path as idCall with a JSON text beside the id. The JSON is not parsed here and the
    // queue call's result is not read, so malformed JSON still gets OK from this function.
    jint idJsonCall(JNIEnv* env, const QueuedCallName_t& n, jstring id, jstring json, SonvekApi::IdJsonRequest_t request)
    {
        int rc = SonvekApi::stateCheck(n.task);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        const std::string captured_id = stringFromJava(env, id);
        SonvekApi::queueIdJsonRequest(n, captured_id.c_str(), stringFromJava(env, json).c_str(), request);
        return SONVEK_RESULT_OK;
    }

    // Serves the blob, RTP and raw sends, which differ only in the Engine method. Unlike the id
    // calls it can also refuse after the state check, because a send must have at least one byte.
    jint sendCall(JNIEnv* env, const QueuedCallName_t& n, jstring id, jbyteArray array, jint size, jstring jsonParams,
                  SonvekApi::SendRequest_t request)
    {
        int rc = SonvekApi::stateCheck(n.task);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        // Zero and negative sizes stop here, so the cast to size_t further down sees positive
        // values only; a -1 let through would turn into a huge length.
        if (size < 1)
        {
            return SONVEK_RESULT_INVALID_PARAMETERS;
        }
        const std::string captured_id = stringFromJava(env, id);
        const std::string captured_jsonParams = stringFromJava(env, jsonParams);
        // Copied while still on the Java thread: the array reference is a local one that ends with
        // the native call, and the host may refill its array as soon as the call returns.
        std::shared_ptr<SonvekApi::OwnedBytes> payload = copyOfArray(env, array, size);
        if (payload == nullptr)
        {
            return SONVEK_RESULT_INVALID_PARAMETERS;
        }
        // The queued call takes over this reference to the copy. The local payload is null once
        // moved from, so the length is taken from the size argument.
        SonvekApi::queueSend(n, captured_id.c_str(), std::move(payload), static_cast<size_t>(size),
                             captured_jsonParams.c_str(), request);
        return SONVEK_RESULT_OK;
    }

    // Shared by the register and unregister natives, so a given Java short leads to the same
    // unsigned payload id in both.
    jint payloadIdCall(JNIEnv* env, const QueuedCallName_t& n, jstring id, jshort payloadId,
                       SonvekApi::PayloadIdRequest_t request)
    {
        int rc = SonvekApi::stateCheck(n.task);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        // A jshort is signed, so ids above 32767 arrive as negative numbers and the cast restores
        // them: 40000 reaches this line as -25536 and goes on as 40000.
        SonvekApi::queuePayloadIdRequest(n, stringFromJava(env, id).c_str(), static_cast<uint16_t>(payloadId), request);
        return SONVEK_RESULT_OK;
    }

    // Adds an event when update is false and changes one when it is true. The bytes are optional
    // here, whereas sendCall insists on them.
    jint timelineEventCall(JNIEnv* env, const QueuedCallName_t& n, jstring id, jstring jsonParams, jbyteArray array,
                           jint blobSize, bool update)
    {
        int rc = SonvekApi::stateCheck(n.task);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        const std::string captured_id = stringFromJava(env, id);
        const std::string captured_jsonParams = stringFromJava(env, jsonParams);
        std::shared_ptr<SonvekApi::OwnedBytes> bytes;
        // A null array or a size below 1 means an event without bytes: the pointer stays null and
        // the call goes on. When both are given, a failed copy is an error, so a 10-byte array
        // with blobSize 20 is refused.
        if (array != nullptr && blobSize >= 1)
        {
            bytes = copyOfArray(env, array, blobSize);
            if (bytes == nullptr)
            {
                // More bytes than the array holds: the event is not recorded with bytes it does not have.
                return SONVEK_RESULT_INVALID_PARAMETERS;
            }
        }
        SonvekApi::queueTimelineEvent(n, captured_id.c_str(), captured_jsonParams.c_str(), std::move(bytes),
                                      static_cast<size_t>(static_cast<uint32_t>(blobSize)), update);
        return SONVEK_RESULT_OK;
    }

    // Whatever a native meets, nothing is thrown across the VM boundary.
    template <class F>
    jint guarded(F f)
    {
        // Catches C++ exceptions, such as std::bad_alloc from a string or the array copy, because
        // one unwinding into the VM's frames is undefined behaviour. A pending Java exception is
        // not a C++ exception and passes through here untouched.
        try
        {
            return f();
        }
        catch (...)
        {
            // Nothing of the exception is kept, so this code is all the host learns about it.
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
    }
}

extern "C" {

// The function names follow JNI's naming scheme, by which the VM finds the native for a Java
// method. Renaming the package, class or method on the Java side means changing the function name
// here, and the prefix in SV_JAVA_CALL as well.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekDeleteGroup(JNIEnv* env, jobject, jstring id)
{
    // Capturing by reference holds because guarded runs the lambda at once on this thread and
    // keeps nothing of it afterwards.
    return guarded([&]() -> jint {
        return idCall(env, SV_JAVA_CALL(sonvekDeleteGroup), id, &Engine::deleteGroup);
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekJoinGroup(JNIEnv* env, jobject, jstring id)
{
    return guarded([&]() -> jint {
        return idCall(env, SV_JAVA_CALL(sonvekJoinGroup), id, &Engine::joinGroup);
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekLeaveGroup(JNIEnv* env, jobject, jstring id)
{
    return guarded([&]() -> jint {
        return idCall(env, SV_JAVA_CALL(sonvekLeaveGroup), id, &Engine::leaveGroup);
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekEndGroupTx(JNIEnv* env, jobject, jstring id)
{
    return guarded([&]() -> jint {
        return idCall(env, SV_JAVA_CALL(sonvekEndGroupTx), id, &Engine::endGroupTx);
    });
}

// Rx and Tx each have a mute and an unmute method of their own in the Engine, so no on/off flag
// travels with the request.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekMuteGroupRx(JNIEnv* env, jobject, jstring id)
{
    return guarded([&]() -> jint {
        return idCall(env, SV_JAVA_CALL(sonvekMuteGroupRx), id, &Engine::muteGroupRx);
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekUnmuteGroupRx(JNIEnv* env, jobject, jstring id)
{
    return guarded([&]() -> jint {
        return idCall(env, SV_JAVA_CALL(sonvekUnmuteGroupRx), id, &Engine::unmuteGroupRx);
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekMuteGroupTx(JNIEnv* env, jobject, jstring id)
{
    return guarded([&]() -> jint {
        return idCall(env, SV_JAVA_CALL(sonvekMuteGroupTx), id, &Engine::muteGroupTx);
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekUnmuteGroupTx(JNIEnv* env, jobject, jstring id)
{
    return guarded([&]() -> jint {
        return idCall(env, SV_JAVA_CALL(sonvekUnmuteGroupTx), id, &Engine::unmuteGroupTx);
    });
}

// Takes no id: the configuration text is the only argument and is passed on unread, so a null
// reference is queued as empty text.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekCreateGroup(JNIEnv* env, jobject, jstring jsonConfiguration)
{
    // The return type is written out because rc and the result constants would otherwise have to
    // be of the same type for it to be deduced.
    return guarded([&]() -> jint {
        // Held in a local because the same names serve both the state check and the queue call.
        const QueuedCallName_t n = SV_JAVA_CALL(sonvekCreateGroup);
        int rc = SonvekApi::stateCheck(n.task);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        SonvekApi::queueCreateGroup(n, stringFromJava(env, jsonConfiguration).c_str());
        return SONVEK_RESULT_OK;
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekBeginGroupTx(JNIEnv* env, jobject, jstring id, jint txPriority, jint txFlags)
{
    return guarded([&]() -> jint {
        const QueuedCallName_t n = SV_JAVA_CALL(sonvekBeginGroupTx);
        int rc = SonvekApi::stateCheck(n.task);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        // The priority keeps its sign, while the flags are taken as a bit pattern: a Java int of
        // -2147483648 becomes 0x80000000, so the top bit stays usable as a flag.
        SonvekApi::queueBeginGroupTx(n, stringFromJava(env, id).c_str(), txPriority, static_cast<uint32_t>(txFlags));
        return SONVEK_RESULT_OK;
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekBeginGroupTxAdvanced(JNIEnv* env, jobject, jstring id, jstring jsonParams)
{
    return guarded([&]() -> jint {
        const QueuedCallName_t n = SV_JAVA_CALL(sonvekBeginGroupTxAdvanced);
        int rc = SonvekApi::stateCheck(n.task);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        // Both texts are converted into locals first, so the pointers stay valid for the whole
        // queue call below.
        const std::string captured_id = stringFromJava(env, id);
        const std::string captured_jsonParams = stringFromJava(env, jsonParams);
        // The one native here that looks at the queue call's result. Only qcBadArguments is turned
        // into a failure, and as a general failure rather than invalid parameters; every other
        // outcome, a refusal by the queue included, still answers OK.
        if (SonvekApi::queueBeginGroupTxAdvanced(n, captured_id.c_str(), captured_jsonParams.c_str()) ==
            SonvekApi::qcBadArguments)
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        return SONVEK_RESULT_OK;
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekSetGroupRxTag(JNIEnv* env, jobject, jstring id, jshort tag)
{
    return guarded([&]() -> jint {
        const QueuedCallName_t n = SV_JAVA_CALL(sonvekSetGroupRxTag);
        int rc = SonvekApi::stateCheck(n.task);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        // The tag is reinterpreted like a payload id, so a Java short of -1 goes on as 65535.
        SonvekApi::queueSetGroupRxTag(n, stringFromJava(env, id).c_str(), static_cast<uint16_t>(tag));
        return SONVEK_RESULT_OK;
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekSetGroupRxVolume(JNIEnv* env, jobject, jstring id, jint left, jint right)
{
    return guarded([&]() -> jint {
        const QueuedCallName_t n = SV_JAVA_CALL(sonvekSetGroupRxVolume);
        int rc = SonvekApi::stateCheck(n.task);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        // No range is applied here: a left of -5 or a right of 500 reaches the queue call
        // unchanged.
        SonvekApi::queueSetGroupRxVolume(n, stringFromJava(env, id).c_str(), left, right);
        return SONVEK_RESULT_OK;
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekSetGroupRules(JNIEnv* env, jobject, jstring id, jstring jsonParams)
{
    return guarded([&]() -> jint {
        const QueuedCallName_t n = SV_JAVA_CALL(sonvekSetGroupRules);
        int rc = SonvekApi::stateCheck(n.task);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        const std::string captured_a = stringFromJava(env, id);
        const std::string captured_b = stringFromJava(env, jsonParams);
        // Both strings end with this lambda, so the queue call may use the pointers only while it
        // runs and must copy what the request needs later.
        SonvekApi::queueSetGroupRules(n, captured_a.c_str(), captured_b.c_str());
        return SONVEK_RESULT_OK;
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekUpdatePresenceDescriptor(JNIEnv* env, jobject, jstring groupId, jstring descriptorJson, jint forceBeacon)
{
    return guarded([&]() -> jint {
        const QueuedCallName_t n = SV_JAVA_CALL(sonvekUpdatePresenceDescriptor);
        int rc = SonvekApi::stateCheck(n.task);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        const std::string captured_a = stringFromJava(env, groupId);
        const std::string captured_b = stringFromJava(env, descriptorJson);
        // forceBeacon goes on as the number the host gave and is not reduced to 0 or 1, so a 2
        // arrives as 2.
        SonvekApi::queueUpdatePresenceDescriptor(n, captured_a.c_str(), captured_b.c_str(), forceBeacon);
        return SONVEK_RESULT_OK;
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekReconfigureGroup(JNIEnv* env, jobject, jstring id, jstring jsonParams)
{
    return guarded([&]() -> jint {
        const QueuedCallName_t n = SV_JAVA_CALL(sonvekReconfigureGroup);
        int rc = SonvekApi::stateCheck(n.task);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        const std::string captured_a = stringFromJava(env, id);
        const std::string captured_b = stringFromJava(env, jsonParams);
        SonvekApi::queueReconfigureGroup(n, captured_a.c_str(), captured_b.c_str());
        // OK says that the state check passed and the request was handed on, not that the group
        // has its new configuration.
        return SONVEK_RESULT_OK;
    });
}

// A null jsonParams becomes empty text and is no reason to refuse; only the state, the size and
// the array can stop a send.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekSendGroupBlob(JNIEnv* env, jobject, jstring id, jbyteArray javaBlob, jint size, jstring jsonParams)
{
    return guarded([&]() -> jint {
        return sendCall(env, SV_JAVA_CALL(sonvekSendGroupBlob), id, javaBlob, size, jsonParams, &Engine::sendGroupBlob);
    });
}

// The array may be larger than the payload, so a host can keep one buffer: a 1500-byte array with
// size 172 sends its first 172 bytes.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekSendGroupRtp(JNIEnv* env, jobject, jstring id, jbyteArray javaPayload, jint size, jstring jsonParams)
{
    return guarded([&]() -> jint {
        return sendCall(env, SV_JAVA_CALL(sonvekSendGroupRtp), id, javaPayload, size, jsonParams, &Engine::sendGroupRtp);
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekSendGroupRaw(JNIEnv* env, jobject, jstring id, jbyteArray javaRaw, jint size, jstring jsonParams)
{
    return guarded([&]() -> jint {
        return sendCall(env, SV_JAVA_CALL(sonvekSendGroupRaw), id, javaRaw, size, jsonParams, &Engine::sendGroupRaw);
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekRegisterGroupRtpHandler(JNIEnv* env, jobject, jstring id, jshort payloadId)
{
    return guarded([&]() -> jint {
        return payloadIdCall(env, SV_JAVA_CALL(sonvekRegisterGroupRtpHandler), id, payloadId, &Engine::registerGroupRtpHandler);
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekUnregisterGroupRtpHandler(JNIEnv* env, jobject, jstring id, jshort payloadId)
{
    return guarded([&]() -> jint {
        return payloadIdCall(env, SV_JAVA_CALL(sonvekUnregisterGroupRtpHandler), id, payloadId, &Engine::unregisterGroupRtpHandler);
    });
}

// The id and the info text travel separately, and neither is compared with the other here.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekPlatformServiceDiscovered(JNIEnv* env, jobject, jstring id, jstring infoJson)
{
    return guarded([&]() -> jint {
        return idJsonCall(env, SV_JAVA_CALL(sonvekPlatformServiceDiscovered), id, infoJson, &Engine::platformServiceDiscovered);
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekPlatformServiceRediscovered(JNIEnv* env, jobject, jstring id, jstring infoJson)
{
    return guarded([&]() -> jint {
        return idJsonCall(env, SV_JAVA_CALL(sonvekPlatformServiceRediscovered), id, infoJson, &Engine::platformServiceRediscovered);
    });
}

// The Engine method behind this native is named requestGroupTimelineReport, so a search for the
// Java name does not lead to it.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekQueryGroupTimeline(JNIEnv* env, jobject, jstring id, jstring queryParams)
{
    return guarded([&]() -> jint {
        return idJsonCall(env, SV_JAVA_CALL(sonvekQueryGroupTimeline), id, queryParams, &Engine::requestGroupTimelineReport);
    });
}

// Needs only the id, unlike the discovered and rediscovered natives with their info text, and so
// goes through idCall.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekPlatformServiceUndiscovered(JNIEnv* env, jobject, jstring id)
{
    return guarded([&]() -> jint {
        return idCall(env, SV_JAVA_CALL(sonvekPlatformServiceUndiscovered), id, &Engine::platformServiceUndiscovered);
    });
}

// As with the timeline query, the Engine's name differs: the health and stats natives lead to
// requestGroupHealthReport and requestGroupStatsReport.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekQueryGroupHealth(JNIEnv* env, jobject, jstring id)
{
    return guarded([&]() -> jint {
        return idCall(env, SV_JAVA_CALL(sonvekQueryGroupHealth), id, &Engine::requestGroupHealthReport);
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekQueryGroupStats(JNIEnv* env, jobject, jstring id)
{
    return guarded([&]() -> jint {
        return idCall(env, SV_JAVA_CALL(sonvekQueryGroupStats), id, &Engine::requestGroupStatsReport);
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekDeleteBridge(JNIEnv* env, jobject, jstring id)
{
    return guarded([&]() -> jint {
        return idCall(env, SV_JAVA_CALL(sonvekDeleteBridge), id, &Engine::deleteBridge);
    });
}

// Ending a recording takes an id, while sonvekBeginFileRecording takes a JSON text, so only this
// half of the pair can share idCall.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekEndFileRecording(JNIEnv* env, jobject, jstring id)
{
    return guarded([&]() -> jint {
        return idCall(env, SV_JAVA_CALL(sonvekEndFileRecording), id, &Engine::endFileRecording);
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekBeginGroupPcmPowerTracking(JNIEnv* env, jobject, jstring id)
{
    return guarded([&]() -> jint {
        return idCall(env, SV_JAVA_CALL(sonvekBeginGroupPcmPowerTracking), id, &Engine::beginGroupPcmPowerTracking);
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekEndGroupPcmPowerTracking(JNIEnv* env, jobject, jstring id)
{
    return guarded([&]() -> jint {
        return idCall(env, SV_JAVA_CALL(sonvekEndGroupPcmPowerTracking), id, &Engine::endGroupPcmPowerTracking);
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekSetMissionId(JNIEnv* env, jobject, jstring id)
{
    return guarded([&]() -> jint {
        // The mission id may be set between initialisation and start: no started check.
        const QueuedCallName_t n = SV_JAVA_CALL(sonvekSetMissionId);
        int rc = SonvekApi::stateCheck(n.task, false);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        // A null reference is not refused: it arrives as empty text and is queued like any other
        // id.
        SonvekApi::queueSetMissionId(n, stringFromJava(env, id).c_str());
        return SONVEK_RESULT_OK;
    });
}

// Built like sonvekCreateGroup, with the whole configuration in one text, whereas
// sonvekDeleteBridge names the bridge by its id.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekCreateBridge(JNIEnv* env, jobject, jstring jsonConfiguration)
{
    return guarded([&]() -> jint {
        const QueuedCallName_t n = SV_JAVA_CALL(sonvekCreateBridge);
        int rc = SonvekApi::stateCheck(n.task);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        SonvekApi::queueCreateBridge(n, stringFromJava(env, jsonConfiguration).c_str());
        return SONVEK_RESULT_OK;
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekAddGroupTimelineEvent(JNIEnv* env, jobject, jstring id, jstring jsonParams, jbyteArray javaBlobData, jint blobSize)
{
    return guarded([&]() -> jint {
        // The final false selects adding. The host may pass a null blob for an event that has no
        // bytes.
        return timelineEventCall(env, SV_JAVA_CALL(sonvekAddGroupTimelineEvent), id, jsonParams, javaBlobData, blobSize, false);
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekUpdateGroupTimelineEvent(JNIEnv* env, jobject, jstring id, jstring jsonParams, jbyteArray javaBlobData, jint blobSize)
{
    return guarded([&]() -> jint {
        // The final true is the only difference in behaviour from adding, so both natives accept
        // and refuse the same arguments.
        return timelineEventCall(env, SV_JAVA_CALL(sonvekUpdateGroupTimelineEvent), id, jsonParams, javaBlobData, blobSize, true);
    });
}

// Carries no bytes, so it does not go through timelineEventCall. The event to delete is described
// by jsonParams, which is passed on unread.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekDeleteGroupTimelineEvent(JNIEnv* env, jobject, jstring id, jstring jsonParams)
{
    return guarded([&]() -> jint {
        const QueuedCallName_t n = SV_JAVA_CALL(sonvekDeleteGroupTimelineEvent);
        int rc = SonvekApi::stateCheck(n.task);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        const std::string captured_a = stringFromJava(env, id);
        const std::string captured_b = stringFromJava(env, jsonParams);
        SonvekApi::queueDeleteTimelineEvent(n, captured_a.c_str(), captured_b.c_str());
        return SONVEK_RESULT_OK;
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekBeginFileRecording(JNIEnv* env, jobject, jstring jsonParams)
{
    return guarded([&]() -> jint {
        const QueuedCallName_t n = SV_JAVA_CALL(sonvekBeginFileRecording);
        int rc = SonvekApi::stateCheck(n.task);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        // The text is a temporary again, valid only until the queue call returns.
        SonvekApi::queueBeginFileRecording(n, stringFromJava(env, jsonParams).c_str());
        return SONVEK_RESULT_OK;
    });
}

} // extern "C"
