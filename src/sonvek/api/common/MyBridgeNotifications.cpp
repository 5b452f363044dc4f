/*
 * Relays the engine's bridge events to the binding's consumer through queueIdEvent. The methods
 * are alike but for the ApiEvent value, which must match the method.
 */
#include "MyBridgeNotifications.h"

#include "ApiDelivery.h"
#include "ApiEventQueue.h"
#include "Log.h"

void MyBridgeNotifications::onBridgeCreated(const char* pszId, const char* pszEventExtraJson)
{
    // safeText prepares the id for the log only; the queue call gets the pointer as it came.
    LOG_D(TAG, "onBridgeCreated '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onBridgeCreated, pszId, pszEventExtraJson);
}

void MyBridgeNotifications::onBridgeCreateFailed(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onBridgeCreateFailed '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onBridgeCreateFailed, pszId, pszEventExtraJson);
}

void MyBridgeNotifications::onBridgeDeleted(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onBridgeDeleted '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onBridgeDeleted, pszId, pszEventExtraJson);
}
