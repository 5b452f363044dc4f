#include "ApiDelivery.h"
#include "ApiSubscribers.h"
#include "ApiRunState.h"

MyEngineNotifications g_en;
MyBridgeNotifications g_bn;
MyKestrixNotifications g_kxn;

#define SV_ENGINE_EVENT(NAME, FIELD)                                                                   \
    void MyEngineNotifications::NAME(const char* pEventExtraJson)                                      \
    {                                                                                                  \
        if (g_logger) g_logger->d(TAG, #NAME);                                                         \
        queueDelivery(#NAME, [x = copyText(pEventExtraJson)]() {                                       \
            notifyConsumer(SV_EVENT_FIELD(FIELD), #NAME, x.c_str());                                   \
        });                                                                                            \
    }

SV_ENGINE_EVENT(onEngineStarted, PFN_SONVEK_ENGINE_STARTED)
SV_ENGINE_EVENT(onEngineStopped, PFN_SONVEK_ENGINE_STOPPED)
SV_ENGINE_EVENT(onEngineAudioDevicesRefreshed, PFN_SONVEK_ENGINE_AUDIO_DEVICES_REFRESHED)
SV_ENGINE_EVENT(onEngineGroupByGroupPcmPowerLevels, PFN_SONVEK_ENGINE_GROUP_BY_GROUP_PCM_POWER_LEVEL_REPORT)
SV_ENGINE_EVENT(onEngineAudioDeviceEvent, PFN_SONVEK_ENGINE_AUDIO_DEVICE_EVENT)

#undef SV_ENGINE_EVENT

#define SV_ID_EVENT(CLASS, NAME, FIELD)                                                                \
    void CLASS::NAME(const char* pszId, const char* pszEventExtraJson)                                 \
    {                                                                                                  \
        if (g_logger) g_logger->d(TAG, #NAME " '%s'", safeText(pszId));                                \
        queueDelivery(#NAME, [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {               \
            notifyConsumer(SV_EVENT_FIELD(FIELD), #NAME, id.c_str(), x.c_str());                       \
        });                                                                                            \
    }

SV_ID_EVENT(MyBridgeNotifications, onBridgeCreated, PFN_SONVEK_BRIDGE_CREATED)
SV_ID_EVENT(MyBridgeNotifications, onBridgeCreateFailed, PFN_SONVEK_BRIDGE_CREATE_FAILED)
SV_ID_EVENT(MyBridgeNotifications, onBridgeDeleted, PFN_SONVEK_BRIDGE_DELETED)

SV_ID_EVENT(MyKestrixNotifications, onKxLeafConnecting, PFN_SONVEK_KX_CONNECTING)
SV_ID_EVENT(MyKestrixNotifications, onKxLeafPausingConnectionAttempt, PFN_SONVEK_KX_PAUSING_CONNECTION_ATTEMPT)
SV_ID_EVENT(MyKestrixNotifications, onKxLeafConnected, PFN_SONVEK_KX_CONNECTED)
SV_ID_EVENT(MyKestrixNotifications, onKxLeafDisconnected, PFN_SONVEK_KX_DISCONNECTED)

#undef SV_ID_EVENT

void MyKestrixNotifications::onKxLeafRoundtripReport(const char* pszId, uint32_t rtMs, uint32_t rtQualityRating,
                                                     const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onKxLeafRoundtripReport '%s'", safeText(pszId));
    queueDelivery("onKxLeafRoundtripReport", [id = copyText(pszId), rtMs, rtQualityRating,
                                              x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_KX_ROUNDTRIP_REPORT), "onKxLeafRoundtripReport", id.c_str(), rtMs,
                       rtQualityRating, x.c_str());
    });
}

void apiNotifyInterfaceThatEngineHasStopped()
{
    g_en.onEngineStopped(nullptr);
    SonvekApi::changeRunStateUnlessStopped(rsStopped);
}
