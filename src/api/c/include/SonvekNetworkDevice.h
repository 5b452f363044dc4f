#pragma once

/**
 * Application-defined network devices: the operations the engine asks of a datagram carrier that the
 * host application registered, the device's control callback and the result codes of the device
 * calls.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * What the engine asks of an application network device. The operation travels as a 32-bit integer
 * so that the callback type is the same in every language binding and in the platform layer.
 */
typedef int32_t SonvekNetworkDeviceCtlOp_t;

enum
{
    enetStart = 0,              /**< answer 0 when started */
    enetStop = 1,
    enetSend = 2,               /**< p1 bytes, p2 byte count, p3 time-out in ms */
    enetRecv = 3                /**< p1 buffer, p2 capacity, p3 time-out in ms; answer the byte count */
};

/** The control callback: device id, operation, metadata JSON text and five parameters. */
typedef int (*PFN_SONVEK_NETWORK_DEVICE_CTL)(int16_t deviceId, SonvekNetworkDeviceCtlOp_t op,
                                             const char* jsonMetaData, uintptr_t p1, uintptr_t p2, uintptr_t p3,
                                             uintptr_t p4, uintptr_t p5);

#define SONVEK_NETWORK_DEVICE_RESULT_OK 0
#define SONVEK_NETWORK_DEVICE_GENERAL_ERROR -1
#define SONVEK_NETWORK_DEVICE_INVALID_CONFIGURATION -2

#ifdef __cplusplus
}
#endif
