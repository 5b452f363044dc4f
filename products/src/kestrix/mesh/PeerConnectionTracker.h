#pragma once

#include "RefPtr.h"
#include "links/IConnection.h"

#include <cstdint>
#include <string>
#include <unordered_map>

// One peer server this relay links with, by id: the outbound link it dials (for peers of the
// peering document), the link that is live now, whichever way it was made, and the probe and dial
// state of the pair.
// Runs on: kxMainQ (the peer links keep every tracker there).
class PeerConnectionTracker
{
public:
    typedef enum
    {
        pcsNotLinked = 0,
        pcsInprogress = 1,
        pcsLinkedOutbound = 2,
        pcsLinkedInbound = 3
    } ConnectionState_t;

    typedef struct _PeerStreamTracker_t
    {
        uint16_t _localToken = 0;
        uint16_t _remoteToken = 0;
        int _refCount = 0;
    } PeerStreamTracker_t;

    IConnection* getLC() const { return _linkConnection.get(); }
    // Holds a reference on the link it records, and gives back the one on the link it replaces.
    void setLC(IConnection* c) { _linkConnection = RefPtr<IConnection>(c); }
    bool matchesLC(const IConnection* c) const { return c != nullptr && _linkConnection.get() == c; }
    bool linkedEstablished() const { return _state == pcsLinkedOutbound || _state == pcsLinkedInbound; }
    IConnection* outbound() const { return _outboundConnection.get(); }
    // Round-trip probes: one is due once interval passed since the last; an answer counts only
    // while a probe is outstanding, and only once.
    bool probeDue(uint64_t nowMs, uint64_t intervalMs) const { return nowMs - _lastRtSent >= intervalMs; }
    void noteProbeSent(uint64_t nowMs)
    {
        _lastRtSent = nowMs;
        _rtProbeOutstanding = true;
    }
    bool takeProbeAnswer()
    {
        const bool outstanding = _rtProbeOutstanding;
        _rtProbeOutstanding = false;
        return outstanding;
    }
    static const char* stateName(ConnectionState_t s);

    std::string _id;
    std::string _domainName;
    uint64_t _domainId = 0;
    ConnectionState_t _state = pcsNotLinked;
    RefPtr<IConnection> _outboundConnection;    // the creator's reference of a dialled peer's link
    std::unordered_map<std::string, PeerStreamTracker_t> _streams;
    bool _needsRemoval = false;
    uint64_t _failedAttempts = 0;
    uint64_t _lastRtSent = 0;
    bool _rtProbeOutstanding = false;
    std::string _entrySignature;                // what the peering entry said the link is, to see it change

private:
    RefPtr<IConnection> _linkConnection;        // the live link, null when not linked
};
