/*
 * Holds one descriptor and its cached port, which are replaced or forgotten together so that a
 * port never outlives the socket it was read from. The closing calls return at once when detached,
 * leaving both fields as they are.
 */
#include "SocketWrapper.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace Utils
{
SocketWrapper::~SocketWrapper()
{
    closeIt();
}

int SocketWrapper::setSocket(int s)
{
    _socket = s;
    _port = 0;
    return s;
}

void SocketWrapper::reset()
{
    _socket = -1;
    _port = 0;
}

int SocketWrapper::closeIt()
{
    if (_detached)
        return 0;
    int rc = 0;
    if (isValid())
        rc = ::close(_socket);
    reset();
    return rc;
}

int SocketWrapper::closeTcp()
{
    if (_detached)
        return 0;
    int rc = 0;
    if (isValid())
    {
        ::shutdown(_socket, SHUT_RDWR);
        if (!_detached)
            rc = ::close(_socket);
    }
    reset();
    return rc;
}

uint16_t SocketWrapper::getPort()
{
    // An unbound socket reports port 0, which does not count as cached, so the next call asks the
    // system again.
    if (_port != 0)
        return _port;
    if (!isValid())
        return 0;
    sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t len = sizeof(ss);
    if (getsockname(_socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return 0;
    // The port sits at the same offset in IPv4 and IPv6 socket addresses.
    _port = reinterpret_cast<sockaddr_in*>(&ss)->sin_port;
    return _port;
}
}
