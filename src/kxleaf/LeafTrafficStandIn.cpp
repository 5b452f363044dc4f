// Stand-in for the link's traffic: registrations reach no relay yet, received frames are dropped,
// and there is no UDP media path. It keeps the least the engine relies on (tokens, the
// unregistration notice) so that every deliverable links.
#include "Leaf.h"

#include "LeafLog.h"
#include "ReferencedBuffer.h"

// The three connection callbacks answer true and change no state, so here they never touch
// _udpCanSendToFarEnd.
bool Leaf::onPacketReceiverConnected(uintptr_t)
{
    return true;
}

bool Leaf::onPacketReceiverConnectFailed(uintptr_t)
{
    return true;
}

bool Leaf::onPacketReceiverDisconnected(uintptr_t)
{
    return true;
}

bool Leaf::onPacketReceived(uintptr_t, ReferencedBuffer* pRb)
{
    // The frame comes with a reference that this method must give back. Dropping the frame without
    // the release would keep its buffer held.
    if (pRb != nullptr)
        pRb->__release_a_reference();
    return true;
}

ReferencedBuffer* Leaf::onPacketReceiverAllocateReferencedBuffer(uintptr_t, const uint8_t* bytes, size_t size)
{
    return _inboundPacketBufferPool.allocate(bytes, size);
}

// The short form registers with no multicast reflection, no forwarding to the unicast mesh and
// security level 0.
uint16_t Leaf::registerStream(IStreamNotifications* pSN, const char* missionId, const char* streamId)
{
    return registerStream(pSN, missionId, streamId, nullptr, 0, nullptr, 0, false, 0);
}

// Fills a tracker on the calling thread, then has the queue check and store it, so the stream list
// and token map are touched only there. Returns the new token, or 0 when the task did not run or
// the same mission and stream pair is already registered. The same stream id under another mission
// is accepted.
uint16_t Leaf::registerStream(IStreamNotifications* pSN, const char* missionId, const char* streamId,
                              const char* multicastReflectRxAddress, int multicastReflectRxPort,
                              const char* multicastReflectTxAddress, int multicastReflectTxPort,
                              bool forwardToUnicastMesh, uint32_t securityLevel)
{
    StreamTracker_t* st = new StreamTracker_t();
    st->_pSN = pSN;
    st->_missionId = (missionId != nullptr) ? missionId : "";
    st->_streamId = (streamId != nullptr) ? streamId : "";
    st->_multicastReflectRxAddress = (multicastReflectRxAddress != nullptr) ? multicastReflectRxAddress : "";
    st->_multicastReflectRxPort = multicastReflectRxPort;
    st->_multicastReflectTxAddress = (multicastReflectTxAddress != nullptr) ? multicastReflectTxAddress : "";
    st->_multicastReflectTxPort = multicastReflectTxPort;
    st->_forwardToUnicastMesh = forwardToUnicastMesh;
    st->_securityLevel = securityLevel;

    uint16_t token = 0;
    // Capturing st and token by reference is sound because the call waits for the task before
    // these locals go away.
    bool ran = _te.submitAndWait("registerStream", [this, &st, &token] {
        for (StreamTracker_t* other : _streams)
        {
            if (other->_missionId == st->_missionId && other->_streamId == st->_streamId)
            {
                SV_LLOGE("{%p} stream already registered", static_cast<void*>(this));
                return;
            }
        }
        // The counter is raised before use: if it stands at 6, the new stream gets token 7.
        st->_token = ++_localStreamToken;
        token = st->_token;
        _streams.push_back(st);
        _clientToken2TrackerMap[st->_token] = st;
        // The list and map own the tracker from here on. Clearing st keeps the delete below from
        // freeing a stored tracker.
        st = nullptr;
    });
    if (!ran || token == 0)
    {
        delete st;
        return 0;
    }
    return token;
}

// Removes the tracker on the queue and waits for that. An unknown token, or one already
// unregistered, is only logged and brings no notification.
void Leaf::unregisterStream(uint16_t token)
{
    _te.submitAndWait("unregisterStream", [this, token] {
        auto it = _clientToken2TrackerMap.find(token);
        if (it == _clientToken2TrackerMap.end())
        {
            SV_LLOGD("{%p} stream not registered", static_cast<void*>(this));
            return;
        }
        StreamTracker_t* st = it->second;
        // The tracker leaves both maps and the list before the notification, so a lookup made from
        // the callback no longer finds it.
        _clientToken2TrackerMap.erase(it);
        if (st->_serverToken != 0)
            _serverToken2TrackerMap.erase(st->_serverToken);
        _streams.remove(st);
        if (st->_pSN != nullptr)
            st->_pSN->onStreamDisconnected(this, token, IStreamNotifications::drUnregistered);
        // Freed last, because the callback pointer is read from the tracker just above.
        delete st;
    });
}

// Neither takes nor releases a reference, so the caller's hold on the buffer is unchanged.
void Leaf::sendStreamBlob(uint16_t, ReferencedBuffer*, bool)
{
}

void Leaf::sendRoundtripRequest()
{
}

void Leaf::sendHello()
{
}

// Consumes the caller's reference, as onPacketReceived does, so the caller must not use the buffer
// afterwards.
bool Leaf::processIncomingMessage(ReferencedBuffer* rb)
{
    if (rb != nullptr)
        rb->__release_a_reference();
    return true;
}

void Leaf::checkIfRegistrationsAreRequired()
{
}

void Leaf::registrationMonitorThread()
{
}

void Leaf::startRegistrationMonitor()
{
}

void Leaf::stopRegistrationMonitor()
{
}

void Leaf::disconnectUdpStreamer()
{
    _udpCanSendToFarEnd = false;
}
