/*
 * Passes the engine's file recording events to the application: a method generated for each event
 * logs it, queues a task holding copies of the texts, and the task later calls the host through
 * notifyConsumer.
 */
#include "MyAudioRecordingNotifications.h"

#include "ApiCallbackTable.h"
#include "ApiDelivery.h"
#include "Log.h"
#include "NeverDestroyed.h"
#include "NotifyConsumer.h"

namespace
{
    // Never destroyed, as the other subscribers: the engine may raise its events to the very end.
    NeverDestroyed<MyAudioRecordingNotifications> g_recordingEvents;
}

// Defined after the object it refers to, since initialisation within a file follows that order.
MyAudioRecordingNotifications& g_arn = g_recordingEvents.object;

// The copies are needed because the caller's pointers may be gone when the task runs. #NAME gives
// the log line, the queue and the gate the same event name.
#define SV_RECORDING_EVENT(NAME, FIELD)                                                                \
    void MyAudioRecordingNotifications::NAME(const char* pszId, const char* pEventExtraJson)           \
    {                                                                                                  \
        LOG_D(TAG, #NAME " '%s'", safeText(pszId));                                                     \
        queueDelivery(#NAME, [id = copyText(pszId), x = copyText(pEventExtraJson)]() {                 \
            notifyConsumer(SV_EVENT_FIELD(FIELD), #NAME, id.c_str(), x.c_str());                       \
        });                                                                                            \
    }

SV_RECORDING_EVENT(onAudioRecordingStarted, PFN_SONVEK_AUDIO_RECORDING_STARTED)
SV_RECORDING_EVENT(onAudioRecordingFailed, PFN_SONVEK_AUDIO_RECORDING_FAILED)
SV_RECORDING_EVENT(onAudioRecordingEnded, PFN_SONVEK_AUDIO_RECORDING_ENDED)

#undef SV_RECORDING_EVENT
