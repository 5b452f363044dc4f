// The drain notice of a talker's inbound processor comes from the speaker's audio thread; the group
// is found and told on the engine queue, where it may already be gone.

#include "Engine.h"

#include "Group.h"
#include "TaskExecutor.h"

#include <string>

void Engine::onNotifyGroupInboundRtpProcessorDrained(const char* pszId, uint32_t ssrc)
{
    if (pszId == nullptr || _te == nullptr)
    {
        return;
    }
    _te->submit("onNotifyGroupInboundRtpProcessorDrained", [this, id = std::string(pszId), ssrc]() {
        Group* group = getGroup(id.c_str());
        if (group != nullptr)
        {
            group->notifyInboundRtpProcessorDrained(ssrc);
        }
    });
}
