// The link graph (DOT) and the route map (JSON): redrawn when their flags say something they show
// has changed, at most once per their refresh time.
#include "Kestrix.h"

#include "Log.h"
#include "KestrixEntry.h"
#include "UtilsClock.h"

#include <nlohmann/json.hpp>

namespace
{
    const char* const TAG = "Kestrix";

    // The flag is taken down as the file is built: changes made after it raise it again.
    bool isDue(std::atomic<bool>& flag, bool enabled, uint64_t& last, int minRefreshSecs)
    {
        // With the switch off the flag stays up, so a change made meanwhile is still drawn by the
        // first call after the feature is enabled.
        if (!flag || !enabled)
        {
            return false;
        }
        const uint64_t now = Utils::getTickMs();
        // With minRefreshSecs at 5 and last at 8000, a call at 12000 sees 4000 < 5000 and returns
        // false. The flag is left up, so a call from 13000 on draws the change.
        if (now - last < static_cast<uint64_t>(minRefreshSecs) * 1000)
        {
            return false;
        }
        last = now;
        flag = false;
        return true;
    }
}

// Holds copies of all that the DOT text needs, so the task on the reporting executor reads neither
// the connection tables nor the live configuration.
struct Kestrix::LinkGraphSnapshot
{
    ConfigurationObjects::KestrixServerLinkGraph settings;
    std::string id;
    bool isMeshLeaf = false;
    struct Link
    {
        IConnection::Type_t type = IConnection::ctUnknown;
        std::string address;        // clients
        std::string peerId;         // peers
        bool leaf = false;
    };
    std::vector<Link> links;
    std::vector<std::string> unlinkedPeers;
};

struct Kestrix::RouteMapSnapshot
{
    ConfigurationObjects::KestrixServerRouteMap settings;
    std::string id;
    uint64_t wallMs = 0;
    struct Route
    {
        uint16_t token = 0;
        std::string name;
        uint64_t clients = 0;
        uint64_t peers = 0;
        bool reflector = false;
        std::string rxAddress;
        int rxPort = 0;
        std::string txAddress;
        int txPort = 0;
        uint64_t rxBlobs = 0, rxBytes = 0, txBlobs = 0, txBytes = 0;
    };
    std::vector<Route> routes;
};

// Reads _connections and _peerConnectionsMap directly, so it has to run in the caller, before the
// work is handed to the reporting executor.
std::shared_ptr<Kestrix::LinkGraphSnapshot> Kestrix::takeLinkGraphSnapshot()
{
    auto s = std::make_shared<LinkGraphSnapshot>();
    s->settings = _configuration.linkGraph;
    s->id = _configuration.id;
    s->isMeshLeaf = _configuration.isMeshLeaf;
    s->links.reserve(_connections.size());
    for (const auto& kv : _connections)
    {
        IConnection* c = kv.second;
        LinkGraphSnapshot::Link l;
        l.type = c->getType();
        if (l.type == IConnection::ctClient)
        {
            // Clients are filtered out here. buildLinkGraphText draws every link it is given and
            // does not look at includeClients.
            if (!s->settings.includeClients)
            {
                continue;
            }
            const char* a = c->getRemoteConnectedAddress();
            // A std::string must not be built from a null pointer, so a missing address becomes an
            // empty one.
            l.address = a != nullptr ? a : "";
        }
        else
        {
            // Every type other than ctClient lands here and is drawn as a peer.
            const char* p = c->getPeerId();
            l.peerId = p != nullptr ? p : "";
            l.leaf = c->isPeerDomainLeaf();
        }
        s->links.push_back(std::move(l));
    }
    for (const auto& kv : _peerConnectionsMap)
    {
        // A tracker without a link has no entry of its own in _connections to be drawn from, so
        // its id is kept apart for the dotted edge.
        if (kv.second->getLC() == nullptr)
        {
            s->unlinkedPeers.push_back(kv.second->_id);
        }
    }
    return s;
}

std::string Kestrix::buildLinkGraphText(const LinkGraphSnapshot& s)
{
    const auto& g = s.settings;
    const std::string self = dotQuoted(s.id);
    std::string out;
    if (g.includeDigraphEnclosure)
    {
        // In DOT, strict merges repeated edges, so two links to one peer in the same direction
        // show as one. Without the enclosure the output is bare statements with no graph around
        // them.
        out += "strict digraph " + self + "\n{\n";
    }
    const std::string& ownStyling = s.isMeshLeaf ? g.leafKxStyling : g.coreKxStyling;
    // The styling is appended directly to the node name, so the configured text has to bring its
    // own square brackets. An empty one writes no node statement.
    if (!ownStyling.empty())
    {
        out += self + ownStyling + "\n";
    }
    for (const auto& l : s.links)
    {
        if (l.type == IConnection::ctClient)
        {
            out += dotQuoted(l.address) + "->" + self + g.clientStyling + "\n";
            continue;
        }
        const std::string peer = dotQuoted(l.peerId);
        const std::string& styling = l.leaf ? g.leafKxStyling : g.coreKxStyling;
        if (!styling.empty())
        {
            out += peer + styling + "\n";
        }
        // dir=none hides the arrowhead, but the order of the two names still tells dot which node
        // to rank first: the side that opened the link, when it is outbound.
        if (l.type == IConnection::ctPeerOutbound)
        {
            out += self + "->" + peer + "[dir=none]\n";
        }
        else
        {
            out += peer + "->" + self + "[dir=none]\n";
        }
    }
    for (const auto& id : s.unlinkedPeers)
    {
        const std::string peer = dotQuoted(id);
        // The leaf property is read from a connection, and these peers have none, so they get the
        // core styling.
        if (!g.coreKxStyling.empty())
        {
            out += peer + g.coreKxStyling + "\n";
        }
        out += self + "->" + peer + "[style=dotted arrowhead=o]\n";
    }
    if (g.includeDigraphEnclosure)
    {
        out += "}\n";
    }
    return out;
}

void Kestrix::produceLinkGraphIfNeeded()
{
    const auto& g = _configuration.linkGraph;
    if (!isDue(_linkGraphNeedsUpdating, g.enabled, _lastLinkGraphUpdateOperation, g.minRefreshSecs))
    {
        return;
    }
    std::shared_ptr<LinkGraphSnapshot> snap = takeLinkGraphSnapshot();
    // The lambda holds its own share of the snapshot, which keeps it alive until the task has run.
    // File name and command come from the snapshot too, so they match the settings the text was
    // built with.
    if (!_cmdAndReportingTe.submit("produceLinkGraphIfNeeded", [this, snap]() {
            writeReportAndRunCommand(snap->settings.fileName, buildLinkGraphText(*snap), snap->settings.runCmd,
                                     "failed to write link graph report to '%s'");
        }))
    {
        LOG_W(TAG, "TaskExecutor enqueue failure for produceLinkGraphIfNeeded()");
    }
}

std::shared_ptr<Kestrix::RouteMapSnapshot> Kestrix::takeRouteMapSnapshot()
{
    auto s = std::make_shared<RouteMapSnapshot>();
    s->settings = _configuration.routeMap;
    s->id = _configuration.id;
    // Wall clock, not the tick count isDue works with, because this time goes into the file for
    // readers outside the process.
    s->wallMs = Utils::getWallclockMs();
    s->routes.reserve(_streamRoutingMap.size());
    for (const auto& kv : _streamRoutingMap)
    {
        const StreamRoutingEntry_t& e = kv.second;
        RouteMapSnapshot::Route r;
        r.token = kv.first;
        r.name = e._name;
        r.clients = e._clients.size();
        r.peers = e._peers.size();
        // Only the fact that a reflector exists is copied. The pointer stays behind, so the later
        // task cannot touch a reflector that has been destroyed by then.
        r.reflector = e._multicastReflector != nullptr;
        r.rxAddress = e._mcRxAddress;
        r.rxPort = e._mcRxPort;
        r.txAddress = e._mcTxAddress;
        r.txPort = e._mcTxPort;
        r.rxBlobs = e._rxBlobs;
        r.rxBytes = e._rxBytes;
        r.txBlobs = e._txBlobs;
        r.txBytes = e._txBytes;
        s->routes.push_back(std::move(r));
    }
    return s;
}

std::string Kestrix::buildRouteMapText(const RouteMapSnapshot& s)
{
    using nlohmann::json;
    json doc = json::object();
    doc["id"] = s.id;
    // With no routes the routeMap member is left out altogether, not written as an empty array.
    if (!s.routes.empty())
    {
        json list = json::array();
        for (const auto& r : s.routes)
        {
            json e = json::object();
            e["clients"] = r.clients;
            e["id"] = r.name;
            e["peers"] = r.peers;
            if (r.reflector)
            {
                e["reflector"] = true;
            }
            // rx and tx appear together or not at all: a route with both addresses and an rxPort
            // of 5000 but a txPort of 0 shows neither.
            if (!r.rxAddress.empty() && !r.txAddress.empty() && r.rxPort > 0 && r.txPort > 0)
            {
                e["rx"] = {{"address", r.rxAddress}, {"port", r.rxPort}};
                e["tx"] = {{"address", r.txAddress}, {"port", r.txPort}};
            }
            e["rxTraffic"] = {{"blobs", r.rxBlobs}, {"bytes", r.rxBytes}};
            e["token"] = r.token;
            e["txTraffic"] = {{"blobs", r.txBlobs}, {"bytes", r.txBytes}};
            list.push_back(std::move(e));
        }
        doc["routeMap"] = std::move(list);
    }
    // Whole seconds, with the rest cut off: 1700000000999 ms becomes 1700000000.
    doc["ts"] = s.wallMs / 1000;
    doc["version"] = KESTRIX_VERSION_TEXT;
    // An indent of -1 puts everything on one line. The replace handler swaps invalid UTF-8, say in
    // a stream name, for the replacement character, where the default handler would throw and no
    // report would be written.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Kestrix::produceRouteMapIfNeeded()
{
    const auto& m = _configuration.routeMap;
    if (!isDue(_routeMapNeedsUpdating, m.enabled, _lastRouteMapUpdateOperation, m.minRefreshSecs))
    {
        return;
    }
    std::shared_ptr<RouteMapSnapshot> snap = takeRouteMapSnapshot();
    if (!_cmdAndReportingTe.submit("produceRouteMapIfNeeded", [this, snap]() {
            writeReportAndRunCommand(snap->settings.fileName, buildRouteMapText(*snap), snap->settings.runCmd,
                                     "failed to write route map to '%s'");
        }))
    {
        LOG_W(TAG, "TaskExecutor enqueue failure for produceRouteMapIfNeeded()");
    }
}
