#pragma once

#include "ConfigurationObjectsKestrixServer.h"
#include "links/IConnection.h"
#include "QueueAssert.h"
#include "RefPtr.h"
#include "StreamTokens.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class Kestrix;
class TaskExecutor;
class UdpSocketConnection;

// Who receives each registered stream: the entry of every stream token with the client links and
// peer links (under each peer's own token) it serves, its multicast addressing and reflector, and
// its traffic counts. Entries hold a reference on every link they list.
// Runs on: kxMainQ.
class RoutingMap
{
public:
    struct PeerStreamRoutingEntry_t
    {
        RefPtr<IConnection> _connection;
        uint16_t _token = 0;            // the peer's own token for the stream
    };

    struct StreamRoutingEntry_t
    {
        bool _isStatic = false;
        std::vector<RefPtr<IConnection>> _clients;
        std::vector<PeerStreamRoutingEntry_t> _peers;
        UdpSocketConnection* _multicastReflector = nullptr;     // the reflectors' own, while listed
        std::string _mcRxAddress;
        int _mcRxPort = 0;
        std::string _mcTxAddress;
        int _mcTxPort = 0;
        std::string _name;
        uint64_t _rxBlobs = 0;
        uint64_t _rxBytes = 0;
        uint64_t _txBlobs = 0;
        uint64_t _txBytes = 0;
        bool _hasMulticastInterest = false;
    };

    typedef std::map<uint16_t, StreamRoutingEntry_t> Map_t;

    // Which linked peers hear of a new registration.
    typedef enum
    {
        subNone = 0,
        subAll = 1,
        subMeshOnly = 2,
        subOutsideOnly = 3
    } SendSubscriptionToPeersType_t;

    // Which linked peers hear that a stream is no longer wanted here.
    typedef enum
    {
        tellNobody = 0,
        tellEveryone = 1,
        tellLocalPeersOnly = 2,
        tellRemoteDomainsOnly = 3
    } tellType_t;

    RoutingMap(Kestrix& kx, TaskExecutor* mainQueue) : _kx(kx), _te(mainQueue) {}

    RoutingMap(const RoutingMap&) = delete;
    RoutingMap& operator=(const RoutingMap&) = delete;

    void seedTokens(uint16_t nextToken);
    // Registers the stream under key and lists the connection in its entry (a static reflector
    // lists none; a peer is listed under peerToken); the stream's token, 0 when none is free.
    uint16_t wireUpRegistration(const char* key, bool isStatic, IConnection* connection,
                                SendSubscriptionToPeersType_t* sendSubscriptionType, const char* rxAddress, int rxPort,
                                const char* txAddress, int txPort, uint16_t peerToken, const char* interfaceName,
                                const std::vector<ConfigurationObjects::NetworkAddress>* additionalTx,
                                ConfigurationObjects::KestrixReflector::DirectionRestriction_t directionRestriction);
    // Takes the connection out of the stream's entry; a stream nobody wants any more goes, and the
    // peers that asked for it are told.
    // One of many (a link's teardown) says nothing per token: the slice says how many went.
    void removeConnectionStreamToken(IConnection* connection, uint16_t streamToken, bool oneOfMany = false);
    // Takes every registration of the link out, a slice at a time: a link holding thousands never
    // holds "kxMainQ" for long, and the rest follows in tasks of its own that keep the link alive.
    void removeAllConnectionStreamTokens(IConnection* connection);
    // A slice ends at whichever comes first; each costs in proportion to its tokens (no walk of the
    // map), so the streams that flow wait at most about TEARDOWN_SLICE_BUDGET_US behind one.
    static constexpr size_t TEARDOWN_SLICE = 64;
    static constexpr int64_t TEARDOWN_SLICE_BUDGET_US = 1000;
    static constexpr uint64_t TEARDOWN_PAUSE_MS = 2;
    // Every entry and reflector let go, for the server's stop (the tokens stay for the next start).
    void clear();

    StreamRoutingEntry_t* find(uint16_t token)
    {
        SV_ASSERT_ON_QUEUE(_te);
        auto it = _streamRoutingMap.find(token);
        return it != _streamRoutingMap.end() ? &it->second : nullptr;
    }
    const Map_t& entries() const
    {
        SV_ASSERT_ON_QUEUE(_te);
        return _streamRoutingMap;
    }
    const StreamTokens& tokens() const
    {
        SV_ASSERT_ON_QUEUE(_te);
        return _tokens;
    }
    bool isEmpty() const
    {
        SV_ASSERT_ON_QUEUE(_te);
        return _streamRoutingMap.empty() && _tokens.empty();
    }

private:
    tellType_t whoToTell(const StreamRoutingEntry_t& entry, IConnection* leaving, bool quiet) const;
    // One slice of a teardown: how many tokens it took out.
    size_t removeTeardownSlice(IConnection* connection);

    Kestrix& _kx;                   // borrowed: the owner
    TaskExecutor* _te;              // borrowed: the owner's "kxMainQ"
    StreamTokens _tokens;
    Map_t _streamRoutingMap;
};
