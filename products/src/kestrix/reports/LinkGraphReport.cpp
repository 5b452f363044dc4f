// The link graph (DOT): redrawn when its flag says a link came or went, at most once per its
// refresh time.
#include "LinkGraphReport.h"

#include "Kestrix.h"
#include "Log.h"
#include "QueueAssert.h"
#include "ReportFiles.h"

#include <string>
#include <vector>

namespace
{
    const char* const TAG = "Kestrix";
}

// Everything the drawing needs, held by value: the text is made on the reporting queue, where the
// connections and trackers that belong to the main queue must not be touched.
struct LinkGraphReport::LinkGraphSnapshot
{
    // A copy, so that the styling, file name and command used later all belong to the same
    // configuration as the links.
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

// Reads live tables without locks, so it must be called on the main queue;
// produceLinkGraphIfNeeded() checks that before calling.
std::shared_ptr<LinkGraphReport::LinkGraphSnapshot> LinkGraphReport::takeLinkGraphSnapshot()
{
    auto s = std::make_shared<LinkGraphSnapshot>();
    const ConfigurationObjects::KestrixServer& cfg = _kx.getConfiguration();
    s->settings = cfg.linkGraph;
    s->id = cfg.id;
    s->isMeshLeaf = cfg.isMeshLeaf;
    const ConnectionTable::Map_t& connections = _kx.connections().all();
    s->links.reserve(connections.size());
    for (const auto& kv : connections)
    {
        IConnection* c = kv.second.get();
        LinkGraphSnapshot::Link l;
        l.type = c->getType();
        if (l.type == IConnection::ctClient)
        {
            if (!s->settings.includeClients)
            {
                continue;
            }
            l.address = c->getRemoteConnectedAddress();
        }
        else
        {
            const char* p = c->getPeerId();
            // A string cannot be built from a null pointer, so a link without a peer id gets an
            // empty name.
            l.peerId = p != nullptr ? p : "";
            l.leaf = c->isPeerDomainLeaf();
        }
        s->links.push_back(std::move(l));
    }
    for (const auto& kv : _kx.peerLinks().trackers())
    {
        // Peers that have a link are drawn from the connection table above; only those without one
        // are collected here.
        if (kv.second->getLC() == nullptr)
        {
            s->unlinkedPeers.push_back(kv.second->_id);
        }
    }
    return s;
}

// Works from the snapshot alone. Names are quoted, while stylings are appended as configured and
// so must bring their own brackets: the node "a" with [shape=box] becomes "a"[shape=box].
std::string LinkGraphReport::buildLinkGraphText(const LinkGraphSnapshot& s)
{
    const auto& g = s.settings;
    const std::string self = ReportFiles::dotQuoted(s.id);
    std::string out;
    if (g.includeDigraphEnclosure)
    {
        // In a strict graph repeated edges between the same two nodes in the same direction are
        // merged into one. Without the enclosure the text is a bare list of statements.
        out += "strict digraph " + self + "\n{\n";
    }
    const std::string& ownStyling = s.isMeshLeaf ? g.leafKxStyling : g.coreKxStyling;
    if (!ownStyling.empty())
    {
        out += self + ownStyling + "\n";
    }
    for (const auto& l : s.links)
    {
        if (l.type == IConnection::ctClient)
        {
            out += ReportFiles::dotQuoted(l.address) + "->" + self + g.clientStyling + "\n";
            continue;
        }
        const std::string peer = ReportFiles::dotQuoted(l.peerId);
        const std::string& styling = l.leaf ? g.leafKxStyling : g.coreKxStyling;
        if (!styling.empty())
        {
            out += peer + styling + "\n";
        }
        // The edge starts at the side that opened the link: server a with an outbound link to b
        // gives "a"->"b", any other peer link "b"->"a". No arrowhead is drawn, but the direction
        // still guides the layout.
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
        const std::string peer = ReportFiles::dotQuoted(id);
        // The snapshot keeps only an id for these peers, not whether they are leaves, so they get
        // the core styling.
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

void LinkGraphReport::produceLinkGraphIfNeeded()
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    const auto& g = _kx.getConfiguration().linkGraph;
    if (!ReportFiles::isDue(_linkGraphNeedsUpdating, g.enabled, _lastLinkGraphUpdateOperation, g.minRefreshSecs))
    {
        return;
    }
    // Taken here on the main queue; the task shares ownership of it and does the slow part, text,
    // file and command, elsewhere.
    std::shared_ptr<LinkGraphSnapshot> snap = takeLinkGraphSnapshot();
    if (!_kx.reportingQueue().submit("produceLinkGraphIfNeeded", [this, snap]() {
            _kx.reportFiles().writeReportAndRunCommand(snap->settings.fileName, buildLinkGraphText(*snap),
                                                       snap->settings.runCmd, "failed to write link graph report to '%s'");
        }))
    {
        LOG_W(TAG, "TaskExecutor enqueue failure for produceLinkGraphIfNeeded()");
    }
}
