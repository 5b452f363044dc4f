#pragma once

#include "SonvekInterface.h"

#include <cstddef>
#include <cstdint>

// The one gate of every application callback, on "apiNotificationQ": the callback runs when both
// switches are on and the field is set; a switch that is off costs the event and one warning.
void notifyConsumer(PFN_SONVEK_ENGINE_STARTED fn, const char* pszMethodName, const char* pszEventExtraJson);
void notifyConsumer(PFN_SONVEK_GROUP_CREATED fn, const char* pszMethodName, const char* pszString1,
                    const char* pszEventExtraJson);
void notifyConsumer(PFN_SONVEK_GROUP_NODE_DISCOVERED fn, const char* pszMethodName, const char* pszString1,
                    const char* pszString2, const char* pszEventExtraJson);
void notifyConsumer(PFN_SONVEK_GROUP_MEMBER_COUNT_CHANGED fn, const char* pszMethodName, const char* pszString1,
                    size_t nParam1, const char* pszEventExtraJson);
void notifyConsumer(PFN_SONVEK_GROUP_BLOB_RECEIVED fn, const char* pszMethodName, const char* pszString1,
                    const char* pszString2, const uint8_t* pb1, size_t nParam1, const char* pszEventExtraJson);
void notifyConsumer(PFN_SONVEK_GROUP_RAW_RECEIVED fn, const char* pszMethodName, const char* pszString1,
                    const uint8_t* pb1, size_t nParam1, const char* pszEventExtraJson);
void notifyConsumer(PFN_SONVEK_KX_ROUNDTRIP_REPORT fn, const char* pszMethodName, const char* pszString1,
                    uint32_t nParam1, uint32_t nParam2, const char* pszEventExtraJson);
void notifyConsumer(PFN_SONVEK_GROUP_RX_VOLUME_CHANGED fn, const char* pszMethodName, const char* pszString1,
                    int16_t nParam1, int16_t nParam2, const char* pszEventExtraJson);
