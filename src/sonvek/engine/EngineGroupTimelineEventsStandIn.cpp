// The application's timeline-event requests come with the group's reports and timeline requests.
// Until then a request finds its group, records nothing and frees the bytes it was given.

#include "Engine.h"

#include "Group.h"
#include "ILogger.h"

#include <string>

namespace
{
    // Accepts timeline-event calls without storing anything: a queued task looks the group up,
    // logs an unknown id and releases the blob. Ownership of the bytes passes to the task if
    // submit accepts it and stays with the method if not, which is why both places delete.
    const char* TAG = "Engine";

    std::string copyOf(const char* s)
    {
        return (s != nullptr) ? std::string(s) : std::string();
    }
}

void Engine::addGroupTimelineEvent(const char* pszId, const char*, uint8_t* blobData, size_t)
{
    const bool queued = _te->submit("addGroupTimelineEvent", [this, id = copyOf(pszId), blobData]() {
        if (getGroup(id.c_str()) == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "addGroupTimelineEvent/group '%s' not found", id.c_str());
        }
        // Placed after the lookup's branch, so the bytes go whether or not the group was found;
        // delete[] on null does nothing.
        delete[] blobData;
    });
    // A refused task does not reach its own delete[], so the bytes are released here; after an
    // accepted one this would free them twice.
    if (!queued)
    {
        delete[] blobData;
    }
}

void Engine::updateGroupTimelineEvent(const char* pszId, const char*, uint8_t* blobData, size_t)
{
    const bool queued = _te->submit("updateGroupTimelineEvent", [this, id = copyOf(pszId), blobData]() {
        if (getGroup(id.c_str()) == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "updateGroupTimelineEvent/group '%s' not found", id.c_str());
        }
        else if (g_logger)
        {
            g_logger->e("Group", "updateTimelineEvent is not supported at this time");
        }
        delete[] blobData;
    });
    if (!queued)
    {
        delete[] blobData;
    }
}

void Engine::deleteGroupTimelineEvent(const char* pszId, const char*)
{
    // No bytes travel with this request, so the result of submit needs no check.
    _te->submit("deleteGroupTimelineEvent", [this, id = copyOf(pszId)]() {
        if (getGroup(id.c_str()) == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "deleteGroupTimelineEvent/group '%s' not found", id.c_str());
        }
        else if (g_logger)
        {
            g_logger->e("Group", "deleteimelineEvent is not supported at this time");
        }
    });
}
