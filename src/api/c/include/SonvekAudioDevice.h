#pragma once

/**
 * Application-defined audio devices: the operations the engine asks of a device that the host
 * application registered, the device's control callback and the result codes of the device calls.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** What the engine asks of an application audio device through its control callback. */
typedef enum
{
    eadCreateInstance = 1,      /**< answer the new instance id (above 0) */
    eadDestroyInstance = 2,
    eadStart = 3,               /**< answer SONVEK_AUDIO_DEVICE_RESULT_OK when started */
    eadStop = 4,
    eadPause = 5,
    eadResume = 6,
    eadReset = 7,
    eadRestart = 8
} SonvekAudioDeviceCtlOp_t;

/** The control callback: device id, instance id, operation, one parameter (the engine passes 0). */
typedef int (*PFN_SONVEK_AUDIO_DEVICE_CTL)(int16_t deviceId, int16_t instanceId, SonvekAudioDeviceCtlOp_t op,
                                           uintptr_t param);

#define SONVEK_AUDIO_DEVICE_RESULT_OK 0
#define SONVEK_AUDIO_DEVICE_GENERAL_ERROR -1
#define SONVEK_AUDIO_DEVICE_INVALID_CONFIGURATION -2
#define SONVEK_AUDIO_DEVICE_INVALID_COMBINED_DEVICE_ID_AND_INSTANCE_ID -5

#ifdef __cplusplus
}
#endif
