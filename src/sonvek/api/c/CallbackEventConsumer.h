#pragma once

#include "ApiEventConsumer.h"

// The C API's end of the engine events: each reaches the field of the application's callback table
// that belongs to it, through the one gate of notifyConsumer. Numbers reach the application as its
// table types them: levels narrowed to int16_t (clamped), counts as size_t.
class CallbackEventConsumer : public SonvekApi::IApiEventConsumer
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

    // The debug lines show an absent text as printf shows a null one.
    const char* absentTextInLog() const override { return "(null)"; }
};
