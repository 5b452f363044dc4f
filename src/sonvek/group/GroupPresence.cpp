#include "GroupPresence.h"

#include "Crypto.h"
#include "GroupContext.h"
#include "GroupEncryption.h"
#include "GroupReports.h"
#include "GroupSendPath.h"
#include "IGroupEngine.h"
#include "IPooledPacket.h"
#include "Log.h"
#include "QueueAssert.h"
#include "UtilsClock.h"
#include "UtilsNet.h"
#include "UtilsText.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <strings.h>
#include <sys/socket.h>

namespace
{
    const char* TAG = "Group";

    // Outsiders set the pace of the table's refusals and of the flood's ageing; the log does not follow it.
    constexpr uint64_t WARNING_INTERVAL_MS = 60000;
    // A node id in a warning is the sender's text: no more of it than a GUID needs and some.
    constexpr int LOGGED_NODE_ID_CHARS = 64;
    // Nodes of one presence group may run other settings (other products, versions, roles), and
    // each promises its own horizon. Believed up to twenty minutes: a node announcing every ten
    // minutes promises about 950 s, more with a crowd of its own, and is dropped only after 30.
    constexpr uint64_t LONGEST_BELIEVED_HORIZON_SECS = 1200;
    // While the table is full, a node silent this long gives way whatever it promised: every node
    // of the default period has spoken about four times by then, and made-up ids that filled the
    // table go within minutes of the last one.
    constexpr uint64_t FULL_TABLE_SILENCE_MS = 120000;

    // Both jitters grow by this much for every 50 nodes in the table.
    uint64_t crowdDelayMs(size_t nodes)
    {
        return static_cast<uint64_t>(nodes / 50) * 1000;
    }

    // The horizon an announcement promises when the next one is due in untilNextMs: about 1.575
    // times that plus a second, room for one lost announcement and a late one.
    uint64_t promisedHorizonSecs(uint64_t untilNextMs)
    {
        const uint64_t d = untilNextMs + 1000;
        const uint64_t x = d + d / 2;
        return (x + x / 20) / 1000;
    }

    std::string heldBackText(uint64_t heldBack)
    {
        if (heldBack == 0)
        {
            return std::string();
        }
        return " (" + std::to_string(heldBack) + " more like it since the last such line)";
    }

    std::string senderText(const sockaddr_storage* from)
    {
        if (from == nullptr || (from->ss_family != AF_INET && from->ss_family != AF_INET6))
        {
            return "a relay link";
        }
        return Utils::describeAddressAndPort(from);
    }

    bool sameNodeId(const std::string& a, const std::string& b)
    {
        _SonvekNodeId_t na = {};
        _SonvekNodeId_t nb = {};
        if (Utils::nodeIdFromString(a.c_str(), &na) && Utils::nodeIdFromString(b.c_str(), &nb))
        {
            return Utils::compareNodeId(&na, &nb) == 0;
        }
        return a == b;
    }
}

GroupPresence::GroupPresence(GroupContext& ctx, GroupLinks& links, GroupSendPath& sendPath, GroupEncryption& encryption,
                             GroupReports& reports)
    : _ctx(ctx), _links(links), _sendPath(sendPath), _encryption(encryption), _reports(reports),
      _refusedNodeWarning(WARNING_INTERVAL_MS), _heldHorizonWarning(WARNING_INTERVAL_MS),
      _disappearedWarning(WARNING_INTERVAL_MS), _crowdedOutWarning(WARNING_INTERVAL_MS)
{
}

void GroupPresence::setIdentity(const ConfigurationObjects::Identity& identity)
{
    _outboundPd.identity.nodeId = identity.nodeId;
    _outboundPd.identity.displayName = identity.displayName;
    _outboundPd.identity.userId = identity.userId;
    _outboundPd.identity.avatar = identity.avatar;
}

void GroupPresence::resetForJoin()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    _lastPdSendTs = 0;
    _nextPdSendTs = 0;
    _announceRequestMade = false;
}

void GroupPresence::forgetAllNodes()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    for (auto& n : _nodes)
    {
        _ctx.engine()->onGroupNodeUndiscovered(_ctx.id().c_str(), n.second._json.c_str(), nullptr);
    }
    _nodes.clear();
    _lastFullAt = 0;
}

void GroupPresence::performHousekeeping(uint64_t now)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    if (_ctx.type() == ConfigurationObjects::Group::gtPresence)
    {
        dropStaleNodes(now);
    }
    if (_ctx.joined() && _links.isActiveLinkConnected() && !_ctx.configuration().presence.listenOnly &&
        _nextPdSendTs <= now)
    {
        sendPresenceAnnouncement();
    }
}

void GroupPresence::onGroupLinkUp()
{
    const ConfigurationObjects::Group& cfg = _ctx.configuration();
    if (cfg.type != ConfigurationObjects::Group::gtPresence)
    {
        return;
    }
    if (cfg.presence.reduceImmediacy)
    {
        hastenPresenceAnnouncement();
    }
    else
    {
        sendPresenceAnnouncement();
    }
}

void GroupPresence::onGroupLinkDown()
{
    _lastPdSendTs = 0;
    _nextPdSendTs = 0;
    _announceRequestMade = false;
}

void GroupPresence::sendPresenceAnnouncement()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    const ConfigurationObjects::Group& cfg = _ctx.configuration();
    // Housekeeping asks every group; only presence groups announce.
    if (cfg.type != ConfigurationObjects::Group::gtPresence || !_links.isActiveLinkConnected() || cfg.presence.listenOnly)
    {
        return;
    }

    const uint64_t now = Utils::getTickMs();
    const uint64_t intervalMs = static_cast<uint64_t>(std::max<int32_t>(0, cfg.presence.intervalSecs)) * 1000;
    _nextPdSendTs = now + intervalMs + crowdDelayMs(_nodes.size()) + (Crypto::random16() % 1000);
    _lastPdSendTs = now;

    const uint32_t ts = static_cast<uint32_t>(time(nullptr));
    uint32_t nextUpdate = 0;
    if (!_ctx.leaving())
    {
        nextUpdate = ts + static_cast<uint32_t>(promisedHorizonSecs(_nextPdSendTs - now));
    }

    _outboundPd.ts = ts;
    _outboundPd.nextUpdate = nextUpdate;
    _outboundPd.self = false;
    _outboundPd.announceOnReceive = !_announceRequestMade;
    _announceRequestMade = true;

    const std::string text = _outboundPd.serialize();
    IPooledPacket* p = _ctx.engine()->allocatePooledPacket(IPooledPacket::blob);
    if (p == nullptr)
    {
        LOG_F(TAG, "cannot allocate outbound presence packet");
        return;
    }
    // The zero byte travels too: receivers read the text up to it.
    p->assignBuffer(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1);

    if (!_encryption.encrypt(p))
    {
        p->release();
        return;
    }

    LOG_D(TAG, "sending presence descriptor on '%s' of %zu bytes", _ctx.id().c_str(), p->getSize());
    _sendPath.sendNow(p, false, false);
    notifyAppOfPresenceChange();
}

void GroupPresence::hastenPresenceAnnouncement()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    const int64_t now = static_cast<int64_t>(Utils::getTickMs());
    const int64_t m = static_cast<int64_t>(std::max<int32_t>(0, _ctx.configuration().presence.minIntervalSecs)) * 1000;

    if (now - static_cast<int64_t>(_lastPdSendTs) <= m)
    {
        return;
    }
    if (static_cast<int64_t>(_nextPdSendTs) - now <= m)
    {
        return;
    }
    const uint64_t candidate = static_cast<uint64_t>(now) + (Crypto::random64() % 5000) + crowdDelayMs(_nodes.size());
    if (candidate >= _nextPdSendTs)
    {
        return;
    }
    _nextPdSendTs = candidate;
    // A time after the next housekeeping tick is left to that tick rather than a timer of its own.
    if (candidate < _ctx.engine()->getNextHousekeepingTickTs())
    {
        sendPresenceAnnouncement();
    }
}

void GroupPresence::addGroupPresence(const ConfigurationObjects::PresenceDescriptorGroupItem* item)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    if (item == nullptr)
    {
        return;
    }
    bool replaced = false;
    for (ConfigurationObjects::PresenceDescriptorGroupItem& gi : _outboundPd.groupAliases)
    {
        if (gi.groupId == item->groupId)
        {
            gi = *item;
            replaced = true;
            break;
        }
    }
    if (!replaced)
    {
        _outboundPd.groupAliases.push_back(*item);
    }
    if (!_ctx.configuration().presence.reduceImmediacy)
    {
        hastenPresenceAnnouncement();
    }
    notifyAppOfPresenceChange();
}

bool GroupPresence::removeGroupPresence(const char* pszGroupId)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    const std::string id = (pszGroupId != nullptr) ? pszGroupId : "";
    bool removed = false;
    for (auto it = _outboundPd.groupAliases.begin(); it != _outboundPd.groupAliases.end(); ++it)
    {
        if (it->groupId == id)
        {
            _outboundPd.groupAliases.erase(it);
            removed = true;
            break;
        }
    }
    hastenPresenceAnnouncement();
    notifyAppOfPresenceChange();
    return removed;
}

void GroupPresence::notifyAppOfPresenceChange()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    _outboundPd.self = true;
    const std::string text = _outboundPd.serialize();
    _outboundPd.self = false;

    auto found = _nodes.find(_outboundPd.identity.nodeId);
    const bool isNew = (found == _nodes.end());
    NodeTracker_t& tracker = _nodes[_outboundPd.identity.nodeId];
    if (isNew)
    {
        tracker._self = true;
    }
    tracker._json = text;
    tracker._staleAt = std::numeric_limits<uint64_t>::max();

    if (isNew)
    {
        _ctx.engine()->onGroupNodeDiscovered(_ctx.id().c_str(), text.c_str(), nullptr);
    }
    else
    {
        _ctx.engine()->onGroupNodeRediscovered(_ctx.id().c_str(), text.c_str(), nullptr);
    }
}

void GroupPresence::processPresenceDescriptor(const uint8_t* data, size_t size, const sockaddr_storage* from)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // A copy with a zero byte behind it: the text ends at the first zero, whatever the sender put.
    std::string copy(reinterpret_cast<const char*>(data), (data != nullptr) ? size : 0);
    std::string text(copy.c_str());

    ConfigurationObjects::PresenceDescriptor pd;
    if (text.empty() || !pd.deserialize(text.c_str(), true))
    {
        LOG_D(TAG, "not a valid presence descriptor - %zu bytes", size);
        _reports.countPresenceDeserializationFailure();
        return;
    }

    // Our own announcement coming back (loopback, a relay echo) or a peer claiming our id: the own
    // entry is ours alone.
    if (sameNodeId(pd.identity.nodeId, _outboundPd.identity.nodeId))
    {
        LOG_D(TAG, "{%p} ignoring presence descriptor carrying our own node id", _ctx.group());
        return;
    }

    // Only the local node's own record may say "self"; a sender's claim is not passed on as received.
    if (text.find("\"self\"") != std::string::npos)
    {
        text = pd.serialize();
    }

    const uint64_t now = Utils::getTickMs();
    auto it = _nodes.find(pd.identity.nodeId);
    if (pd.nextUpdate > pd.ts)
    {
        if (it == _nodes.end() && remoteNodeCount() >= maxNodes())
        {
            // Refused whole: the application hears nothing of a node the group does not track.
            _lastFullAt = now;
            _refusedNodes++;
            uint64_t heldBack = 0;
            if (_refusedNodeWarning.admit(now, heldBack))
            {
                LOG_W(TAG, "{%p} node '%.*s' announced by %s dropped: %zu nodes are tracked already (presence.maxNodes)%s",
                      static_cast<void*>(_ctx.group()), LOGGED_NODE_ID_CHARS, pd.identity.nodeId.c_str(),
                      senderText(from).c_str(), maxNodes(), heldBackText(heldBack).c_str());
            }
            return;
        }

        const uint64_t longest = maxHorizonSecs();
        if (static_cast<uint64_t>(pd.nextUpdate - pd.ts) > longest)
        {
            _heldHorizons++;
            uint64_t heldBack = 0;
            if (_heldHorizonWarning.admit(now, heldBack))
            {
                LOG_W(TAG,
                      "{%p} node '%.*s' announced by %s promised its next announcement in %llu s: held to %llu s, "
                      "the longest believed of a node%s",
                      static_cast<void*>(_ctx.group()), LOGGED_NODE_ID_CHARS, pd.identity.nodeId.c_str(),
                      senderText(from).c_str(), static_cast<unsigned long long>(pd.nextUpdate - pd.ts),
                      static_cast<unsigned long long>(longest), heldBackText(heldBack).c_str());
            }
            // The application is told the horizon the group holds the node to.
            pd.nextUpdate = pd.ts + static_cast<uint32_t>(longest);
            text = pd.serialize();
        }

        const uint64_t p = static_cast<uint64_t>(pd.nextUpdate - pd.ts) * 1000;
        const uint64_t staleAt = now + p + p / 2;
        if (it == _nodes.end())
        {
            NodeTracker_t& t = _nodes[pd.identity.nodeId];
            t._self = false;
            t._json = text;
            t._staleAt = staleAt;
            t._heardAt = now;
            LOG_D(TAG, "new node: staleVal=%llu", static_cast<unsigned long long>(staleAt));
            _ctx.engine()->onGroupNodeDiscovered(_ctx.id().c_str(), text.c_str(), nullptr);
        }
        else
        {
            it->second._json = text;
            it->second._staleAt = staleAt;
            it->second._heardAt = now;
            LOG_D(TAG, "rediscovered node: staleVal=%llu", static_cast<unsigned long long>(staleAt));
            _ctx.engine()->onGroupNodeRediscovered(_ctx.id().c_str(), text.c_str(), nullptr);
        }
    }
    else if (it != _nodes.end())
    {
        LOG_D(TAG, "node indicated departure");
        _ctx.engine()->onGroupNodeUndiscovered(_ctx.id().c_str(), it->second._json.c_str(), nullptr);
        _nodes.erase(it);
    }

    if (pd.announceOnReceive)
    {
        if (now >= _nextPdSendTs)
        {
            LOG_D(TAG, "node asked for us to announce ourselves, but we just sent one - ignoring");
        }
        else
        {
            hastenPresenceAnnouncement();
        }
    }
}

void GroupPresence::dropStaleNodes(uint64_t now)
{
    if (remoteNodeCount() >= maxNodes())
    {
        _lastFullAt = now;
    }
    for (auto it = _nodes.begin(); it != _nodes.end();)
    {
        const NodeTracker_t& t = it->second;
        if (t._self || !isGone(t, now))
        {
            ++it;
            continue;
        }
        uint64_t heldBack = 0;
        if (t._staleAt <= now)
        {
            if (_disappearedWarning.admit(now, heldBack))
            {
                LOG_W(TAG, "node '%.*s' has disappeared (diff=%lld)%s", LOGGED_NODE_ID_CHARS, it->first.c_str(),
                      static_cast<long long>(t._staleAt) - static_cast<long long>(now), heldBackText(heldBack).c_str());
            }
        }
        else
        {
            _crowdedOut++;
            if (_crowdedOutWarning.admit(now, heldBack))
            {
                LOG_W(TAG, "{%p} node '%.*s' silent for %llu s let go to make room: the table is full "
                      "(presence.maxNodes %zu)%s",
                      static_cast<void*>(_ctx.group()), LOGGED_NODE_ID_CHARS, it->first.c_str(),
                      static_cast<unsigned long long>((now - t._heardAt) / 1000), maxNodes(),
                      heldBackText(heldBack).c_str());
            }
        }
        _ctx.engine()->onGroupNodeUndiscovered(_ctx.id().c_str(), t._json.c_str(), nullptr);
        it = _nodes.erase(it);
    }
}

bool GroupPresence::isGone(const NodeTracker_t& t, uint64_t now) const
{
    if (t._staleAt <= now)
    {
        return true;
    }
    // Silent since the table was last full: it may be one of those filling it.
    return _lastFullAt != 0 && t._heardAt <= _lastFullAt && now >= t._heardAt &&
           now - t._heardAt >= FULL_TABLE_SILENCE_MS;
}

size_t GroupPresence::maxNodes() const
{
    const int32_t v = _ctx.configuration().presence.maxNodes;
    return static_cast<size_t>((v >= 1) ? v : ConfigurationObjects::Presence::DEFAULT_MAX_NODES);
}

size_t GroupPresence::remoteNodeCount() const
{
    const bool ownTracked = _nodes.find(_outboundPd.identity.nodeId) != _nodes.end();
    return _nodes.size() - (ownTracked ? 1 : 0);
}

uint64_t GroupPresence::maxHorizonSecs() const
{
    // This group's own promise at the longest: its period, a full table's crowd and a jitter under a
    // second; only a period of more than about eleven minutes makes it the longer one.
    const uint64_t intervalMs = static_cast<uint64_t>(std::max<int32_t>(0, _ctx.configuration().presence.intervalSecs)) * 1000;
    const uint64_t own = promisedHorizonSecs(intervalMs + crowdDelayMs(maxNodes() + 1) + 999);
    return std::max(LONGEST_BELIEVED_HORIZON_SECS, own);
}

bool GroupPresence::updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor* pd, bool forceBeacon)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    if (_ctx.type() != ConfigurationObjects::Group::gtPresence)
    {
        LOG_E(TAG, "failed to update presence descriptor - not a presence group");
        return false;
    }
    if (_ctx.configuration().presence.listenOnly || pd == nullptr)
    {
        return true;
    }
    _outboundPd.identity.displayName = pd->identity.displayName;
    _outboundPd.identity.userId = pd->identity.userId;
    _outboundPd.identity.avatar = pd->identity.avatar;
    _outboundPd.comment = pd->comment;
    _outboundPd.disposition = pd->disposition;
    _outboundPd.location = pd->location;
    _outboundPd.custom = pd->custom;
    _outboundPd.connectivity = pd->connectivity;
    _outboundPd.power = pd->power;
    if (forceBeacon)
    {
        sendPresenceAnnouncement();
    }
    return true;
}
