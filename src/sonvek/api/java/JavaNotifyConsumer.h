#pragma once

#include <cstddef>
#include <cstdint>

// One engine event to the host: the void method of the host's engine object that bears the event's
// name, in one of eight shapes (the event-extra JSON always last). Runs on "apiNotificationQ". An
// event is dropped, with a warning, when either event switch is off or the host has no such method;
// texts reach Java as valid text whatever bytes the engine gave; nothing the host throws stays
// pending.
void notifyConsumer(const char* pszMethodName, const char* pszEventExtraJson);
void notifyConsumer(const char* pszMethodName, const char* pszString1, const char* pszEventExtraJson);
void notifyConsumer(const char* pszMethodName, const char* pszString1, const char* pszString2,
                    const char* pszEventExtraJson);
void notifyConsumer(const char* pszMethodName, const char* pszString1, uint32_t nParam1, const char* pszEventExtraJson);
void notifyConsumer(const char* pszMethodName, const char* pszString1, const char* pszString2, const uint8_t* pb1,
                    uint32_t nParam1, const char* pszEventExtraJson);
void notifyConsumer(const char* pszMethodName, const char* pszString1, const uint8_t* pb1, uint32_t nParam1,
                    const char* pszEventExtraJson);
void notifyConsumer(const char* pszMethodName, const char* pszString1, uint32_t nParam1, uint32_t nParam2,
                    const char* pszEventExtraJson);
void notifyConsumer(const char* pszMethodName, const char* pszString1, int16_t nParam1, int16_t nParam2,
                    const char* pszEventExtraJson);
