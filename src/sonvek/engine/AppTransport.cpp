/*
 * Carries datagrams through a network device that the host application supplies by callback, in
 * place of a socket. Sending happens directly on the caller's thread, while a reader thread polls
 * the device and hands each datagram to the packet receiver. start() opens the device before it
 * launches the reader, and stop() clears _running, stops the device and then waits for the reader
 * to finish. The receiver hears of the connection before the first datagram and of the
 * disconnection after the last.
 */
#include "AppTransport.h"

#include "IPacketReceiver.h"
#include "IPooledPacket.h"
#include "Log.h"
#include "Platform.h"
#include "PlatformHostServices.h"
#include "ReferencedBuffer.h"
#include "RefPtr.h"
#include "UtilsClock.h"

#include <chrono>

namespace
{
    constexpr const char* TAG = "AppTrans";
    constexpr const char* ENGINE_TAG = "Engine";
    constexpr const char* NO_META = "{}";
}

AppTransport::AppTransport(const char* usage, PacketType_t packetType, IPacketReceiver* pPacketReceiver,
                           uintptr_t packetReceiverCtx, PFN_SONVEK_NETWORK_DEVICE_CTL pfnCtl, uint16_t deviceId)
    : IDatagramSocketConnection(usage, packetType, pPacketReceiver, packetReceiverCtx),
      _deviceId(deviceId),
      _pfnCtl(pfnCtl)
{
    LOG_I(TAG, "ctor() %p", static_cast<void*>(this));
}

AppTransport::~AppTransport()
{
    LOG_I(TAG, "~dtor() %p", static_cast<void*>(this));
    // An owner that forgot to stop must not leave a thread running over freed memory.
    stop();
}

bool AppTransport::start()
{
    if (_running.load())
    {
        return true;
    }
    LOG_I(TAG, "start() %p", static_cast<void*>(this));

    // On failure _running is still false, so a later stop() does nothing and start() can be tried
    // again.
    if (PlatformAppNetworkDeviceStart(static_cast<int16_t>(_deviceId), NO_META, _pfnCtl) != 0)
    {
        return false;
    }

    // Set before the thread exists, since the reader's loop would otherwise end at once. The
    // events are reset before it too: a reset afterwards could wipe out the notice that the wait
    // below depends on.
    _running.store(true);
    _readerThreadRunning.reset();
    _readerThreadDone.reset();
    _readerThread = std::thread(&AppTransport::reader, this);
    _readerThreadRunning.wait();
    return true;
}

bool AppTransport::stop()
{
    LOG_I(TAG, "stop() %p", static_cast<void*>(this));
    // The exchange lets just one caller carry out the shutdown; others return true at once,
    // perhaps before it is complete.
    if (!_running.exchange(false))
    {
        return true;
    }

    PlatformAppNetworkDeviceStop(static_cast<int16_t>(_deviceId), NO_META, _pfnCtl);

    if (_readerThread.joinable())
    {
        // This waits for the reader's last notice, so stop() must not be called from a receiver
        // callback on the reader thread: it would wait for itself. The join is still needed
        // because the reader logs once more after that notice.
        _readerThreadDone.wait();
        _readerThread.join();
    }
    return true;
}

void AppTransport::enqueue(IPooledPacket* p)
{
    if (p == nullptr)
    {
        return;
    }
    PlatformAppNetworkDeviceSendSonvekDatagram(static_cast<int16_t>(_deviceId), p->getBuffer(), p->getSize(), 0,
                                               NO_META, _pfnCtl);
    // The caller's reference is used up here, after the send has returned, because the send works
    // on the packet's own buffer. The send's result is not reported.
    p->release();
}

void AppTransport::enqueue(ReferencedBuffer* rb)
{
    LOG_I(TAG, "enqueue(referenced buffer) %p", static_cast<void*>(this));
    // This transport carries pooled packets only: the reference handed over is let go here.
    const RefPtr<ReferencedBuffer> dropped = RefPtr<ReferencedBuffer>::adopt(rb);
}

bool AppTransport::isQueueEmpty()
{
    LOG_I(TAG, "isQueueEmpty %p", static_cast<void*>(this));
    // enqueue() keeps nothing back for later, so there is never a backlog to report.
    return true;
}

int AppTransport::receiveInto(int timeoutMs)
{
    const ssize_t n = PlatformAppNetworkDeviceRecvSonvekDatagram(static_cast<int16_t>(_deviceId), _rxBuff,
                                                                 sizeof(_rxBuff), timeoutMs, NO_META, _pfnCtl);
    // A length above the buffer's size cannot describe bytes held in it, so the datagram counts as
    // nothing received. Zero and negative results pass through unchanged.
    if (n > static_cast<ssize_t>(sizeof(_rxBuff)))
    {
        LOG_W(TAG, "{%p} dropped a datagram of %zd bytes from device %u", static_cast<void*>(this), n,
              static_cast<unsigned>(_deviceId));
        return 0;
    }
    return static_cast<int>(n);
}

int AppTransport::recv(IPooledPacket* p, int timeoutMs)
{
    const int n = receiveInto(timeoutMs);
    if (n > 0 && p != nullptr)
    {
        // Copying from _rxBuff must come before the next receive, as the reader and recv() fill
        // the same buffer.
        p->assignBuffer(_rxBuff, static_cast<size_t>(n));
    }
    return n;
}

void AppTransport::reader()
{
    PlatformMarkLibraryThread();
    PlatformSetThreadName("appTransRdr");
    LOG_D(ENGINE_TAG, "{%p} starting reader", static_cast<void*>(this));
    _readerThreadRunning.notify();

    _pPacketReceiver->onPacketReceiverConnected(_packetReceiverCtx);

    while (_running.load())
    {
        // Taken before the receive to tell a timeout that really waited, after which the loop asks
        // again directly, from a call that returned early with nothing, which is followed by a
        // pause.
        const uint64_t asked = Utils::getTickMs();
        const int n = receiveInto(READER_RECEIVE_TIMEOUT_MS);
        if (n > 0)
        {
            ReferencedBuffer* rb =
                _pPacketReceiver->onPacketReceiverAllocateReferencedBuffer(_packetReceiverCtx, _rxBuff, static_cast<size_t>(n));
            // Without a buffer from the receiver this datagram is dropped and reading goes on.
            if (rb != nullptr)
            {
                _pPacketReceiver->onPacketReceived(_packetReceiverCtx, rb);
            }
        }
        else if (Utils::getTickMs() - asked < static_cast<uint64_t>(FAILED_RECEIVE_PAUSE_MS) && _running.load())
        {
            // A device that fails at once would otherwise have this thread spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(FAILED_RECEIVE_PAUSE_MS));
        }
    }

    _pPacketReceiver->onPacketReceiverDisconnected(_packetReceiverCtx);
    _readerThreadDone.notify();
    LOG_D(ENGINE_TAG, "{%p} done", static_cast<void*>(this));
}
