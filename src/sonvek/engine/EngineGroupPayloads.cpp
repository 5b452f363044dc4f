// The application's payload sends and RTP handler registrations, each a task on "engineMainQ" that
// finds the group and calls it. A payload buffer is handed over with the call: the group frees it
// after use, and the task frees it when the group is gone or when the task never runs.

#include "Engine.h"

#include "Group.h"
#include "ILogger.h"

#include <memory>
#include <string>

namespace
{
    const char* TAG = "Engine";

    // Null becomes an empty string, so a null id is looked up as "" when the task runs instead of
    // crashing in the caller.
    std::string copyOf(const char* s)
    {
        return (s != nullptr) ? std::string(s) : std::string();
    }

    // One handed-over array, shared by the copies of its task; whoever still holds it at the end
    // frees it, unless it was passed on.
    struct HandedOverArray
    {
        uint8_t* p = nullptr;
        explicit HandedOverArray(uint8_t* bytes) : p(bytes) {}
        // The array is freed with delete[], so callers have to allocate it with new[]. A null
        // pointer is fine, because delete[] ignores it.
        ~HandedOverArray() { delete[] p; }
        // Gives the array away once. The member is cleared, so the destructor then frees nothing,
        // and a second call would return null.
        uint8_t* passOn()
        {
            uint8_t* r = p;
            p = nullptr;
            return r;
        }
        // Two holders of one array would both free it, so copies of a task share one holder
        // through a shared_ptr instead.
        HandedOverArray(const HandedOverArray&) = delete;
        HandedOverArray& operator=(const HandedOverArray&) = delete;
    };
}

#define SV_SUBMIT(NAME, ...) _te->submit(NAME, __VA_ARGS__, TaskExecutor::QF_NORMAL_PRIORITY, 0, TaskExecutor::INVALID_OPS_BUCKET_INDEX)

void Engine::sendGroupBlob(const char* pszId, uint8_t* blob, size_t size, const char* pszJsonParams)
{
    // The holder is made before the task, so the array has an owner even if the submission fails.
    // From here on the caller must neither use nor free the buffer.
    auto bytes = std::make_shared<HandedOverArray>(blob);
    SV_SUBMIT("sendGroupBlob", [this, id = copyOf(pszId), bytes, size, json = copyOf(pszJsonParams)]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "sendGroupBlob/group '%s' not found", id.c_str());
            return;
        }
        if (g_logger) g_logger->d(TAG, "sendGroupBlob/send blob of %zu bytes on group '%s'", size, id.c_str());
        // Ownership moves only in this call, after the group has been found. The early return
        // above leaves the array in its holder, which frees it with the task's last copy.
        group->sendBlob(bytes->passOn(), size, json.c_str(), true, false);
    });
}

void Engine::sendGroupRtp(const char* pszId, uint8_t* payload, size_t size, const char* pszJsonParams)
{
    // Same handover as for a blob: size travels beside the pointer, because the holder knows only
    // the address.
    auto bytes = std::make_shared<HandedOverArray>(payload);
    SV_SUBMIT("sendGroupRtp", [this, id = copyOf(pszId), bytes, size, json = copyOf(pszJsonParams)]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "sendGroupRtp/group '%s' not found", id.c_str());
            return;
        }
        if (g_logger) g_logger->d(TAG, "sendGroupRtp/send rtp payload of %zu bytes on group '%s'", size, id.c_str());
        // The JSON text belongs to the task and is gone once it ends, whereas the payload now
        // belongs to the group.
        group->sendRtp(bytes->passOn(), size, json.c_str(), true);
    });
}

void Engine::sendGroupRaw(const char* pszId, uint8_t* raw, size_t size, const char* pszJsonParams)
{
    auto bytes = std::make_shared<HandedOverArray>(raw);
    SV_SUBMIT("sendGroupRaw", [this, id = copyOf(pszId), bytes, size, json = copyOf(pszJsonParams)]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "sendGroupRaw/group '%s' not found", id.c_str());
            return;
        }
        if (g_logger) g_logger->d(TAG, "sendGroupRaw/send raw payload of %zu bytes on group '%s'", size, id.c_str());
        // Nothing may read the payload through bytes after this, as its pointer is null from then
        // on.
        group->sendRaw(bytes->passOn(), size, json.c_str(), true, false);
    });
}

void Engine::registerGroupRtpHandler(const char* pszId, uint16_t payloadId)
{
    // No buffer is handed over here, only a copied id and number, so a task that finds no group
    // has nothing to free.
    SV_SUBMIT("registerGroupRtpHandler", [this, id = copyOf(pszId), payloadId]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "registerGroupRtpHandler/group '%s' not found", id.c_str());
            return;
        }
        if (g_logger) g_logger->d(TAG, "registerGroupRtpHandler/register payload ID %u on group '%s'",
                                  static_cast<unsigned>(payloadId), id.c_str());
        group->registerRtpHandler(payloadId);
    });
}

void Engine::unregisterGroupRtpHandler(const char* pszId, uint16_t payloadId)
{
    // Runs in the same queue as the registration, with the same priority, and looks the group up
    // afresh. An id whose group has gone by then only gives a warning.
    SV_SUBMIT("unregisterGroupRtpHandler", [this, id = copyOf(pszId), payloadId]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "unregisterGroupRtpHandler/group '%s' not found", id.c_str());
            return;
        }
        if (g_logger) g_logger->d(TAG, "unregisterGroupRtpHandler/unregister payload ID %u on group '%s'",
                                  static_cast<unsigned>(payloadId), id.c_str());
        group->unregisterRtpHandler(payloadId);
    });
}
