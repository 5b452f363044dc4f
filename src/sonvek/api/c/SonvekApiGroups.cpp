// The group calls: each checks the library state, copies its arguments into a task on "apiCallQ"
// and returns; the task hands them to one engine request, and the outcome reaches the host only as
// group events.

#include "ApiCallGuard.h"
#include "ConfigurationObjects.h"
#include "Engine.h"
#include "Log.h"
#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"
#include "TaskExecutor.h"

#include <functional>
#include <string>
#include <utility>

namespace
{
    const char* TAG = SonvekApi::TAG;
    using SonvekApi::copyOf;
}

SONVEK_API int sonvekCreateGroup(const char* str1)
{
    try
    {
        int rc = SonvekApi::stateCheck("sonvekCreateGroup");
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        // The descriptor may carry a crypto password: it is never logged.
        LOG_D(TAG, "sonvekCreateGroup(%s)", "-cfg-");
        return SonvekApi::queueEngineCall("sonvekCreateGroup", [captured_jsonConfiguration = copyOf(str1)](Engine* e) {
            e->createGroup(captured_jsonConfiguration.c_str());
        });
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekCreateGroup");
    }
}

SONVEK_API int sonvekDeleteGroup(const char* str1)
{
    try
    {
        return SonvekApi::queueIdCall("sonvekDeleteGroup", str1, &Engine::deleteGroup);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekDeleteGroup");
    }
}

SONVEK_API int sonvekJoinGroup(const char* str1)
{
    try
    {
        return SonvekApi::queueIdCall("sonvekJoinGroup", str1, &Engine::joinGroup);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekJoinGroup");
    }
}

SONVEK_API int sonvekLeaveGroup(const char* str1)
{
    try
    {
        return SonvekApi::queueIdCall("sonvekLeaveGroup", str1, &Engine::leaveGroup);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekLeaveGroup");
    }
}

SONVEK_API int sonvekReconfigureGroup(const char* id, const char* jsonParams)
{
    try
    {
        int rc = SonvekApi::stateCheck("sonvekReconfigureGroup");
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        LOG_D(TAG, "sonvekReconfigureGroup()");
        return SonvekApi::queueEngineCall("sonvekReconfigureGroup",
                              [captured_id = copyOf(id), captured_jsonParams = copyOf(jsonParams)](Engine* e) {
                                  e->reconfigureGroup(captured_id.c_str(), captured_jsonParams.c_str());
                              });
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekReconfigureGroup");
    }
}

SONVEK_API int sonvekBeginGroupTx(const char* str1, int int1, uint32_t uint321)
{
    try
    {
        int rc = SonvekApi::stateCheck("sonvekBeginGroupTx");
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        std::string captured_id = copyOf(str1);
        LOG_D(TAG, "sonvekBeginGroupTx(%s, %d, %u)", captured_id.c_str(), int1, uint321);
        return SonvekApi::queueEngineCall("sonvekBeginGroupTx",
                              [captured_id = std::move(captured_id), captured_txPriority = int1,
                               captured_txFlags = uint321](Engine* e) {
                                  e->beginGroupTx(captured_id.c_str(), captured_txPriority, captured_txFlags);
                              });
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekBeginGroupTx");
    }
}

SONVEK_API int sonvekBeginGroupTxAdvanced(const char* str1, const char* str2)
{
    try
    {
        int rc = SonvekApi::stateCheck("sonvekBeginGroupTxAdvanced");
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        std::string captured_id = copyOf(str1);
        std::string captured_jsonParams = copyOf(str2);
        LOG_D(TAG, "sonvekBeginGroupTxAdvanced(%s, %s)", captured_id.c_str(), captured_jsonParams.c_str());

        // Only whether the text reads, and its reBegin, matter here; the group reads the rest itself.
        ConfigurationObjects::AdvancedTxParams params;
        if (!params.deserialize(captured_jsonParams.c_str()))
        {
            LOG_E(TAG, "failed to deserialize group tx advanced params");
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        bool reBegin = params.reBegin;
        return SonvekApi::queueEngineCall("sonvekBeginGroupTxAdvanced",
                              [captured_id = std::move(captured_id), captured_jsonParams = std::move(captured_jsonParams),
                               reBegin](Engine* e) {
                                  e->beginGroupTxAdvanced(captured_id.c_str(), captured_jsonParams.c_str(), reBegin);
                              });
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekBeginGroupTxAdvanced");
    }
}

SONVEK_API int sonvekEndGroupTx(const char* str1)
{
    try
    {
        return SonvekApi::queueIdCall("sonvekEndGroupTx", str1, &Engine::endGroupTx);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekEndGroupTx");
    }
}

SONVEK_API int sonvekSetGroupRxTag(const char* str1, uint16_t uint161)
{
    try
    {
        int rc = SonvekApi::stateCheck("sonvekSetGroupRxTag");
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        std::string captured_id = copyOf(str1);
        LOG_D(TAG, "sonvekSetGroupRxTag(%s, %u)", captured_id.c_str(), static_cast<unsigned>(uint161));
        return SonvekApi::queueEngineCall("sonvekSetGroupRxTag", [captured_id = std::move(captured_id), captured_tag = uint161](Engine* e) {
            e->setGroupRxTag(captured_id.c_str(), captured_tag);
        });
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekSetGroupRxTag");
    }
}

SONVEK_API int sonvekMuteGroupRx(const char* str1)
{
    try
    {
        return SonvekApi::queueIdCall("sonvekMuteGroupRx", str1, &Engine::muteGroupRx);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekMuteGroupRx");
    }
}

SONVEK_API int sonvekUnmuteGroupRx(const char* str1)
{
    try
    {
        return SonvekApi::queueIdCall("sonvekUnmuteGroupRx", str1, &Engine::unmuteGroupRx);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekUnmuteGroupRx");
    }
}

SONVEK_API int sonvekMuteGroupTx(const char* str1)
{
    try
    {
        return SonvekApi::queueIdCall("sonvekMuteGroupTx", str1, &Engine::muteGroupTx);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekMuteGroupTx");
    }
}

SONVEK_API int sonvekUnmuteGroupTx(const char* str1)
{
    try
    {
        return SonvekApi::queueIdCall("sonvekUnmuteGroupTx", str1, &Engine::unmuteGroupTx);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekUnmuteGroupTx");
    }
}

SONVEK_API int sonvekSetGroupRxVolume(const char* str1, int int1, int int2)
{
    try
    {
        int rc = SonvekApi::stateCheck("sonvekSetGroupRxVolume");
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        std::string captured_id = copyOf(str1);
        LOG_D(TAG, "sonvekSetGroupRxVolume(%s, %d, %d)", captured_id.c_str(), int1, int2);
        return SonvekApi::queueEngineCall("sonvekSetGroupRxVolume", [captured_id = std::move(captured_id), int1, int2](Engine* e) {
            e->setGroupRxVolume(captured_id.c_str(), int1, int2);
        });
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekSetGroupRxVolume");
    }
}

SONVEK_API int sonvekSetGroupRules(const char* str1, const char* str2)
{
    try
    {
        int rc = SonvekApi::stateCheck("sonvekSetGroupRules");
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        std::string captured_id = copyOf(str1);
        std::string captured_jsonParams = copyOf(str2);
        LOG_D(TAG, "sonvekSetGroupRules(%s, %s)", captured_id.c_str(), captured_jsonParams.c_str());
        return SonvekApi::queueEngineCall("sonvekSetGroupRules",
                              [captured_id = std::move(captured_id), captured_jsonParams = std::move(captured_jsonParams)](Engine* e) {
                                  e->setGroupRules(captured_id.c_str(), captured_jsonParams.c_str());
                              });
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekSetGroupRules");
    }
}

SONVEK_API int sonvekUpdatePresenceDescriptor(const char* groupId, const char* descriptorJson, int forceBeacon)
{
    try
    {
        int rc = SonvekApi::stateCheck("sonvekUpdatePresenceDescriptor");
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        LOG_D(TAG, "sonvekUpdatePresenceDescriptor()");
        return SonvekApi::queueEngineCall("sonvekUpdatePresenceDescriptor",
                              [captured_id = copyOf(groupId), captured_descriptorJson = copyOf(descriptorJson),
                               forceBeacon](Engine* e) {
                                  e->updatePresenceDescriptor(captured_id.c_str(), captured_descriptorJson.c_str(),
                                                              forceBeacon == 1);
                              });
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekUpdatePresenceDescriptor");
    }
}
