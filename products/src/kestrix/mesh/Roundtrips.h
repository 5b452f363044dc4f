#pragma once

#include <cstdint>
#include <string>

class IConnection;
class Kestrix;

// Round trips: requests of clients and peers are answered; linked peers are probed at an interval,
// and each measured round trip is rated against the configured behaviours (log, drop, command).
// Runs on: kxMainQ; onRoundtrip() and onRoundtripResponse() are called on the links' I/O threads and
// only post; the behaviours' commands run on "cmdAndReporting".
class Roundtrips
{
public:
    explicit Roundtrips(Kestrix& kx) : _kx(kx) {}

    Roundtrips(const Roundtrips&) = delete;
    Roundtrips& operator=(const Roundtrips&) = delete;

    bool onRoundtrip(uint64_t connectionId, uint32_t txn, uint64_t clientTs, uint64_t ioRxTsNs);
    bool onRoundtripResponse(uint64_t connectionId, uint32_t rtMs, uint32_t rtRating);
    void sendPeerRoundtripRequests();
    void sendRoundtripRequestToPeer(IConnection* peer);
    void runRoundtripCommand(const std::string& peerId, uint32_t rtMs, const std::string& cmd);

private:
    void answerRoundtrip(uint64_t connectionId, uint32_t txn, uint64_t clientTs, uint64_t ioRxTsNs);
    void rateRoundtrip(uint64_t connectionId, uint32_t rtMs);

    Kestrix& _kx;                   // borrowed: the owner
};
