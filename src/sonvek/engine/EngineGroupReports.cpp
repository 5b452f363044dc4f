// The application's report requests and its own timeline events for one group. Each request copies
// its arguments and posts; the group answers on "engineMainQ" through its own events. What is added
// here is the answer for an id that names no group.

#include "Engine.h"

#include "Group.h"
#include "ILogger.h"

#include <memory>
#include <string>

namespace
{
    // Hands report and timeline-event calls over to the task queue, where the id is resolved to a
    // group and the call is passed on. The lookup happens inside the task, so a group deleted in
    // between counts as unknown instead of being reached through an old pointer. The report
    // requests answer an unknown id with a failed event, while the timeline-event requests just
    // leave a warning in the log. Blob bytes change owner at the moment of the call, before the
    // group is known to exist.
    const char* TAG = "Engine";

    std::string copyOf(const char* s)
    {
        // Building a std::string from a null pointer is undefined, so null turns into empty text;
        // from here on a null id and "" are looked up alike.
        return (s != nullptr) ? std::string(s) : std::string();
    }

    // The caller's array rides with the task and every copy of it; whichever copy goes last frees
    // it, so a task the queue refuses or drops at stop does not leak the bytes.
    typedef std::shared_ptr<uint8_t[]> SharedBytes;
}

// The lambda arrives as variadic arguments because the preprocessor splits it at the commas of its
// capture list; __VA_ARGS__ puts the pieces back together.
#define SV_SUBMIT(NAME, ...) _te->submit(NAME, __VA_ARGS__, TaskExecutor::QF_NORMAL_PRIORITY, 0, TaskExecutor::INVALID_OPS_BUCKET_INDEX)

void Engine::requestGroupTimelineReport(const char* pszId, const char* pszQueryParams)
{
    if (g_logger) g_logger->d(TAG, "{%p} requestGroupTimelineReport %s", this, pszId);
    // The captures copy both texts before submit is called, so the caller may free its buffers as
    // soon as this method returns.
    SV_SUBMIT("requestGroupTimelineReport", [this, id = copyOf(pszId), query = copyOf(pszQueryParams)]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "requestGroupTimelineReport/group '%s' not found", id.c_str());
            // The detail text is empty, not null. The id pointer belongs to the task, so a
            // subscriber that wants to keep the id has to copy it.
            if (_pGN != nullptr) _pGN->onGroupTimelineReportFailed(id.c_str(), "");
            return;
        }
        group->generateTimelineReport(query.c_str());
    });
}

void Engine::requestGroupHealthReport(const char* pszId)
{
    if (g_logger) g_logger->d(TAG, "{%p} requestGroupHealthReport %s", this, pszId);
    SV_SUBMIT("requestGroupHealthReport", [this, id = copyOf(pszId)]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "requestGroupHealthReport/group '%s' not found", id.c_str());
            if (_pGN != nullptr) _pGN->onGroupHealthReportFailed(id.c_str(), "");
            return;
        }
        group->generateHealthReport();
    });
}

void Engine::requestGroupStatsReport(const char* pszId)
{
    if (g_logger) g_logger->d(TAG, "{%p} requestGroupStatsReport %s", this, pszId);
    SV_SUBMIT("requestGroupStatsReport", [this, id = copyOf(pszId)]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "requestGroupStatsReport/group '%s' not found", id.c_str());
            if (_pGN != nullptr) _pGN->onGroupStatsReportFailed(id.c_str(), "");
            return;
        }
        group->generateStatsReport();
    });
}

void Engine::addGroupTimelineEvent(const char* pszId, const char* pszJsonParams, uint8_t* blobData, size_t blobSize)
{
    // Takes ownership before anything else can fail. The array must come from new[] and the caller
    // must not use it after the call; null is accepted.
    SharedBytes blob(blobData);
    if (g_logger) g_logger->d(TAG, "{%p} addGroupTimelineEvent %s", this, pszId);
    SV_SUBMIT("addGroupTimelineEvent", [this, id = copyOf(pszId), json = copyOf(pszJsonParams), blob, blobSize]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "addGroupTimelineEvent/group '%s' not found", id.c_str());
            return;
        }
        // get() only lends the bytes: they go with the last copy of the task, so a pointer kept
        // beyond it would dangle.
        group->addTimelineEvent(json.c_str(), blob.get(), blobSize);
    });
}

void Engine::updateGroupTimelineEvent(const char* pszId, const char* pszJsonParams, uint8_t* blobData, size_t blobSize)
{
    SharedBytes blob(blobData);
    if (g_logger) g_logger->d(TAG, "{%p} updateGroupTimelineEvent %s", this, pszId);
    SV_SUBMIT("updateGroupTimelineEvent", [this, id = copyOf(pszId), json = copyOf(pszJsonParams), blob, blobSize]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "updateGroupTimelineEvent/group '%s' not found", id.c_str());
            return;
        }
        group->updateTimelineEvent(json.c_str(), blob.get(), blobSize);
    });
}

void Engine::deleteGroupTimelineEvent(const char* pszId, const char* pszJsonParams)
{
    if (g_logger) g_logger->d(TAG, "{%p} deleteGroupTimelineEvent %s", this, pszId);
    SV_SUBMIT("deleteGroupTimelineEvent", [this, id = copyOf(pszId), json = copyOf(pszJsonParams)]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "deleteGroupTimelineEvent/group '%s' not found", id.c_str());
            return;
        }
        group->deleteTimelineEvent(json.c_str());
    });
}
