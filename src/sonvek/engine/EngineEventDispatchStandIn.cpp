// What the engine does with the events of its groups and relay links, and with its own
// core timer tick (the group-by-group power report), comes with its event dispatch and its reports.
// Until then each of these drops what it is given.

#include "Engine.h"

// Returns on the caller's thread without copying a text, posting a task or looking up a group.
// EngineEventDispatch.cpp defines this member too, and a program may hold only one definition of
// it, so a build links one of the two files.
void Engine::onGroupCreated(const char*, const char*)
{
}

void Engine::onGroupCreateFailed(const char*, const char*)
{
}

void Engine::onGroupDeleted(const char*, const char*)
{
}

// With an empty body, a presence group that connects sets off no presence updates either.
void Engine::onGroupConnected(const char*, const char*)
{
}

void Engine::onGroupConnectFailed(const char*, const char*)
{
}

void Engine::onGroupDisconnected(const char*, const char*)
{
}

// The group's joined flag is neither tested nor set here, and onGroupLeft does not clear it, so it
// keeps whatever value it had.
void Engine::onGroupJoined(const char*, const char*)
{
}

void Engine::onGroupJoinFailed(const char*, const char*)
{
}

void Engine::onGroupLeft(const char*, const char*)
{
}

// Returns nothing, as the other transmit events do, so the raiser cannot tell that the event went
// no further.
void Engine::onGroupTxStarted(const char*, const char*)
{
}

void Engine::onGroupTxEnded(const char*, const char*)
{
}

void Engine::onGroupTxFailed(const char*, const char*)
{
}

void Engine::onGroupTxUsurpedByPriority(const char*, const char*)
{
}

void Engine::onGroupMaxTxTimeExceeded(const char*, const char*)
{
}

void Engine::onGroupRxStarted(const char*, const char*)
{
}

void Engine::onGroupRxEnded(const char*, const char*)
{
}

void Engine::onGroupRxSpeakersChanged(const char*, const char*, const char*)
{
}

void Engine::onGroupRxMuted(const char*, const char*)
{
}

void Engine::onGroupRxUnmuted(const char*, const char*)
{
}

void Engine::onGroupTxMuted(const char*, const char*)
{
}

void Engine::onGroupTxUnmuted(const char*, const char*)
{
}

// The count is discarded and not stored, so it cannot be asked for later.
void Engine::onGroupMembershipCountChanged(const char*, size_t, const char*)
{
}

void Engine::onGroupNodeDiscovered(const char*, const char*, const char*)
{
}

void Engine::onGroupNodeRediscovered(const char*, const char*, const char*)
{
}

void Engine::onGroupNodeUndiscovered(const char*, const char*, const char*)
{
}

// Asset events raised on the engine end here. Those of EngineDiscovery take another route,
// straight to DiscoveredAssets, and are not affected.
void Engine::onGroupAssetDiscovered(const char*, const char*, const char*)
{
}

void Engine::onGroupAssetRediscovered(const char*, const char*, const char*)
{
}

void Engine::onGroupAssetUndiscovered(const char*, const char*, const char*)
{
}

void Engine::onGroupBlobSent(const char*, const char*)
{
}

void Engine::onGroupBlobSendFailed(const char*, const char*)
{
}

// The bytes are neither read nor kept, so the raiser still owns the buffer and may reuse it as
// soon as the call returns.
void Engine::onGroupBlobReceived(const char*, const char*, const uint8_t*, size_t, const char*)
{
}

void Engine::onGroupRtpSent(const char*, const char*)
{
}

void Engine::onGroupRtpSendFailed(const char*, const char*)
{
}

void Engine::onGroupRtpReceived(const char*, const char*, const uint8_t*, size_t, const char*)
{
}

void Engine::onGroupRawSent(const char*, const char*)
{
}

void Engine::onGroupRawSendFailed(const char*, const char*)
{
}

// Takes one text fewer than the blob and RTP forms; the parameter list has to match the
// declaration in Engine.h.
void Engine::onGroupRawReceived(const char*, const uint8_t*, size_t, const char*)
{
}

void Engine::onGroupTimelineEventStarted(const char*, const char*, const char*)
{
}

void Engine::onGroupTimelineEventUpdated(const char*, const char*, const char*)
{
}

void Engine::onGroupTimelineEventEnded(const char*, const char*, const char*)
{
}

void Engine::onGroupTimelineReport(const char*, const char*, const char*)
{
}

void Engine::onGroupTimelineReportFailed(const char*, const char*)
{
}

void Engine::onGroupTimelineGroomed(const char*, const char*, const char*)
{
}

void Engine::onGroupHealthReport(const char*, const char*, const char*)
{
}

void Engine::onGroupHealthReportFailed(const char*, const char*)
{
}

void Engine::onGroupStatsReport(const char*, const char*, const char*)
{
}

void Engine::onGroupStatsReportFailed(const char*, const char*)
{
}

void Engine::onGroupRxVolumeChanged(const char*, int, int, const char*)
{
}

void Engine::onGroupRxDtmf(const char*, const char*, const char*)
{
}

void Engine::onGroupReconfigured(const char*, const char*)
{
}

void Engine::onGroupReconfigurationFailed(const char*, const char*)
{
}

// Neither the link nor the JSON pointer is followed here or in the other link events, so null is
// accepted for both.
void Engine::onLeafPausingConnectionAttempt(Leaf*, void*, const nlohmann::json*)
{
}

void Engine::onLeafConnecting(Leaf*, void*, const nlohmann::json*)
{
}

void Engine::onLeafConnected(Leaf*, void*, const nlohmann::json*)
{
}

void Engine::onLeafDisconnected(Leaf*, void*, const nlohmann::json*)
{
}

void Engine::onLeafRoundtripReport(Leaf*, void*, const nlohmann::json*)
{
}

// The three tick phases do no work and touch no shared state, so a tick costs only the calls.
void Engine::onHighResTimerPreTick(uint64_t, uint64_t)
{
}

void Engine::onHighResTimerTick(uint64_t, uint64_t)
{
}

void Engine::onHighResTimerPostTick(uint64_t, uint64_t)
{
}

// No count is kept: adds and releases need not balance, and a release without an add has no
// effect.
void Engine::onAddHighResTimerReference()
{
}

void Engine::onReleaseHighResTimerReference()
{
}
