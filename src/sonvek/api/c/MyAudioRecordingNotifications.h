#pragma once

#include "IAudioRecordingNotifications.h"

// The API layer's subscriber of file recording outcomes: without it a recording that fails to start
// would be silent while its call answered success. Each event is queued on "apiNotificationQ" and
// reaches the application's field only when the host set it.
class MyAudioRecordingNotifications : public IAudioRecordingNotifications
{
public:
    const char* TAG = "MyAudioRecordingNotifications";

    void onAudioRecordingStarted(const char* pszId, const char* pEventExtraJson) override;
    void onAudioRecordingFailed(const char* pszId, const char* pEventExtraJson) override;
    void onAudioRecordingEnded(const char* pszId, const char* pEventExtraJson) override;
};

extern MyAudioRecordingNotifications& g_arn;
