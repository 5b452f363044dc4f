#pragma once

#include <cstdint>
#include <mutex>

// What the discovery manager turns away, by kind: every refusal is counted, and each kind is said at
// most once per interval, with the number turned away since it was last said. Outsiders decide how
// often a refusal happens, so the log must not follow their pace.
//
// Any thread: the socket readers refuse queued packets on their own threads, the rest happens on
// the manager's queue.
class DiscoveryRefusals
{
public:
    typedef enum
    {
        rkQueuedPackets = 0,    // the bound of datagrams waiting on the queue
        rkGroups,               // the bound of discovered groups in all
        rkGroupsPerSender,      // the bound of discovered groups of one sender
        rkAssets,               // the bound of talkgroup assets in all
        rkAssetsPerSender,      // the bound of CISTECH channels of one sender
        rkGatewayAssetsPerAddress,  // the bound of gateway talkgroups fetched from one address
        rkServices,             // the bound of SSDP devices
        rkFetches,              // the bound of gateway fetches waiting for their turn
        rkSapHeader,            // a group advert whose header fails its checks
        rkSapText,              // lines of a group advert that are not understood
        rkSapDigest,            // a group advert whose digest does not check out
        rkSsdpSender,           // an SSDP announcement that does not come from its location's host
        rkCistechChannel,       // a CISTECH channel address its group cannot use
        rkPlainHttp,            // a gateway configuration fetched without TLS
        rkEmptyPacket,          // a datagram without bytes
        rkFetchFailed,          // a gateway interrogation that failed
        rkCount
    } Kind_t;

    // Tells whether this refusal is to be said now; when it is, suppressed receives how many of its
    // kind went unsaid since the last time.
    bool note(Kind_t kind, uint64_t nowMs, uint64_t& suppressed);

    uint64_t count(Kind_t kind) const;
    void setIntervalMs(uint64_t ms);

private:
    struct Tally
    {
        uint64_t total = 0;
        uint64_t unsaid = 0;
        uint64_t lastSaidMs = 0;
        bool said = false;
    };

    mutable std::mutex _lock;               // guards everything below
    uint64_t _intervalMs = 60000;
    Tally _tallies[rkCount];
};
