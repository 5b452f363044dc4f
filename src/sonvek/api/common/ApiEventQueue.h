#pragma once

#include "ApiEventConsumer.h"

#include <cstddef>
#include <cstdint>

// The one way an engine event leaves the engine's thread: its values are copied into a task, which is
// queued on "apiNotificationQ" under the event's name and hands them to the consumer there. Nothing
// is tested here (run state, switches): every call queues exactly one task, or none when the queue
// does not run; an absent text is copied as empty text.
namespace SonvekApi
{
    void queueEngineEvent(IApiEventConsumer* c, ApiEvent e, const char* extraJson);
    void queueIdEvent(IApiEventConsumer* c, ApiEvent e, const char* id, const char* extraJson);
    void queueDocumentEvent(IApiEventConsumer* c, ApiEvent e, const char* id, const char* document,
                            const char* extraJson);
    void queueCountEvent(IApiEventConsumer* c, ApiEvent e, const char* id, size_t count, const char* extraJson);
    // The bytes are copied once into one buffer that every copy of the task shares.
    void queueDescribedBufferEvent(IApiEventConsumer* c, ApiEvent e, const char* id, const char* description,
                                   const uint8_t* pb, size_t cb, const char* extraJson);
    void queueBufferEvent(IApiEventConsumer* c, ApiEvent e, const char* id, const uint8_t* pb, size_t cb,
                          const char* extraJson);
    void queueRoundTripEvent(IApiEventConsumer* c, ApiEvent e, const char* id, uint32_t rtMs,
                             uint32_t rtQualityRating, const char* extraJson);
    void queueLevelsEvent(IApiEventConsumer* c, ApiEvent e, const char* id, int leftLevelPerc, int rightLevelPerc,
                          const char* extraJson);
}
