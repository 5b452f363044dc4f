/*
 * Binds a UDP socket to loopback and sends datagrams to its own address, so that a thread waiting
 * on the descriptor wakes up. open() must succeed before the senders have a target, because it
 * records the bound address they use. A kill packet and a poke differ in length and content.
 */
#include "LoopbackWakeup.h"

#include "Log.h"
#include "UtilsNet.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

LoopbackWakeup::LoopbackWakeup()
{
    memset(&_addr, 0, sizeof(_addr));
}

LoopbackWakeup::~LoopbackWakeup()
{
    close();
}

const char* LoopbackWakeup::open(const char* tag)
{
    // Reopening drops the earlier socket first, so its descriptor is not leaked.
    close();
    _socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (_socket < 0)
    {
        _socket = -1;
        LOG_E(tag, "cannot create wakeup socket - errno=%d", errno);
        return "cannot create wakeup socket";
    }
    memset(&_addr, 0, sizeof(_addr));
    _addr.sin_family = AF_INET;
    inet_pton(AF_INET, Utils::localHostIp(AF_INET), &_addr.sin_addr);
    socklen_t len = sizeof(_addr);
    const char* failure = nullptr;
    // The port is still 0 here, so the system picks a free one; getsockname then writes it into
    // _addr, where sendToSelf needs it.
    if (bind(_socket, reinterpret_cast<sockaddr*>(&_addr), sizeof(_addr)) != 0)
        failure = "bind() failed for wakeup socket";
    else if (getsockname(_socket, reinterpret_cast<sockaddr*>(&_addr), &len) != 0)
        failure = "getsockname() failed for wakeup socket";
    if (failure != nullptr)
        close();
    return failure;
}

void LoopbackWakeup::close()
{
    if (_socket >= 0)
        ::close(_socket);
    // Marking it closed makes a second close(), such as the destructor's, do nothing.
    _socket = -1;
}

ssize_t LoopbackWakeup::sendToSelf(const void* data, size_t size)
{
    return sendto(_socket, data, size, 0, reinterpret_cast<const sockaddr*>(&_addr), sizeof(_addr));
}

void LoopbackWakeup::sendKill(const char* tag)
{
    if (_socket < 0)
        return;
    uint8_t kill[KILL_PACKET_SIZE];
    memset(kill, KILL_PACKET_BYTE, sizeof(kill));
    if (sendToSelf(kill, sizeof(kill)) > 0)
        LOG_D(tag, "sent kill packet");
    else
        LOG_E(tag, "sendto failed for wakeup socket");
}

void LoopbackWakeup::poke()
{
    uint8_t poke = 0;
    sendToSelf(&poke, sizeof(poke));
}

void LoopbackWakeup::drain()
{
    uint8_t scrap[64];
    // MSG_DONTWAIT ends the loop with -1 once the queue is empty. Everything queued is thrown
    // away, a kill packet included.
    while (::recv(_socket, scrap, sizeof(scrap), MSG_DONTWAIT) >= 0)
    {
    }
}
