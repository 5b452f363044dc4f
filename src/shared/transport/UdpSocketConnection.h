#pragma once

#include "IUdpEventDriver.h"
#include "LoopbackWakeup.h"
#include "SonvekSemaphore.h"
#include "UdpReadLoop.h"
#include "UdpSocketBase.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The engine's UDP transport: unicast, multicast (joined, and rejoined while the group is silent)
// and broadcast over IPv4 and IPv6. A reader thread sets the sockets up (retrying with a growing
// pause), receives and delivers; a sender thread, running while the sockets are up and there is a
// transmit destination, drains the send queue. A loopback wake-up socket lets stop() end the
// reader's wait at once.
//
// Multicast loopback stays at the system default on the transmit socket, so the host hears its own
// group traffic; the receive filter drops this connection's own datagrams and keeps those of other
// connections on the same host.
//
// Given a shared read loop before start (setSharedReader), the reader thread still sets the sockets
// up, rejoins and restarts as above, but sleeps on its wake-up socket alone while the loop reads the
// receive socket together with every other socket of the loop.
//
// Given an event driver before start (setEventBase), the same connection runs without threads of
// its own: one datagram is read per readable event and the queue drains on writable events of the
// owner's loop; multicast loopback is off on the transmit socket as well, so a relay never hears
// what it sends to a group.
class UdpSocketConnection : public UdpSocketBase, private IUdpEventDriver::IHandler, private UdpReadLoop::IHandler
{
public:
    static constexpr int SEND_FAILURE_LIMIT = 10;
    static constexpr long MAX_SETUP_PAUSE_MS = 30000;
    static constexpr long SETUP_PAUSE_STEP_MS = 1500;

    UdpSocketConnection(const char* usage, PacketType_t packetType, IPacketReceiver* pPacketReceiver,
                        uintptr_t packetReceiverCtx);
    // Stops a connection its owner left running, so that no thread outlives the object.
    ~UdpSocketConnection() override;

    // True when running (also when it already was); false when the addresses are unusable or the
    // wake-up socket cannot be made, with nothing left running.
    bool start() override;
    // Ends the reader (and with it the sender), leaves the group and closes every socket. Always
    // true; a stopped connection can be started again.
    bool stop() override;

    // Chooses the event-driven way for the next start; ignored while running. The connection owns
    // the driver.
    void setEventBase(std::unique_ptr<IUdpEventDriver> driver);
    bool isEventDriven() const { return _driver != nullptr; }

    // Reads the receive socket on loop rather than on the reader thread from the next start on;
    // ignored while running. Shared: the loop lives as long as its last connection.
    void setSharedReader(std::shared_ptr<UdpReadLoop> loop);

    // Sends from the receive port rather than from an ephemeral one, for protocols whose listeners
    // check the source port. The transmit socket is then bound to the interface's address and the
    // receive port, sharing it with other sockets there, and is never read. Ignored while running.
    void setTxFromRxPort(bool on);

    // Event-driven sends: copies of a datagram a destination refused with an error other than
    // EAGAIN or ENOBUFS (those wait for the next writable event, at the same destination).
    uint64_t getTxDropCount() const { return _txDrops.load(); }

    // The failed step of the last set-up attempt, with the interface and family it was made on.
    std::string getConnectFailureReason() override;

private:
    bool startEventDriven();
    void stopEventDriven();
    void onReadable() override;
    void onWritable() override;
    // Sends item to the destinations from index dest on (0 the primary, then the additional ones);
    // false when a destination asked to be retried later, dest then naming it.
    bool sendFromDestination(const UdpTxItem& item, size_t& dest);
    // The last set-up step when sending from the receive port; null when done or not asked for.
    const char* bindTransmitToRxPort();

    bool onSharedReadable(int fd) override;

    void internalReaderThread();
    // Runs until the connection must be set up again or stops; sets the pause before the next
    // set-up.
    void readLoop(int selectSecs, long& pauseMs);
    int selectPeriodSecs();
    void internalSenderThread();
    void startSendThread();
    void stopSenderThread();
    void onTxItemQueued() override;

    std::atomic<int> _sendFailures{0};
    LoopbackWakeup _wakeup;                     // open from start() to stop()
    SonvekSemaphore _readerThreadRunning;
    SonvekSemaphore _readerThreadDone;
    std::thread _readerThread;
    SonvekSemaphore _semSignalAction;
    SonvekSemaphore _senderThreadRunning;
    SonvekSemaphore _senderThreadDone;
    std::thread _senderThread;
    std::atomic<bool> _runSender{false};
    std::atomic<bool> _restartRequested{false};
    uint64_t _lastJoinMs = 0;              // reader only
    bool _txFromRxPort = false;            // set by the owner while stopped

    std::shared_ptr<UdpReadLoop> _readLoop;     // shared; set by the owner while stopped
    std::atomic<bool> _sharedReadFailed{false}; // the loop's read failed: the reader restarts
    std::atomic<uint64_t> _lastSharedRxMs{0};   // tick of the loop's last datagram

    std::unique_ptr<IUdpEventDriver> _driver;   // owned; set: event-driven
    bool _hasQueuedPackets = false;             // guarded by _txQueueLock: the write event is armed
    UdpTxItem _txPending;                       // loop thread only: item part-sent, waiting to go on
    size_t _txPendingDest = 0;                  // its next destination
    std::atomic<uint64_t> _txDrops{0};

    std::mutex _failureLock;                    // guards _connectFailure
    std::string _connectFailure;                // written by the reader before it tells the receiver
};
