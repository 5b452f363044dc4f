#pragma once

// The C API's application network device hooks: the engine's start, stop, send and receive reach the
// control callback the host registered with the device, as the platform layer would call it, and
// each call is marked as the host's code running on the engine's thread (a reader, a sender, the
// engine's queue), where a shutdown waits for it.
namespace HostNetworkDeviceCalls
{
    void install();
    void uninstall();
}
