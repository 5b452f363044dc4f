// The group calls: each checks the library state, copies its arguments into a task on "apiCallQ"
// and returns; the task hands them to one engine request, and the outcome reaches the host only as
// group events.

#include "ApiQueuedCalls.h"
#include "Engine.h"
#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"

namespace
{
    using SonvekApi::cResultOf;

    int idCall(const char* name, const char* id, SonvekApi::IdRequest_t request)
    {
        int rc = SonvekApi::stateCheck(name);
        return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueIdRequest({name, name}, id, request));
    }
}

SONVEK_API int sonvekCreateGroup(const char* str1)
{
    int rc = SonvekApi::stateCheck("sonvekCreateGroup");
    return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueCreateGroup({"sonvekCreateGroup", "sonvekCreateGroup"}, str1));
}

SONVEK_API int sonvekDeleteGroup(const char* str1)
{
    return idCall("sonvekDeleteGroup", str1, &Engine::deleteGroup);
}

SONVEK_API int sonvekJoinGroup(const char* str1)
{
    return idCall("sonvekJoinGroup", str1, &Engine::joinGroup);
}

SONVEK_API int sonvekLeaveGroup(const char* str1)
{
    return idCall("sonvekLeaveGroup", str1, &Engine::leaveGroup);
}

SONVEK_API int sonvekReconfigureGroup(const char* id, const char* jsonParams)
{
    const char* name = "sonvekReconfigureGroup";
    int rc = SonvekApi::stateCheck(name);
    return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueReconfigureGroup({name, name}, id, jsonParams));
}

SONVEK_API int sonvekBeginGroupTx(const char* str1, int int1, uint32_t uint321)
{
    const char* name = "sonvekBeginGroupTx";
    int rc = SonvekApi::stateCheck(name);
    return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueBeginGroupTx({name, name}, str1, int1, uint321));
}

SONVEK_API int sonvekBeginGroupTxAdvanced(const char* str1, const char* str2)
{
    const char* name = "sonvekBeginGroupTxAdvanced";
    int rc = SonvekApi::stateCheck(name);
    return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueBeginGroupTxAdvanced({name, name}, str1, str2));
}

SONVEK_API int sonvekEndGroupTx(const char* str1)
{
    return idCall("sonvekEndGroupTx", str1, &Engine::endGroupTx);
}

SONVEK_API int sonvekSetGroupRxTag(const char* str1, uint16_t uint161)
{
    const char* name = "sonvekSetGroupRxTag";
    int rc = SonvekApi::stateCheck(name);
    return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueSetGroupRxTag({name, name}, str1, uint161));
}

SONVEK_API int sonvekMuteGroupRx(const char* str1)
{
    return idCall("sonvekMuteGroupRx", str1, &Engine::muteGroupRx);
}

SONVEK_API int sonvekUnmuteGroupRx(const char* str1)
{
    return idCall("sonvekUnmuteGroupRx", str1, &Engine::unmuteGroupRx);
}

SONVEK_API int sonvekMuteGroupTx(const char* str1)
{
    return idCall("sonvekMuteGroupTx", str1, &Engine::muteGroupTx);
}

SONVEK_API int sonvekUnmuteGroupTx(const char* str1)
{
    return idCall("sonvekUnmuteGroupTx", str1, &Engine::unmuteGroupTx);
}

SONVEK_API int sonvekSetGroupRxVolume(const char* str1, int int1, int int2)
{
    const char* name = "sonvekSetGroupRxVolume";
    int rc = SonvekApi::stateCheck(name);
    return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueSetGroupRxVolume({name, name}, str1, int1, int2));
}

SONVEK_API int sonvekSetGroupRules(const char* str1, const char* str2)
{
    const char* name = "sonvekSetGroupRules";
    int rc = SonvekApi::stateCheck(name);
    return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueSetGroupRules({name, name}, str1, str2));
}

SONVEK_API int sonvekUpdatePresenceDescriptor(const char* groupId, const char* descriptorJson, int forceBeacon)
{
    const char* name = "sonvekUpdatePresenceDescriptor";
    int rc = SonvekApi::stateCheck(name);
    return (rc != SONVEK_RESULT_OK)
               ? rc
               : cResultOf(SonvekApi::queueUpdatePresenceDescriptor({name, name}, groupId, descriptorJson, forceBeacon));
}
