/*
 * Carries engine events to the host's consumer on another thread, one function for each shape of
 * event. Each function captures the consumer, the event and copies of the arguments in a task, and
 * the task later calls the matching deliver method. The engine's pointers therefore need to last
 * only for the queue call, while the consumer is held as a bare pointer and must outlive every
 * task still waiting.
 */
#include "ApiEventQueue.h"

#include "ApiDelivery.h"

namespace SonvekApi
{
    void queueEngineEvent(IApiEventConsumer* c, ApiEvent e, const char* extraJson)
    {
        // The capture initialisers run here, on the calling thread, before the task is handed
        // over; c_str() is taken only when the task runs, from the task's own copy.
        queueDelivery(apiEventName(e), [c, e, x = copyText(extraJson)]() { c->deliverEngineEvent(e, x.c_str()); });
    }

    void queueIdEvent(IApiEventConsumer* c, ApiEvent e, const char* id, const char* extraJson)
    {
        queueDelivery(apiEventName(e), [c, e, i = copyText(id), x = copyText(extraJson)]() {
            c->deliverIdEvent(e, i.c_str(), x.c_str());
        });
    }

    void queueDocumentEvent(IApiEventConsumer* c, ApiEvent e, const char* id, const char* document,
                            const char* extraJson)
    {
        queueDelivery(apiEventName(e), [c, e, i = copyText(id), d = copyText(document), x = copyText(extraJson)]() {
            c->deliverDocumentEvent(e, i.c_str(), d.c_str(), x.c_str());
        });
    }

    void queueCountEvent(IApiEventConsumer* c, ApiEvent e, const char* id, size_t count, const char* extraJson)
    {
        // The count travels by value at full size_t width, so any narrowing is left to the
        // consumer.
        queueDelivery(apiEventName(e), [c, e, i = copyText(id), count, x = copyText(extraJson)]() {
            c->deliverCountEvent(e, i.c_str(), count, x.c_str());
        });
    }

    void queueDescribedBufferEvent(IApiEventConsumer* c, ApiEvent e, const char* id, const char* description,
                                   const uint8_t* pb, size_t cb, const char* extraJson)
    {
        // The lambda holds a handle to the copied bytes, not the bytes themselves, so copying the
        // task stays cheap for large payloads. The length given to the consumer is the copy's own
        // size(), which keeps pointer and length in step.
        queueDelivery(apiEventName(e), [c, e, i = copyText(id), d = copyText(description), p = copyPayload(pb, cb),
                                        x = copyText(extraJson)]() {
            c->deliverDescribedBufferEvent(e, i.c_str(), d.c_str(), p->data(), p->size(), x.c_str());
        });
    }

    void queueBufferEvent(IApiEventConsumer* c, ApiEvent e, const char* id, const uint8_t* pb, size_t cb,
                          const char* extraJson)
    {
        queueDelivery(apiEventName(e), [c, e, i = copyText(id), p = copyPayload(pb, cb), x = copyText(extraJson)]() {
            c->deliverBufferEvent(e, i.c_str(), p->data(), p->size(), x.c_str());
        });
    }

    void queueRoundTripEvent(IApiEventConsumer* c, ApiEvent e, const char* id, uint32_t rtMs, uint32_t rtQualityRating,
                             const char* extraJson)
    {
        // Both numbers are plain values and pass through without a range check or scaling.
        queueDelivery(apiEventName(e), [c, e, i = copyText(id), rtMs, rtQualityRating, x = copyText(extraJson)]() {
            c->deliverRoundTripEvent(e, i.c_str(), rtMs, rtQualityRating, x.c_str());
        });
    }

    void queueLevelsEvent(IApiEventConsumer* c, ApiEvent e, const char* id, int leftLevelPerc, int rightLevelPerc,
                          const char* extraJson)
    {
        queueDelivery(apiEventName(e),
                      [c, e, i = copyText(id), leftLevelPerc, rightLevelPerc, x = copyText(extraJson)]() {
                          c->deliverLevelsEvent(e, i.c_str(), leftLevelPerc, rightLevelPerc, x.c_str());
                      });
    }
} // namespace SonvekApi
