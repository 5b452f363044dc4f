#include "UdpSocketConnection.h"

#include "IPacketReceiver.h"
#include "IPooledPacket.h"
#include "Log.h"
#include "Platform.h"
#include "ReferencedBuffer.h"
#include "UtilsClock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace
{
constexpr int PAUSE_SLEEP_STEP_MS = 100;
constexpr int SHORTEST_REJOIN_SECS = 2;
// Batch reads per readable event of a shared loop: one busy socket does not starve the others.
constexpr int SHARED_BATCHES_PER_EVENT = 2;

long restartPauseMs()
{
    return 100 + (rand() % 1500);
}

unsigned long lastNetError()
{
    return static_cast<unsigned long>(Utils::getNetError());
}
}

UdpSocketConnection::UdpSocketConnection(const char* usage, PacketType_t packetType, IPacketReceiver* pPacketReceiver,
                                         uintptr_t packetReceiverCtx)
    : UdpSocketBase(usage, packetType, pPacketReceiver, packetReceiverCtx)
{
}

UdpSocketConnection::~UdpSocketConnection()
{
    stop();
}

bool UdpSocketConnection::start()
{
    if (_running)
        return true;
    if (_driver != nullptr)
        return startEventDriven();

    _restartRequested = false;
    _sendFailures = 0;
    LOG_D(_tag, "starting rx=%s:%d, tx=%s:%d", _rxAddr.c_str(), _rxPort, _txAddr.c_str(), _txPort);
    _running = true;

    const char* failure = prepareAddresses();
    if (failure == nullptr)
        failure = _wakeup.open(_tag);
    if (failure != nullptr)
    {
        _wakeup.close();
        LOG_F(_tag, "exception encountered in start() [%s]", failure);
        _running = false;
        return false;
    }

    _readerThreadRunning.reset();
    _readerThreadDone.reset();
    _readerThread = std::thread(&UdpSocketConnection::internalReaderThread, this);
    _readerThreadRunning.wait();
    return true;
}

std::string UdpSocketConnection::getConnectFailureReason()
{
    std::lock_guard<std::mutex> g(_failureLock);
    return _connectFailure;
}

bool UdpSocketConnection::stop()
{
    if (_driver != nullptr)
    {
        stopEventDriven();
        return true;
    }
    if (_running)
    {
        // Cleared before the kill packet goes out, so the reader sees it as soon as its wait ends.
        _running = false;
        // Sent from the wake-up socket itself, which lives in the reader's network namespace
        // whichever thread calls stop().
        _wakeup.sendKill(_tag);
        if (_readerThread.joinable())
        {
            _readerThreadDone.wait();
            _readerThread.join();
        }
        if (isMulticastRx() && _rxSd.isValid())
            internalLeaveMcGroup();
        closeSockets();
    }
    _wakeup.close();
    return true;
}

void UdpSocketConnection::setTxFromRxPort(bool on)
{
    if (_running)
        return;
    _txFromRxPort = on;
}

const char* UdpSocketConnection::bindTransmitToRxPort()
{
    if (!_txFromRxPort)
        return nullptr;
    const int tx = _txSd.getSocket();
    const int on = 1;
    // Other listeners of the same port on this host (another responder) keep working beside it.
    if (setsockopt(tx, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0 ||
        setsockopt(tx, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) < 0)
    {
        LOG_E(_tag, "{%p} setsockopt(SO_REUSEADDR(tx)) failed, errno=%lu", this, lastNetError());
        return "setsockopt(SO_REUSEADDR(tx)) failed";
    }
    // Bound to the interface's address rather than the wildcard, so that the group's traffic is not
    // also queued on a socket nobody reads.
    sockaddr_storage bindAddr = _localAddress;
    socklen_t bindLen;
    if (_ipFamily == AF_INET)
    {
        reinterpret_cast<sockaddr_in*>(&bindAddr)->sin_port = htons(static_cast<uint16_t>(_rxPort));
        bindLen = sizeof(sockaddr_in);
    }
    else
    {
        sockaddr_in6* b6 = reinterpret_cast<sockaddr_in6*>(&bindAddr);
        b6->sin6_port = htons(static_cast<uint16_t>(_rxPort));
        if (IN6_IS_ADDR_LINKLOCAL(&b6->sin6_addr))
            b6->sin6_scope_id = if_nametoindex(_interfaceName.c_str());
        bindLen = sizeof(sockaddr_in6);
    }
    if (bind(tx, reinterpret_cast<const sockaddr*>(&bindAddr), bindLen) != 0)
    {
        LOG_E(_tag, "{%p} bind(TX) failed, errno=%lu", this, lastNetError());
        return "bind() failed";
    }
    return nullptr;
}

int UdpSocketConnection::selectPeriodSecs()
{
    int base;
    if (isMulticastRx())
    {
        if (_multicastRejoinSecs <= 5)
        {
            base = 5;
            LOG_D(_tag,
                  "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds due to multicast rejoin being "
                  "too short",
                  this, _rxAddr.c_str(), _rxPort, _txAddr.c_str(), _txPort, base);
        }
        else
        {
            base = _multicastRejoinSecs - 1;
            LOG_D(_tag, "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds based on multicast rejoin",
                  this, _rxAddr.c_str(), _rxPort, _txAddr.c_str(), _txPort, base);
        }
    }
    else
    {
        base = 30;
        LOG_D(_tag, "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds due to unicast operation", this,
              _rxAddr.c_str(), _rxPort, _txAddr.c_str(), _txPort, base);
    }
    int secs = base + (rand() % (base / 2));
    LOG_D(_tag, "{%p} selectSecs finalized to %d seconds", this, secs);
    return secs;
}

void UdpSocketConnection::internalReaderThread()
{
    PlatformMarkLibraryThread();
    PlatformSetThreadName("udpSocketReader");
    LOG_D(_tag, "{%p} starting reader", this);
    _readerThreadRunning.notify();
    closeSockets();

    long pauseMs = 0;
    while (_running)
    {
        closeSockets();
        stopSenderThread();

        if (pauseMs > 0)
        {
            LOG_D(_tag, "{%p} pause for %ld before connection", this, pauseMs);
            if (!_running)
                break;
            bool stopped = false;
            for (long slept = 0; slept < pauseMs; slept += PAUSE_SLEEP_STEP_MS)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(PAUSE_SLEEP_STEP_MS));
                if (!_running)
                {
                    stopped = true;
                    break;
                }
            }
            if (stopped)
                break;
        }

        LOG_D(_tag, "{%p} trying connection", this);
        const char* failure = setupSockets(false);
        if (failure == nullptr)
            failure = bindTransmitToRxPort();
        if (failure != nullptr)
        {
            {
                std::lock_guard<std::mutex> g(_failureLock);
                _connectFailure = std::string(failure) + " (interface '" + _interfaceName + "', " +
                                  ((_ipFamily == AF_INET6) ? "IPv6" : "IPv4") + ")";
            }
            PacketReceiverNotices::connectFailed(_pPacketReceiver, _packetReceiverCtx);
            pauseMs = std::min(pauseMs + SETUP_PAUSE_STEP_MS, MAX_SETUP_PAUSE_MS);
            continue;
        }

        try
        {
            _lastJoinMs = Utils::getTickMs();
            int selectSecs = selectPeriodSecs();
            if (_pPacketReceiver != nullptr)
                _pPacketReceiver->onPacketReceiverConnected(_packetReceiverCtx);
            if (hasTxDestination())
                startSendThread();
            pauseMs = 0;
            readLoop(selectSecs, pauseMs);
            stopSenderThread();
            PacketReceiverNotices::disconnected(_pPacketReceiver, _packetReceiverCtx);
        }
        catch (...)
        {
            stopSenderThread();
            PacketReceiverNotices::disconnected(_pPacketReceiver, _packetReceiverCtx);
            pauseMs = 0;
        }
    }

    stopSenderThread();
    PacketReceiverNotices::disconnected(_pPacketReceiver, _packetReceiverCtx);
    _readerThreadDone.notify();
    LOG_D(_tag, "{%p} done", this);
}

void UdpSocketConnection::readLoop(int selectSecs, long& pauseMs)
{
    const int rxFd = _rxSd.getSocket();
    const uint64_t periodMs = static_cast<uint64_t>(selectSecs) * 1000u;
    bool shared = false;
    if (_readLoop != nullptr)
    {
        _sharedReadFailed = false;
        _lastSharedRxMs = Utils::getTickMs();
        // The loop must never block in a read of one socket while others wait.
        const int fl = fcntl(rxFd, F_GETFL, 0);
        shared = fl >= 0 && fcntl(rxFd, F_SETFL, fl | O_NONBLOCK) == 0 && _readLoop->add(rxFd, this);
        if (!shared)
            LOG_W(_tag, "{%p} the shared read loop refused the socket - reading on the reader thread", this);
    }
    // Off the loop before the sockets close and before the disconnected notice, however this ends.
    struct SharedGuard
    {
        UdpReadLoop* loop;
        int fd;
        ~SharedGuard()
        {
            if (loop != nullptr)
                loop->remove(fd);
        }
    } guard{shared ? _readLoop.get() : nullptr, rxFd};
    // With a shared reader, silence is measured from the later of the last datagram and the last
    // silent period handled, as the reader's own wait would measure it.
    uint64_t quietSinceMs = Utils::getTickMs();
    auto silentForMs = [&]() -> uint64_t {
        // The loop may store a tick later than the one read here: that is no silence, not a wrap.
        const uint64_t last = std::max<uint64_t>(_lastSharedRxMs, quietSinceMs);
        const uint64_t now = Utils::getTickMs();
        return now > last ? now - last : 0;
    };

    while (_running)
    {
        if (_restartRequested)
        {
            LOG_D(_tag, "{%p} restart has been requested - exiting read loop", this);
            _restartRequested = false;
            pauseMs = 0;
            return;
        }

        // poll rather than select: a descriptor of 1024 or more does not fit an fd_set.
        pollfd fds[2];
        // A negative descriptor is skipped by poll: the shared loop reads the socket.
        fds[0].fd = shared ? -1 : rxFd;
        fds[0].events = POLLIN | POLLPRI;
        fds[0].revents = 0;
        fds[1].fd = _wakeup.fd();
        fds[1].events = POLLIN | POLLPRI;
        fds[1].revents = 0;
        int waitMs = static_cast<int>(periodMs);
        if (shared)
            waitMs = static_cast<int>(periodMs - std::min(periodMs, silentForMs()));
        int rc = poll(fds, 2, waitMs);
        int err = errno;

        if (!_running)
        {
            LOG_D(_tag, "{%p} not running - exiting read loop", this);
            pauseMs = 0;
            return;
        }

        if (shared && _sharedReadFailed)
        {
            LOG_D(_tag, "{%p} the shared loop's read failed - exiting read loop", this);
            pauseMs = restartPauseMs();
            return;
        }

        if (rc < 0 && err == EINTR)
            continue;
        if (rc < 0 || (fds[0].revents & POLLNVAL) != 0)
        {
            LOG_D(_tag, "{%p} select() failed - exiting read loop, errno=%lu", this,
                  static_cast<unsigned long>(rc < 0 ? err : EBADF));
            pauseMs = restartPauseMs();
            return;
        }

        if (rc == 0)
        {
            if (shared)
            {
                if (silentForMs() < periodMs)
                    continue;
                quietSinceMs = Utils::getTickMs();
            }
            if (isMulticastRx())
            {
                // Half of a period below 2 s would make the spread a modulo by zero.
                int period = std::max(_multicastRejoinSecs, SHORTEST_REJOIN_SECS);
                uint64_t thresholdMs = static_cast<uint64_t>(period + rand() % (period / 2)) * 1000u;
                uint64_t now = Utils::getTickMs();
                if (now - _lastJoinMs >= thresholdMs)
                {
                    if (!internalRejoinMcGroup())
                    {
                        LOG_W(_tag, "{%p} internalRejoinMcGroup() failed - exiting read loop, errno=%lu", this,
                              lastNetError());
                        pauseMs = restartPauseMs();
                        return;
                    }
                    LOG_D(_tag, "{%p} rejoined multicast group after %llu ms", this,
                          static_cast<unsigned long long>(now - _lastJoinMs));
                    _lastJoinMs = now;
                }
            }
            continue;
        }

        if ((fds[0].revents & POLLPRI) != 0)
        {
            LOG_D(_tag, "{%p} socket exception - exiting read loop", this);
            pauseMs = restartPauseMs();
            return;
        }

        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0)
        {
            ssize_t n = receiveOne();
            if (n < 0)
            {
                LOG_D(_tag, "{%p} read %zd bytes - exiting read loop", this, n);
                pauseMs = restartPauseMs();
                return;
            }
        }

        // A stray datagram on the wake-up socket would otherwise keep the wait returning at once.
        if ((fds[1].revents & POLLIN) != 0)
            _wakeup.drain();
    }
}

void UdpSocketConnection::startSendThread()
{
    _runSender = true;
    _senderThreadRunning.reset();
    _senderThreadDone.reset();
    _senderThread = std::thread(&UdpSocketConnection::internalSenderThread, this);
    _senderThreadRunning.wait();
    _semSignalAction.notify();
}

void UdpSocketConnection::stopSenderThread()
{
    _runSender = false;
    _semSignalAction.notify();
    if (_senderThread.joinable())
    {
        _senderThreadDone.wait();
        _senderThread.join();
    }
}

void UdpSocketConnection::onTxItemQueued()
{
    if (_driver == nullptr)
    {
        _semSignalAction.notify();
        return;
    }
    std::lock_guard<std::mutex> g(_txQueueLock);
    if (!_hasQueuedPackets && _running)
    {
        _hasQueuedPackets = true;
        _driver->armWrite();
    }
}

void UdpSocketConnection::internalSenderThread()
{
    PlatformMarkLibraryThread();
    PlatformSetThreadName("udpSocketSender");
    LOG_D(_tag, "{%p} starting sender", this);
    _sendFailures = 0;
    _senderThreadRunning.notify();

    bool ending = false;
    while (!ending)
    {
        _semSignalAction.wait();
        // What was queued before a stop still leaves: a group queues its last packets just before
        // it leaves, and the caller was told they were sent. Only a failing socket drops them.
        for (;;)
        {
            UdpTxItem item = popTxItem();
            if (!item)
                break;
            bool sent = internalSend(item);
            item.reset();
            if (sent)
            {
                _sendFailures = 0;
                continue;
            }

            if (_packetType == pktReferencedBuffer)
                LOG_W(_tag, "{%p} internalSend[ReferencedBuffer-2] failed", this);
            else
                LOG_W(_tag, "{%p} internalSend[2-IPooledPacket] failed", this);
            if (++_sendFailures >= SEND_FAILURE_LIMIT)
            {
                LOG_W(_tag, "{%p} send failures exceeded limit - scheduling object restart", this);
                _restartRequested = true;
                // Without it the restart would wait for the reader's wait to time out, up to a whole
                // select period with the transmit side broken meanwhile.
                _wakeup.poke();
                ending = true;
            }
            break;
        }
        if (!_running || !_runSender)
            ending = true;
    }

    releaseAllTxItems();
    _senderThreadDone.notify();
    LOG_D(_tag, "{%p} sender ended", this);
}

// ---- shared reader --------------------------------------------------------------------------------

void UdpSocketConnection::setSharedReader(std::shared_ptr<UdpReadLoop> loop)
{
    if (_running)
        return;
    _readLoop = std::move(loop);
}

bool UdpSocketConnection::onSharedReadable(int)
{
    bool received = false;
    bool keep = true;
    // Batches of datagrams until one comes back short, which says the socket is empty: no call is
    // spent only to learn that.
    for (int i = 0; i < SHARED_BATCHES_PER_EVENT && _running; i++)
    {
        const int n = receiveBatch();
        if (n > 0)
        {
            received = true;
            if (static_cast<unsigned>(n) < RECEIVE_BATCH)
                break;
            continue;
        }
        const int err = errno;
        if (n < 0 && err != EAGAIN && err != EWOULDBLOCK && err != EINTR)
        {
            // As on the reader thread: a failed read rebuilds the sockets after a pause.
            LOG_D(_tag, "{%p} read failed: %s - restarting", this, strerror(err));
            _sharedReadFailed = true;
            _wakeup.poke();
            keep = false;
        }
        break;
    }
    if (received)
        _lastSharedRxMs = Utils::getTickMs();
    return keep;
}

// ---- event-driven ---------------------------------------------------------------------------------

void UdpSocketConnection::setEventBase(std::unique_ptr<IUdpEventDriver> driver)
{
    if (_running)
        return;
    _driver = std::move(driver);
}

bool UdpSocketConnection::startEventDriven()
{
    {
        std::lock_guard<std::mutex> g(_txQueueLock);
        _hasQueuedPackets = false;
    }
    LOG_D(_tag, "starting rx=%s:%d, tx=%s:%d", _rxAddr.c_str(), _rxPort, _txAddr.c_str(), _txPort);
    _running = true;

    const char* failure = prepareAddresses();
    if (failure == nullptr)
        failure = setupSockets(true);
    if (failure == nullptr)
        failure = bindTransmitToRxPort();
    if (failure == nullptr)
    {
        // A loop thread must never block in a socket call.
        for (int sd : {_rxSd.getSocket(), _txSd.getSocket()})
        {
            int fl = fcntl(sd, F_GETFL, 0);
            if (fl < 0 || fcntl(sd, F_SETFL, fl | O_NONBLOCK) < 0)
            {
                LOG_E(_tag, "{%p} fcntl(O_NONBLOCK) failed, errno=%lu", this, lastNetError());
                failure = "fcntl(O_NONBLOCK) failed";
                break;
            }
        }
    }
    if (failure == nullptr && !_driver->attach(this, _rxSd.getSocket(), _txSd.getSocket()))
        failure = "event creation failed";
    if (failure != nullptr)
    {
        _driver->detach();
        if (isMulticastRx() && _rxSd.isValid())
            internalLeaveMcGroup();
        closeSockets();
        LOG_F(_tag, "exception encountered in start() [%s]", failure);
        _running = false;
        return false;
    }
    // Items queued before a restart go out now.
    bool queued;
    {
        std::lock_guard<std::mutex> g(_txQueueLock);
        queued = !_txQueue.empty();
        if (queued)
        {
            _hasQueuedPackets = true;
            _driver->armWrite();
        }
    }
    return true;
}

void UdpSocketConnection::stopEventDriven()
{
    if (!_running)
        return;
    _running = false;
    // After this no callback runs or will run, so the part-sent item is ours again.
    _driver->detach();
    {
        std::lock_guard<std::mutex> g(_txQueueLock);
        _hasQueuedPackets = false;
    }
    _txPending.reset();
    _txPendingDest = 0;
    if (isMulticastRx() && _rxSd.isValid())
        internalLeaveMcGroup();
    closeSockets();
}

void UdpSocketConnection::onReadable()
{
    if (!_running)
        return;
    ssize_t n = receiveOne();
    // Nothing ends here: the read event stays armed and the next datagram is read as usual.
    if (n < 0)
        LOG_D(_tag, "{%p} read failed: %s", this, strerror(errno));
}

void UdpSocketConnection::onWritable()
{
    if (!_running)
        return;
    for (;;)
    {
        UdpTxItem item = std::move(_txPending);
        size_t dest = _txPendingDest;
        _txPendingDest = 0;
        if (!item)
        {
            std::lock_guard<std::mutex> g(_txQueueLock);
            if (_txQueue.empty())
            {
                _hasQueuedPackets = false;
                _driver->disarmWrite();
                return;
            }
            item = std::move(_txQueue.front());
            _txQueue.pop_front();
        }
        if (!sendFromDestination(item, dest))
        {
            // The socket is full for now: the same destination goes on at the next writable event,
            // and those already served do not get the datagram twice.
            _txPending = std::move(item);
            _txPendingDest = dest;
            return;
        }
    }
}

bool UdpSocketConnection::sendFromDestination(const UdpTxItem& item, size_t& dest)
{
    const uint8_t* data;
    size_t len;
    if (!txBytes(item, data, len))
    {
        _txDrops++;
        return true;
    }

    const size_t count = 1 + _additionalTx.size();
    for (; dest < count; dest++)
    {
        const sockaddr* to;
        socklen_t toLen;
        if (dest == 0)
        {
            to = reinterpret_cast<const sockaddr*>(_dstAddrBuff);
            toLen = _dstSize;
        }
        else
        {
            const AdditionalTx_t& at = _additionalTx[dest - 1];
            to = reinterpret_cast<const sockaddr*>(at._addrBuff);
            toLen = at._addrSize;
        }
        if (toLen == 0)
            continue;
        ssize_t sent = sendto(_txSd.getSocket(), data, len, 0, to, toLen);
        if (sent == static_cast<ssize_t>(len))
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS))
            return false;
        _txDrops++;
        LOG_D(_tag, "{%p} send to destination %zu failed, errno=%lu - dropped", this, dest, lastNetError());
    }
    return true;
}
