// The application's transmit and receive requests for one group. Each request only copies its
// arguments and posts; the group does the work on "engineMainQ" and reports through its own
// events. What is added here is the answer for an id that names no group and, for the end of
// transmit, the one ended event the application hears.

#include "Engine.h"

#include "ConfigurationObjects.h"
#include "Group.h"
#include "ILogger.h"

#include <string>

namespace
{
    // Moves transmit, mute, volume, tag and rule requests onto the task queue and calls the
    // matching group method there. An id without a group is handled in two ways: the begin
    // requests raise a transmit-failed event through reportTxRequestForUnknownGroup, the others
    // just log a warning. endGroupTx shares the group's _stateGroupTxNotification flag with
    // onGroupTxStarted and onGroupTxEnded; all three touch it from queued tasks, and a new user of
    // the flag has to do the same.
    const char* TAG = "Engine";

    std::string copyOf(const char* s)
    {
        return (s != nullptr) ? std::string(s) : std::string();
    }

    // Builds the JSON text that goes with a transmit event from nothing but the id and the status;
    // the other fields of the detail keep their defaults.
    std::string txDetail(const std::string& id, ConfigurationObjects::GroupTxDetail::TxStatus_t status)
    {
        ConfigurationObjects::GroupTxDetail detail;
        detail.id = id;
        detail.status = status;
        return detail.serializeWrapped(-1);
    }
}

// Fixes the priority and the remaining submit arguments in one place, so the requests of this file
// are queued alike. The variadic part keeps the commas of a capture list from splitting the
// lambda.
#define SV_SUBMIT(NAME, ...) _te->submit(NAME, __VA_ARGS__, TaskExecutor::QF_NORMAL_PRIORITY, 0, TaskExecutor::INVALID_OPS_BUCKET_INDEX)

// Called from within the begin tasks, so it raises the event directly instead of posting again.
// Without a subscriber the failure shows in the log alone.
void Engine::reportTxRequestForUnknownGroup(const std::string& id)
{
    if (_pGN != nullptr)
    {
        // Held in a named string so that the text lives until the callback has returned; the
        // subscriber must not keep the pointer.
        std::string detail = txDetail(id, ConfigurationObjects::GroupTxDetail::txsInvalidId);
        _pGN->onGroupTxFailed(id.c_str(), detail.c_str());
    }
}

void Engine::beginGroupTx(const char* pszId, int txPriority, uint32_t txFlags)
{
    SV_SUBMIT("beginGroupTx", [this, id = copyOf(pszId), txPriority, txFlags]() {
        // The pointer is fetched anew in each task and not kept, since a deletion may run between
        // two tasks.
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "beginGroupTx/group '%s' not found", id.c_str());
            reportTxRequestForUnknownGroup(id);
            return;
        }
        if (g_logger) g_logger->d(TAG, "beginGroupTx/starting tx on group '%s' with priority %d", id.c_str(), txPriority);
        group->beginTx(txPriority, txFlags);
    });
}

void Engine::beginGroupTxAdvanced(const char* pszId, const char* pszJsonParams, bool reBegin)
{
    // The JSON is not parsed here: the group receives the raw text, which is empty if the caller
    // passed null.
    SV_SUBMIT("beginGroupTxAdvanced", [this, id = copyOf(pszId), json = copyOf(pszJsonParams), reBegin]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "beginGroupTxAdvanced/group '%s' not found", id.c_str());
            reportTxRequestForUnknownGroup(id);
            return;
        }
        if (g_logger) g_logger->d(TAG, "beginGroupTxAdvanced/starting tx on group '%s'", id.c_str());
        group->beginTxAdvanced(json.c_str(), reBegin);
    });
}

void Engine::endGroupTx(const char* pszId)
{
    SV_SUBMIT("endGroupTx", [this, id = copyOf(pszId)]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "endGroupTx/group '%s' not found", id.c_str());
            return;
        }
        if (g_logger) g_logger->d(TAG, "endGroupTx/ending tx on group '%s'", id.c_str());
        // endTx comes before the flag is examined, so the group has been told to stop by the time
        // the application hears of the end.
        group->endTx(ConfigurationObjects::GroupTxDetail::txsTxEnded);

        // The ended event the group raises for this same end runs later and finds the flag clear,
        // so the application hears the end once.
        if (group->_stateGroupTxNotification)
        {
            // Cleared before the callback and even without a subscriber, whereas onGroupTxEnded
            // leaves the flag alone when nobody subscribes. If the flag is still false, say
            // because the start event is waiting in the queue, this task reports nothing; the
            // start event then sets it and the later ended event reports the end.
            group->_stateGroupTxNotification = false;
            if (_pGN != nullptr)
            {
                std::string detail = txDetail(id, ConfigurationObjects::GroupTxDetail::txsTxEnded);
                _pGN->onGroupTxEnded(id.c_str(), detail.c_str());
            }
        }
    });
}

void Engine::setGroupRxTag(const char* pszId, uint16_t tag)
{
    SV_SUBMIT("setGroupRxTag", [this, id = copyOf(pszId), tag]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "setGroupRxTag/group '%s' not found", id.c_str());
            return;
        }
        if (g_logger) g_logger->d(TAG, "setGroupRxTag/set rx tag on group '%s'", id.c_str());
        group->setRxTag(tag);
    });
}

void Engine::muteGroupRx(const char* pszId)
{
    SV_SUBMIT("muteGroupRx", [this, id = copyOf(pszId)]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "muteGroupRx/group '%s' not found", id.c_str());
            return;
        }
        if (g_logger) g_logger->d(TAG, "muteGroupRx/mute rx on group '%s'", id.c_str());
        // Nothing is told to the application at this point; the change is announced by
        // onGroupRxMuted when the group raises it.
        group->muteRx();
    });
}

void Engine::unmuteGroupRx(const char* pszId)
{
    SV_SUBMIT("unmuteGroupRx", [this, id = copyOf(pszId)]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "unmuteGroupRx/group '%s' not found", id.c_str());
            return;
        }
        if (g_logger) g_logger->d(TAG, "unmuteGroupRx/unmute rx on group '%s'", id.c_str());
        group->unmuteRx();
    });
}

void Engine::muteGroupTx(const char* pszId)
{
    SV_SUBMIT("muteGroupTx", [this, id = copyOf(pszId)]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "muteGroupTx/group '%s' not found", id.c_str());
            return;
        }
        if (g_logger) g_logger->d(TAG, "muteGroupTx/mute tx on group '%s'", id.c_str());
        group->muteTx();
    });
}

void Engine::unmuteGroupTx(const char* pszId)
{
    SV_SUBMIT("unmuteGroupTx", [this, id = copyOf(pszId)]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "unmuteGroupTx/group '%s' not found", id.c_str());
            return;
        }
        if (g_logger) g_logger->d(TAG, "unmuteGroupTx/unmute tx on group '%s'", id.c_str());
        group->unmuteTx();
    });
}

void Engine::setGroupRxVolume(const char* pszId, int left, int right)
{
    // Both values are captured by number and passed on as given; no range is enforced at this
    // point.
    SV_SUBMIT("setGroupRxVolume", [this, id = copyOf(pszId), left, right]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "setGroupRxVolume/group '%s' not found", id.c_str());
            return;
        }
        if (g_logger) g_logger->d(TAG, "setGroupRxVolume/set rx volume on group '%s' : %d,%d", id.c_str(), left, right);
        group->setRxVolume(left, right);
    });
}

void Engine::setGroupRules(const char* pszId, const char* pszJsonParams)
{
    // Malformed rules are not noticed here, since the text goes to the group unparsed, and no
    // event follows from this task for an unknown id.
    SV_SUBMIT("setGroupRules", [this, id = copyOf(pszId), json = copyOf(pszJsonParams)]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "setGroupRules/group '%s' not found", id.c_str());
            return;
        }
        if (g_logger) g_logger->d(TAG, "setGroupRules setting rules on group '%s'", id.c_str());
        group->setRules(json.c_str());
    });
}

#undef SV_SUBMIT
