#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// A datagram socket bound to the loopback address, watched by a reader thread beside its real
// socket: a datagram sent to it ends the reader's wait. It lives in the namespace of the thread
// that opened it, so stop() can wake the reader from any thread.
class LoopbackWakeup
{
public:
    static constexpr int KILL_PACKET_SIZE = 32;
    static constexpr uint8_t KILL_PACKET_BYTE = 0x41;

    LoopbackWakeup();
    ~LoopbackWakeup();
    LoopbackWakeup(const LoopbackWakeup&) = delete;
    LoopbackWakeup& operator=(const LoopbackWakeup&) = delete;

    // Null when open, else what failed (a socket that cannot be made is logged under tag).
    const char* open(const char* tag);
    void close();
    int fd() const { return _socket; }

    // The kill packet; logs under tag whether it went out. Nothing when not open.
    void sendKill(const char* tag);
    // One byte: ends the wait without asking the reader to end.
    void poke();
    // Reads away whatever is queued; unread, it would keep the wait returning at once.
    void drain();

private:
    ssize_t sendToSelf(const void* data, size_t size);

    int _socket = -1;
    sockaddr_in _addr;
};
