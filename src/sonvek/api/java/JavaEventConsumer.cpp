/*
 * Forwards engine events to the Java host. Every deliver method turns its ApiEvent into a host
 * method name with apiEventName and passes it to notifyConsumer, followed by the event's values in
 * the order received. Sizes and levels first go through low32 and low16, so the argument types
 * match what the host methods take. No state is kept between calls.
 */
#include "JavaEventConsumer.h"

#include "JavaNotifyConsumer.h"

using SonvekApi::ApiEvent;
using SonvekApi::apiEventName;

namespace
{
    // Counts of 4294967296 and above wrap where size_t is 64 bits wide: 4294967301 becomes 5.
    uint32_t low32(size_t v)
    {
        return static_cast<uint32_t>(v);
    }

    // Masking is done on the unsigned value, where it is well defined for negative input too: -1
    // stays -1, 100 stays 100 and 40000 becomes -25536.
    int16_t low16(int v)
    {
        return static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned>(v) & 0xFFFFu));
    }
}

void JavaEventConsumer::deliverEngineEvent(ApiEvent e, const char* extraJson)
{
    notifyConsumer(apiEventName(e), extraJson);
}

void JavaEventConsumer::deliverIdEvent(ApiEvent e, const char* id, const char* extraJson)
{
    notifyConsumer(apiEventName(e), id, extraJson);
}

void JavaEventConsumer::deliverDocumentEvent(ApiEvent e, const char* id, const char* document, const char* extraJson)
{
    notifyConsumer(apiEventName(e), id, document, extraJson);
}

void JavaEventConsumer::deliverCountEvent(ApiEvent e, const char* id, size_t count, const char* extraJson)
{
    notifyConsumer(apiEventName(e), id, low32(count), extraJson);
}

void JavaEventConsumer::deliverDescribedBufferEvent(ApiEvent e, const char* id, const char* description,
                                                    const uint8_t* pb, size_t cb, const char* extraJson)
{
    notifyConsumer(apiEventName(e), id, description, pb, low32(cb), extraJson);
}

void JavaEventConsumer::deliverBufferEvent(ApiEvent e, const char* id, const uint8_t* pb, size_t cb,
                                           const char* extraJson)
{
    notifyConsumer(apiEventName(e), id, pb, low32(cb), extraJson);
}

void JavaEventConsumer::deliverRoundTripEvent(ApiEvent e, const char* id, uint32_t rtMs, uint32_t rtQualityRating,
                                              const char* extraJson)
{
    notifyConsumer(apiEventName(e), id, rtMs, rtQualityRating, extraJson);
}

void JavaEventConsumer::deliverLevelsEvent(ApiEvent e, const char* id, int leftLevelPerc, int rightLevelPerc,
                                           const char* extraJson)
{
    notifyConsumer(apiEventName(e), id, low16(leftLevelPerc), low16(rightLevelPerc), extraJson);
}
