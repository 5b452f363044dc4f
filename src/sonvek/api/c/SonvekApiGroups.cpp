// The group calls: each checks the library state, copies its arguments into a task on "apiCallQ"
// and returns; the task hands them to one engine request, and the outcome reaches the host only as
// group events.

#include "ApiCallGuard.h"
#include "ApiQueuedCalls.h"
#include "ConfigurationObjects.h"
#include "Engine.h"
#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"

namespace
{
    using SonvekApi::cResultOf;

    // Shared path of the calls whose only argument is an id. The request is a pointer to an Engine
    // member function, so sonvekJoinGroup passes &Engine::joinGroup and the queued task can later
    // call it on the engine. Nothing is caught here: every caller must keep its own try block,
    // since this runs below the C boundary.
    int idCall(const char* name, const char* id, SonvekApi::IdRequest_t request)
    {
        int rc = SonvekApi::stateCheck(name);
        // A state code other than OK goes straight back and nothing is queued. Otherwise the same
        // text fills both name fields, and cResultOf turns the queue's own result into a C result
        // code.
        return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueIdRequest({name, name}, id, request));
    }
}

// Creation has its own queue function and does not fit idCall, so the state check, the early
// return and the conversion are written out here in the same order.
SONVEK_API int sonvekCreateGroup(const char* str1)
{
    try
    {
        int rc = SonvekApi::stateCheck("sonvekCreateGroup");
        return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueCreateGroup({"sonvekCreateGroup", "sonvekCreateGroup"}, str1));
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekCreateGroup");
    }
}

// OK means that the request was accepted for the queue, not that the group existed or is gone; the
// host has to wait for the event before relying on it.
SONVEK_API int sonvekDeleteGroup(const char* str1)
{
    try
    {
        return idCall("sonvekDeleteGroup", str1, &Engine::deleteGroup);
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
        return idCall("sonvekJoinGroup", str1, &Engine::joinGroup);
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
        return idCall("sonvekLeaveGroup", str1, &Engine::leaveGroup);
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
        // One variable serves the state check and both name fields, so they cannot drift apart. It
        // is local to the try block, which is why the handler below has to spell the name again.
        const char* name = "sonvekReconfigureGroup";
        int rc = SonvekApi::stateCheck(name);
        return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueReconfigureGroup({name, name}, id, jsonParams));
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekReconfigureGroup");
    }
}

// The two numbers are carried to the queue unchanged; no range is checked here, so an odd value
// does not make this function return early.
SONVEK_API int sonvekBeginGroupTx(const char* str1, int int1, uint32_t uint321)
{
    try
    {
        const char* name = "sonvekBeginGroupTx";
        int rc = SonvekApi::stateCheck(name);
        return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueBeginGroupTx({name, name}, str1, int1, uint321));
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekBeginGroupTx");
    }
}

// Takes its settings as a second text where sonvekBeginGroupTx takes two numbers. That text is not
// parsed here, so a mistake in it is not noticed at this level.
SONVEK_API int sonvekBeginGroupTxAdvanced(const char* str1, const char* str2)
{
    try
    {
        const char* name = "sonvekBeginGroupTxAdvanced";
        int rc = SonvekApi::stateCheck(name);
        return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueBeginGroupTxAdvanced({name, name}, str1, str2));
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekBeginGroupTxAdvanced");
    }
}

// Returns before the engine has ended the transmission, so the host should not take OK as the
// moment at which sending stops.
SONVEK_API int sonvekEndGroupTx(const char* str1)
{
    try
    {
        return idCall("sonvekEndGroupTx", str1, &Engine::endGroupTx);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekEndGroupTx");
    }
}

// Any uint16_t, 0 to 65535, is passed on; this call has no upper limit of its own, unlike the RTP
// handler calls, which refuse values above 127.
SONVEK_API int sonvekSetGroupRxTag(const char* str1, uint16_t uint161)
{
    try
    {
        const char* name = "sonvekSetGroupRxTag";
        int rc = SonvekApi::stateCheck(name);
        return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueSetGroupRxTag({name, name}, str1, uint161));
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekSetGroupRxTag");
    }
}

// The four mute calls differ only in the name and the member pointer. Each pointer converts to the
// same IdRequest_t, so pairing a name with the wrong request would compile and show only at run
// time; change the two together.
SONVEK_API int sonvekMuteGroupRx(const char* str1)
{
    try
    {
        return idCall("sonvekMuteGroupRx", str1, &Engine::muteGroupRx);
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
        return idCall("sonvekUnmuteGroupRx", str1, &Engine::unmuteGroupRx);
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
        return idCall("sonvekMuteGroupTx", str1, &Engine::muteGroupTx);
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
        return idCall("sonvekUnmuteGroupTx", str1, &Engine::unmuteGroupTx);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekUnmuteGroupTx");
    }
}

// Both volume numbers are ints and sit side by side, so their order must be kept through to the
// queue function; the compiler would accept them swapped.
SONVEK_API int sonvekSetGroupRxVolume(const char* str1, int int1, int int2)
{
    try
    {
        const char* name = "sonvekSetGroupRxVolume";
        int rc = SonvekApi::stateCheck(name);
        return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueSetGroupRxVolume({name, name}, str1, int1, int2));
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekSetGroupRxVolume");
    }
}

// The group id comes first and the rules second, both as text. Neither is examined before
// queueing, and only the state check can end the call ahead of that.
SONVEK_API int sonvekSetGroupRules(const char* str1, const char* str2)
{
    try
    {
        const char* name = "sonvekSetGroupRules";
        int rc = SonvekApi::stateCheck(name);
        return (rc != SONVEK_RESULT_OK) ? rc : cResultOf(SonvekApi::queueSetGroupRules({name, name}, str1, str2));
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekSetGroupRules");
    }
}

// The flag forceBeacon stays an int on its way to the queue and is not reduced to 0 or 1 here.
SONVEK_API int sonvekUpdatePresenceDescriptor(const char* groupId, const char* descriptorJson, int forceBeacon)
{
    try
    {
        const char* name = "sonvekUpdatePresenceDescriptor";
        int rc = SonvekApi::stateCheck(name);
        return (rc != SONVEK_RESULT_OK)
                   ? rc
                   : cResultOf(SonvekApi::queueUpdatePresenceDescriptor({name, name}, groupId, descriptorJson, forceBeacon));
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekUpdatePresenceDescriptor");
    }
}
