#include "HostNetworkDeviceCalls.h"

#include "ApiEngineLife.h"
#include "PlatformHostHooks.h"
#include "SonvekNetworkDevice.h"

#include <chrono>
#include <cstdint>

namespace
{
    std::chrono::milliseconds mayTake(int timeoutMs)
    {
        return std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    }

    int control(int16_t deviceId, SonvekNetworkDeviceCtlOp_t op, const char* jsonMetaData, PlatformNetworkDeviceCtl_t pfnCtl)
    {
        if (pfnCtl == nullptr)
        {
            return -1;
        }
        SonvekApi::HostCallbackMark mark;
        return pfnCtl(deviceId, op, jsonMetaData, 0, 0, 0, 0, 0);
    }

    int start(int16_t deviceId, const char* jsonMetaData, PlatformNetworkDeviceCtl_t pfnCtl)
    {
        return control(deviceId, enetStart, jsonMetaData, pfnCtl);
    }

    int stop(int16_t deviceId, const char* jsonMetaData, PlatformNetworkDeviceCtl_t pfnCtl)
    {
        return control(deviceId, enetStop, jsonMetaData, pfnCtl);
    }

    ssize_t send(int16_t deviceId, const uint8_t* buffer, size_t bufferSize, int timeoutMs, const char* jsonMetaData,
                 PlatformNetworkDeviceCtl_t pfnCtl)
    {
        if (pfnCtl == nullptr)
        {
            return -1;
        }
        SonvekApi::HostCallbackMark mark(mayTake(timeoutMs));
        return pfnCtl(deviceId, enetSend, jsonMetaData, reinterpret_cast<uintptr_t>(buffer), bufferSize,
                      static_cast<uintptr_t>(timeoutMs), 0, 0);
    }

    ssize_t receive(int16_t deviceId, uint8_t* buffer, size_t maxBufferSize, int timeoutMs, const char* jsonMetaData,
                    PlatformNetworkDeviceCtl_t pfnCtl)
    {
        if (pfnCtl == nullptr)
        {
            return -1;
        }
        SonvekApi::HostCallbackMark mark(mayTake(timeoutMs));
        return pfnCtl(deviceId, enetRecv, jsonMetaData, reinterpret_cast<uintptr_t>(buffer), maxBufferSize,
                      static_cast<uintptr_t>(timeoutMs), 0, 0);
    }
}

namespace HostNetworkDeviceCalls
{
    void install()
    {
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
