// The bridging document from arbitrary text, then the service's document rules over it with each
// mode (no engine): the reader agrees with the parser and the list rules and refuses only whole
// documents, naming a group's value or key when it refuses for one, its bound on
// the lists' entries agrees with the lists it reads, a refused document leaves the trackers as they
// were, and an applied one has no two entries of one id, no enabled bridge of fewer than two of its
// groups or naming one it does not list, and leaves every kept group named by a kept bridge, adjusted
// as the rules say. Then once more with the engine's own judgement of groups and bridges (the
// addresses a group's sockets could not be opened on, and the loop test with the groups whose places
// meet taken as one) and a machine whose one interface is "lo": it only ever refuses more, names
// its reason when it does, and what it lets through makes no new group on an address no socket
// takes or an interface the machine lacks, and no bridging in which two plain multicast groups on
// one address and port are joined or reached from each other. The first byte chooses the mode (its
// value modulo 4, so '0' to '3' in a text seed), the rest is the document.
#include "BridgeTopology.h"
#include "BridgingDocument.h"
#include "ConfigJson.h"
#include "FuzzSupport.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <string>

using namespace ConfigurationObjects;

namespace
{
    // A bound on each list small enough for short inputs to pass it.
    constexpr size_t MAX_ENTRIES = 3;

    // Trackers a running service would hold: one bridge over two groups, all three created.
    const char* const HELD = R"({"bridges":[{"id":"B1","groups":["G1","G2"]}],
                                 "groups":[{"id":"G1","type":1},{"id":"G2","type":1}]})";

    std::string snapshot(const BridgeTrackers& t)
    {
        std::string s;
        for (const auto& b : t.bridges())
            s += "b " + b.first + " " + std::to_string(b.second->_state) + (b.second->_requiresDeletion ? " D" : "") +
                 (b.second->_requiresRecreate ? " R " : " ") + b.second->_bridge.serialize(-1) + "\n";
        for (const auto& g : t.groups())
            s += "g " + g.first + " " + std::to_string(g.second->_state) + (g.second->_requiresDeletion ? " D" : "") +
                 (g.second->_requiresRecreate ? " R " : " ") + g.second->_group.serialize(-1) + "\n";
        return s;
    }

    // Whether a bridge entry can be read whole: an object of no other keys than the bridge's, which,
    // when not null, hold what the bridge takes.
    bool bridgeWhole(const json& e)
    {
        if (!e.is_object())
            return false;
        for (auto it = e.begin(); it != e.end(); ++it)
        {
            const std::string& k = it.key();
            if (k != "id" && k != "name" && k != "groups" && k != "enabled" && k != "_attached")
                return false;
        }
        for (const char* k : {"id", "name"})
        {
            const auto it = e.find(k);
            if (it != e.end() && !it->is_null() && !it->is_string())
                return false;
        }
        const auto groups = e.find("groups");
        if (groups != e.end() && !groups->is_null())
        {
            if (!groups->is_array())
                return false;
            for (const auto& g : *groups)
                if (!g.is_string())
                    return false;
        }
        const auto enabled = e.find("enabled");
        return enabled == e.end() || enabled->is_null() || enabled->is_boolean();
    }

    // The engine's judgement as its dry run gives it, over the groups given: each group's addresses,
    // and the bridges made one after another over those groups.
    bool engineJudge(const std::vector<std::string>& groups, const std::vector<std::string>& bridges,
                     std::vector<std::string>* groupRefusals, std::vector<std::string>* bridgeRefusals)
    {
        // A machine of one interface, no name service: a host name reaches nothing.
        static const std::vector<Utils::NetworkInterfaceInfo> nics = [] {
            Utils::NetworkInterfaceInfo ni;
            snprintf(ni._name, sizeof(ni._name), "lo");
            ni._family = AF_INET;
            snprintf(ni._address, sizeof(ni._address), "127.0.0.1");
            return std::vector<Utils::NetworkInterfaceInfo>{ni};
        }();
        GroupEndpoints::Machine machine(nics);
        machine.withoutNameService();
        std::vector<Group> read;
        read.reserve(groups.size());
        groupRefusals->clear();
        bridgeRefusals->clear();
        for (const std::string& text : groups)
        {
            Group g;
            if (!g.deserialize(text.c_str()))
            {
                groupRefusals->push_back("cannot deserialize group object");
                continue;
            }
            groupRefusals->push_back(GroupEndpoints::addressFault(g));
            read.push_back(std::move(g));
        }
        BridgeTopology::Groups known;
        for (const Group& g : read)
            known.add(g.id, g);
        std::vector<Bridge> readBridges(bridges.size());
        BridgeTopology::Lists_t lists;
        for (size_t i = 0; i < bridges.size(); i++)
        {
            if (readBridges[i].deserialize(bridges[i].c_str()))
                lists.push_back(&readBridges[i].groups);
        }
        BridgeTopology::Judge judge(known, lists, machine);
        for (size_t i = 0; i < bridges.size(); i++)
        {
            Bridge b;
            if (!b.deserialize(bridges[i].c_str()))
            {
                bridgeRefusals->push_back("the document cannot be read as a bridge");
                continue;
            }
            std::string why;
            switch (judge.judge(b.groups, &why))
            {
                case BridgeTopology::Judge::vAccepted:
                    judge.add(b.groups);
                    break;
                case BridgeTopology::Judge::vLoop:
                    why = "a loop";
                    break;
                default:
                    break;
            }
            bridgeRefusals->push_back(why);
        }
        return true;
    }

    // Twins told apart from the engine's own rules: plain groups (no relay, no application
    // transport) whose receive and transmit address texts are one IPv4 multicast address, on one port.
    std::string plainMulticastPlace(const Group& g)
    {
        in_addr a;
        if (!g.kestrixs.empty() || !g.kestrixCluster.kestrixs.empty() || !g.appTransport.id.empty() ||
            g.rx.address != g.tx.address || g.rx.port != g.tx.port || g.tx.port <= 0 ||
            inet_pton(AF_INET, g.rx.address.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 28) != 0xe)
            return std::string();
        return g.rx.address + ":" + std::to_string(g.rx.port);
    }

    // Whether the applied bridges, with those twins taken as one group, join twins or close a loop.
    bool twinsLoop(const BridgeTrackers& t)
    {
        std::map<std::string, int> vertexOf;
        std::map<std::string, std::string> placeOf;
        for (const auto& g : t.groups())
            if (!g.second->_requiresDeletion)
                placeOf[g.first] = plainMulticastPlace(g.second->_group);
        auto vertex = [&](const std::string& id) {
            const std::string p = placeOf.count(id) != 0 ? placeOf[id] : std::string();
            const std::string key = p.empty() ? "id " + id : "at " + p;
            return vertexOf.emplace(key, static_cast<int>(vertexOf.size())).first->second;
        };
        std::vector<std::pair<int, int>> edges;
        for (const auto& b : t.bridges())
        {
            if (b.second->_requiresDeletion || b.second->_bridge.groups.empty())
                continue;
            const int hub = vertex(b.second->_bridge.groups[0]);
            for (size_t i = 1; i < b.second->_bridge.groups.size(); i++)
                edges.emplace_back(hub, vertex(b.second->_bridge.groups[i]));
        }
        std::vector<int> parent(vertexOf.size());
        std::iota(parent.begin(), parent.end(), 0);
        std::function<int(int)> find = [&](int v) { return parent[v] == v ? v : parent[v] = find(parent[v]); };
        for (const auto& e : edges)
        {
            if (find(e.first) == find(e.second))
                return true;
            parent[find(e.first)] = find(e.second);
        }
        return false;
    }

    // The list rules a reader must hold to, as far as they are told here: a list is an array of
    // objects, every bridge whole, every group with its text "id" and numeric "type". What else a
    // group's reader cannot take refuses the document too, naming a value under "groups[".
    bool listReadable(const json& root, const char* key, bool groups)
    {
        const json* v = findKey(root, key);
        if (v == nullptr)
            return true;
        if (!v->is_array())
            return false;
        for (const auto& e : *v)
        {
            if (!e.is_object())
                return false;
            if (groups)
            {
                const json* id = findKey(e, "id");
                const json* type = findKey(e, "type");
                if (id == nullptr || !id->is_string() || type == nullptr || !type->is_number())
                    return false;
            }
            else if (!bridgeWhole(e))
                return false;
        }
        return true;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const auto mode = static_cast<BridgingServerConfiguration::OpMode_t>(data[0] % 4);
    const std::string text = FuzzSupport::text(data + 1, size - 1);

    BridgingConfiguration held;
    if (!held.deserialize(HELD))
        FuzzSupport::fail("the held document does not read", HELD, "");
    BridgingConfiguration doc = held;
    const std::string before = doc.bridges.size() == 1 ? doc.bridges[0].serialize(-1) : "";

    json j;
    const bool parses = ConfigJson::parseDocument(text.c_str(), j);
    const bool readable = parses && listReadable(j, "bridges", false) && listReadable(j, "groups", true);
    std::string fault;
    const bool read = doc.deserialize(text.c_str(), &fault);
    if (read && !readable)
        FuzzSupport::fail("the reader took what the parser and the list rules refuse", text, fault);
    if (!read && readable && fault.compare(0, 8, "\"groups[") != 0 && fault.compare(0, 20, "unknown key \"groups[") != 0)
        FuzzSupport::fail("the reader refused a document the list rules take, and not for a group's value or key",
                          text, fault);

    // The bound on the lists' entries, counted while the text is parsed, agrees with the lists read.
    BridgingConfiguration bounded;
    std::string boundedFault;
    const bool boundedRead = bounded.deserialize(text.c_str(), &boundedFault, nullptr, MAX_ENTRIES);
    const bool overlong = read && (doc.bridges.size() > MAX_ENTRIES || doc.groups.size() > MAX_ENTRIES);
    if (boundedRead != (read && !overlong))
        FuzzSupport::fail("the entry bound disagrees with the lists read", text, boundedFault);
    if (overlong && boundedFault.find("entries, more than") == std::string::npos)
        FuzzSupport::fail("a list past the bound refused for another reason", text, boundedFault);
    if (!read)
    {
        if (doc.bridges.size() != 1 || doc.bridges[0].serialize(-1) != before || doc.groups.size() != 2)
            FuzzSupport::fail("a refused text changed the document", text, "");
        if (parses == fault.empty())
            FuzzSupport::fail("a refusal of valid JSON must name its fault, and only that one", text, fault);
        return 0;
    }

    auto heldTrackers = [&held](BridgeTrackers& t) {
        BridgingConfiguration h = held;
        if (!BridgingDocument::apply(h, BridgingServerConfiguration::omMultistream, nullptr, t))
            FuzzSupport::fail("the held document is refused", HELD, "");
        for (auto& g : t.groups())
            g.second->_state = GroupTracker::tsOk;
        for (auto& b : t.bridges())
            b.second->_state = BridgeTracker::tsOk;
    };
    BridgeTrackers trackers;
    heldTrackers(trackers);
    const std::string held_snapshot = snapshot(trackers);

    // The same document judged as the running service judges it: refused more often, never less.
    BridgeTrackers judged;
    heldTrackers(judged);
    BridgingConfiguration judgedDoc = doc;
    const BridgingDocument::EngineJudge_t engine = engineJudge;
    BridgingDocument::MachineNics_t nics;
    nics.has = [](const std::string& name, int family) { return name == "lo" && family == AF_INET; };
    nics.names = [] { return std::string("lo"); };
    std::string judgedRefusal;
    const bool judgedApplied =
        BridgingDocument::apply(judgedDoc, mode, nullptr, judged, &judgedRefusal, &engine, 7, &nics);

    const bool audioMode =
        mode == BridgingServerConfiguration::omMultistream || mode == BridgingServerConfiguration::omMixedStream;
    const bool allAudio = std::all_of(doc.groups.begin(), doc.groups.end(),
                                      [](const Group& g) { return g.type == Group::gtAudio; });
    size_t faults = 0;
    BridgingDocument::documentFaults(doc, &faults);
    std::string refusal;
    const bool applied = BridgingDocument::apply(doc, mode, nullptr, trackers, &refusal);
    if (applied != ((!audioMode || allAudio) && faults == 0))
        FuzzSupport::fail("the mode rules or the document's checks decided wrongly", text, std::to_string(mode));
    if (judgedApplied && !applied)
        FuzzSupport::fail("the engine's judgement let through what the document's checks refuse", text, refusal);
    if (!judgedApplied)
    {
        if (snapshot(judged) != held_snapshot)
            FuzzSupport::fail("a document refused by the engine changed the trackers", held_snapshot, snapshot(judged));
        if (applied && judgedRefusal.find("would be refused by the engine: ") == std::string::npos &&
            judgedRefusal.find(".interfaceName\" (") == std::string::npos)
            FuzzSupport::fail("a document refused by the engine or for its interfaces without a reason", text,
                              judgedRefusal);
    }
    else
    {
        for (const Group& g : judgedDoc.groups)
        {
            const GroupTracker* t = judged.getTracker(g.id.c_str());
            if (t == nullptr || t->_requiresDeletion || (t->_state == GroupTracker::tsOk && !t->_requiresRecreate))
                continue;
            if (!GroupEndpoints::addressFault(g).empty())
                FuzzSupport::fail("a group whose sockets cannot be opened was let through", text, g.serialize(-1));
            if (!g.interfaceName.empty() && g.interfaceName != "lo")
                FuzzSupport::fail("a group on an interface the machine lacks was let through", text, g.interfaceName);
        }
        if (twinsLoop(judged))
            FuzzSupport::fail("bridges over groups on one address that send a talk round were let through", text,
                              snapshot(judged));
    }

    if (!applied)
    {
        if (snapshot(trackers) != held_snapshot)
            FuzzSupport::fail("a refused document changed the trackers", held_snapshot, snapshot(trackers));
        if ((!audioMode || allAudio) && refusal.empty())
            FuzzSupport::fail("a document refused for its lists without a reason", text, "");
        return 0;
    }

    // What the checks let through: one entry per id, and every enabled bridge joining two or more of
    // the document's own groups.
    std::set<std::string> groupIds;
    for (const Group& g : doc.groups)
        if (!groupIds.insert(g.id).second)
            FuzzSupport::fail("two groups of one id were applied", text, g.id);
    std::set<std::string> bridgeIds;
    for (const Bridge& b : doc.bridges)
    {
        if (!bridgeIds.insert(b.id).second)
            FuzzSupport::fail("two bridges of one id were applied", text, b.id);
        if (!b.enabled)
            continue;
        const std::set<std::string> joined(b.groups.begin(), b.groups.end());
        if (joined.size() < 2)
            FuzzSupport::fail("a bridge of fewer than two groups was applied", text, b.id);
        for (const std::string& g : joined)
            if (groupIds.count(g) == 0)
                FuzzSupport::fail("a bridge naming a group the document lacks was applied", text, g);
    }

    std::set<std::string> wantedBridges;
    for (const Bridge& b : doc.bridges)
        if (b.enabled)
            wantedBridges.insert(b.id);
    for (const auto& b : trackers.bridges())
    {
        if (b.second->_requiresDeletion == (wantedBridges.count(b.first) != 0))
            FuzzSupport::fail("a bridge is kept or dropped against the document", text, b.first);
        if (b.second->_requiresRecreate && b.second->_requiresDeletion)
            FuzzSupport::fail("a bridge is both recreated and deleted", text, b.first);
    }
    for (const Group& g : doc.groups)
        if (trackers.getTracker(g.id.c_str()) == nullptr)
            FuzzSupport::fail("a group of the document has no tracker", text, g.id);
    for (const auto& g : trackers.groups())
    {
        const GroupTracker& t = *g.second;
        if (t._requiresDeletion)
            continue;
        bool named = false;
        for (const auto& b : trackers.bridges())
            named = named || (!b.second->_requiresDeletion &&
                              std::count(b.second->_bridge.groups.begin(), b.second->_bridge.groups.end(), t._id) > 0);
        if (!named)
            FuzzSupport::fail("a kept group is named by no kept bridge", text, t._id);
        if (t._group.timeline.enabled || !t._group.disablePacketEvents)
            FuzzSupport::fail("a kept group was not adjusted", text, t._group.serialize(-1));
        if (mode == BridgingServerConfiguration::omRaw &&
            (t._group.type != Group::gtRaw || t._group.bridgeTargetOutputDetail.mode != GroupBridgeTargetOutputDetail::bomRaw))
            FuzzSupport::fail("raw mode left a group that is not raw", text, t._group.serialize(-1));
        if (t._group.kestrixs.empty() && t._group.rx.address.empty() && t._group.tx.address.empty() &&
            t._group.appTransport.id.empty())
            FuzzSupport::fail("a group without networking was left so", text, t._group.serialize(-1));
    }
    return 0;
}
