/*
 * Routes the platform layer's four network device hooks into the single control callback of the
 * host, with an operation code telling start, stop, send and receive apart.
 */
#include "HostNetworkDeviceCalls.h"

#include "ApiEngineLife.h"
#include "PlatformHostHooks.h"
#include "SonvekNetworkDevice.h"

#include <chrono>
#include <cstdint>

namespace
{
    // One call of the host's control callback, marked as the host's code for as long as the engine
    // allows it (a send or receive its time-out, a start or stop none).
    int call(int16_t deviceId, SonvekNetworkDeviceCtlOp_t op, const char* jsonMetaData,
             PlatformNetworkDeviceCtl_t pfnCtl, uintptr_t buffer = 0, size_t bufferSize = 0, int timeoutMs = 0)
    {
        // Tested before the mark is made, so a device without a callback fails at once and never
        // counts as host code running.
        if (pfnCtl == nullptr)
        {
            return -1;
        }
        // Lives until the return below has its result, so it spans the whole callback. A send with
        // a time-out of 250 is marked for 250 ms; start and stop leave the default 0.
        SonvekApi::HostCallbackMark mark(std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0));
        return pfnCtl(deviceId, op, jsonMetaData, buffer, bufferSize, static_cast<uintptr_t>(timeoutMs), 0, 0);
    }

    int start(int16_t deviceId, const char* jsonMetaData, PlatformNetworkDeviceCtl_t pfnCtl)
    {
        return call(deviceId, enetStart, jsonMetaData, pfnCtl);
    }

    int stop(int16_t deviceId, const char* jsonMetaData, PlatformNetworkDeviceCtl_t pfnCtl)
    {
        return call(deviceId, enetStop, jsonMetaData, pfnCtl);
    }

    ssize_t send(int16_t deviceId, const uint8_t* buffer, size_t bufferSize, int timeoutMs, const char* jsonMetaData,
                 PlatformNetworkDeviceCtl_t pfnCtl)
    {
        // The buffer travels as an integer because one signature serves each operation. The
        // callback's int result widens to ssize_t with its sign, so -1 stays -1.
        return call(deviceId, enetSend, jsonMetaData, pfnCtl, reinterpret_cast<uintptr_t>(buffer), bufferSize,
                    timeoutMs);
    }

    ssize_t receive(int16_t deviceId, uint8_t* buffer, size_t maxBufferSize, int timeoutMs, const char* jsonMetaData,
                    PlatformNetworkDeviceCtl_t pfnCtl)
    {
        // The same argument slots as a send, but here the host writes to the buffer, at most
        // maxBufferSize bytes.
        return call(deviceId, enetRecv, jsonMetaData, pfnCtl, reinterpret_cast<uintptr_t>(buffer), maxBufferSize,
                    timeoutMs);
    }
}

namespace HostNetworkDeviceCalls
{
    void install()
    {
        // Sets these four hooks and leaves the other members alone.
        PlatformEditHostHooks([](PlatformHostHooks_t& h) {
            h.appNetworkDeviceStart = start;
            h.appNetworkDeviceStop = stop;
            h.appNetworkDeviceSendDatagram = send;
            h.appNetworkDeviceRecvDatagram = receive;
        });
    }

    void uninstall()
    {
        PlatformEditHostHooks([](PlatformHostHooks_t& h) {
            h.appNetworkDeviceStart = nullptr;
            h.appNetworkDeviceStop = nullptr;
            h.appNetworkDeviceSendDatagram = nullptr;
            h.appNetworkDeviceRecvDatagram = nullptr;
        });
    }
}
