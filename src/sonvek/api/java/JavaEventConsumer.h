#pragma once

#include "ApiEventConsumer.h"

// The Java binding's end of the engine events: each calls the host method named after it through
// notifyConsumer. Numbers are narrowed as the Java signatures take them: counts, byte counts and
// round-trip figures to their low 32 bits (passed as long), levels to their low 16 bits as a signed
// value (passed as int).
class JavaEventConsumer : public SonvekApi::IApiEventConsumer
{
public:
    void deliverEngineEvent(SonvekApi::ApiEvent e, const char* extraJson) override;
    void deliverIdEvent(SonvekApi::ApiEvent e, const char* id, const char* extraJson) override;
    void deliverDocumentEvent(SonvekApi::ApiEvent e, const char* id, const char* document,
                              const char* extraJson) override;
    void deliverCountEvent(SonvekApi::ApiEvent e, const char* id, size_t count, const char* extraJson) override;
    void deliverDescribedBufferEvent(SonvekApi::ApiEvent e, const char* id, const char* description, const uint8_t* pb,
                                     size_t cb, const char* extraJson) override;
    void deliverBufferEvent(SonvekApi::ApiEvent e, const char* id, const uint8_t* pb, size_t cb,
                            const char* extraJson) override;
    void deliverRoundTripEvent(SonvekApi::ApiEvent e, const char* id, uint32_t rtMs, uint32_t rtQualityRating,
                               const char* extraJson) override;
    void deliverLevelsEvent(SonvekApi::ApiEvent e, const char* id, int leftLevelPerc, int rightLevelPerc,
                            const char* extraJson) override;

    // An absent event-extra JSON reads as empty text, as the host receives it.
    const char* absentTextInLog() const override { return ""; }
};
