#pragma once

#include <cstdint>

namespace Utils
{
// Owns one socket descriptor and closes it on destruction unless detached. No lock: the owner
// closes it while no other thread uses the descriptor, or detaches it first.
class SocketWrapper
{
public:
    SocketWrapper() = default;
    ~SocketWrapper();

    SocketWrapper(const SocketWrapper&) = delete;
    SocketWrapper& operator=(const SocketWrapper&) = delete;

    int setSocket(int s);
    int getSocket() const { return _socket; }

    // Any non-negative descriptor is held, 0 included.
    bool isValid() const { return _socket >= 0; }

    void detach() { _detached = true; }
    bool isDetached() const { return _detached; }

    // Forgets the descriptor and the cached port without closing anything.
    void reset();

    // Closes a held descriptor (unless detached) and resets; returns the close result, 0 when
    // nothing was closed.
    int closeIt();

    // Shuts a held descriptor down both ways, then closes it (unless detached) and resets.
    int closeTcp();

    // The local port in network byte order, read once and cached; 0 when it cannot be read.
    uint16_t getPort();

private:
    int _socket = -1;
    uint16_t _port = 0;                 // network byte order; 0 while not read
    bool _detached = false;
};
}
