/*
 * Tells whether bridges between groups would carry a talk round in a loop, by joining numbered
 * vertices into sets and looking for two that already share one. Vertices below the group count
 * are groups; those from there on stand for the ids in the bridges' entries. The constructor makes
 * the vertices and joins groups that hear one another into classes; then judge tests a bridge and
 * add records an accepted one. Classes must be complete before the first add, because the bridges'
 * sets and links are keyed by class root.
 */
#include "BridgeTopology.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <deque>
#include <map>
#include <numeric>

namespace
{
    std::string upperCasedGroupId(const std::string& s)
    {
        std::string u(s);
        for (char& c : u)
        {
            // toupper is defined only for unsigned char values and EOF, so a negative char is cast
            // first.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return u;
    }
}

namespace BridgeTopology
{
    void Groups::add(const std::string& id, const ConfigurationObjects::Group& cfg)
    {
        const int i = static_cast<int>(_ids.size());
        _ids.push_back(id);
        _cfgs.push_back(&cfg);
        // emplace keeps what is there, so the first group added under a key wins. With 'abc' added
        // as 0 and 'ABC' as 1, find gives 1 for 'ABC' but 0 for 'Abc'.
        _exact.emplace(id, i);
        _caseless.emplace(upperCasedGroupId(id), i);
    }

    int Groups::find(const std::string& entry) const
    {
        auto it = _exact.find(entry);
        if (it != _exact.end())
        {
            return it->second;
        }
        it = _caseless.find(upperCasedGroupId(entry));
        return it != _caseless.end() ? it->second : -1;
    }

    void Judge::Sets::grow(size_t n)
    {
        const size_t old = _parent.size();
        if (n <= old)
        {
            return;
        }
        _parent.resize(n);
        // New vertices start as their own roots: growing from 3 to 5 sets only _parent[3] and
        // _parent[4].
        std::iota(_parent.begin() + static_cast<std::ptrdiff_t>(old), _parent.end(), static_cast<int>(old));
    }

    int Judge::Sets::find(int v)
    {
        while (_parent[v] != v)
        {
            // Path halving: hanging each vertex passed on its grandparent shortens later searches
            // and changes no root.
            _parent[v] = _parent[_parent[v]];
            v = _parent[v];
        }
        return v;
    }

    void Judge::Sets::join(int a, int b)
    {
        a = find(a);
        b = find(b);
        if (a != b)
        {
            // The lower root stays root: joining roots 5 and 2 hangs 5 under 2. A class that holds
            // a group thus has a group's index as root, since entry nodes are numbered higher.
            _parent[std::max(a, b)] = std::min(a, b);
        }
    }

    Judge::Judge(const Groups& groups, const Lists_t& lists, GroupEndpoints::Machine& machine)
        : _groups(groups), _machine(machine)
    {
        // Group indexes need vertices before entries join them. The entries must all be in
        // _idNodes before buildClasses, which takes from there the groups to look at.
        growTo(groups.size());
        for (const std::vector<std::string>* list : lists)
        {
            for (const std::string& entry : *list)
            {
                idNode(entry);
            }
        }
        buildClasses();
    }

    void Judge::growTo(size_t nodes)
    {
        _classes.grow(nodes);
        _plain.grow(nodes);
        _bridged.grow(nodes);
        if (_adjacency.size() < nodes)
        {
            _adjacency.resize(nodes);
            _firstSeen.resize(nodes, INT_MAX);
        }
    }

    int Judge::idNode(const std::string& entry)
    {
        const std::string key = upperCasedGroupId(entry);
        auto it = _idNodes.find(key);
        if (it != _idNodes.end())
        {
            return it->second;
        }
        // Numbers follow on from the groups: with 3 groups the first two ids get 3 and 4. No group
        // may be added while the judge lives, or its index would collide.
        const int node = static_cast<int>(_groups.size() + _idNodes.size());
        _idNodes.emplace(key, node);
        growTo(static_cast<size_t>(node) + 1);
        const int group = _groups.find(entry);
        const int member = group >= 0 ? group : node;
        _memberOfId.emplace(node, member);
        // Entries alike but for letter case are one vertex, as the plain loop test has them.
        _classes.join(node, member);
        const int seen = static_cast<int>(_idNodes.size());
        _firstSeen[node] = std::min(_firstSeen[node], seen);
        _firstSeen[member] = std::min(_firstSeen[member], seen);
        return node;
    }

    // Files receivers by where they listen, then looks up every destination and joins its sender
    // with the groups that hear it. One direction is enough, and chains count: G0 reaching G1 and
    // G1 reaching G2 put all three in one class.
    void Judge::buildClasses()
    {
        // Only the groups the bridges name pass anything on.
        std::vector<const ConfigurationObjects::Group*> bridged;
        std::vector<int> bridgedAt;
        for (const auto& id : _idNodes)
        {
            const int m = memberOf(id.second);
            if (m < static_cast<int>(_groups.size()))
            {
                bridgedAt.push_back(m);
            }
        }
        std::sort(bridgedAt.begin(), bridgedAt.end());
        bridgedAt.erase(std::unique(bridgedAt.begin(), bridgedAt.end()), bridgedAt.end());
        for (int g : bridgedAt)
        {
            bridged.push_back(&_groups.configuration(g));
        }
        _machine.lookUpHostNames(bridged);
        _endpoints.resize(_groups.size());
        for (int g : bridgedAt)
        {
            _endpoints[g] = GroupEndpoints(_groups.configuration(g), _machine);
        }

        // Receivers by what decides what they take in: all receivers of one place (or of one port,
        // bound to the IPv4 any address) take in the same datagrams.
        struct Listeners_t
        {
            GroupEndpoints::Receiver_t receiver;
            std::vector<int> groups;
            // Set once the listeners are joined to each other; later senders then join only the
            // first.
            bool joined = false;
        };
        std::map<GroupEndpoints::Place_t, Listeners_t> atPlace;
        std::map<int, Listeners_t> atAnyIpv4Port;
        std::map<std::string, int> onTransport;
        for (int g : bridgedAt)
        {
            for (const GroupEndpoints::Receiver_t& r : _endpoints[g].receivers())
            {
                // A receiver bound to any IPv4 address is filed by port alone, so a sender finds
                // it whatever address it sends to.
                Listeners_t& l = (r.binding == UdpReceiveRules::bindAnyIpv4) ? atAnyIpv4Port[r.place.port]
                                                                             : atPlace[r.place];
                l.receiver = r;
                if (l.groups.empty() || l.groups.back() != g)
                {
                    l.groups.push_back(g);
                }
            }
            const std::string& at = _endpoints[g].applicationTransport();
            if (!at.empty())
            {
                // emplace returns the entry already there, so every later group on this transport
                // is joined to the first one.
                auto it = onTransport.emplace(at, g).first;
                _classes.join(it->second, g);
            }
        }
        auto reach = [this](Listeners_t& l, int sender, const GroupEndpoints::Sent_t& s) {
            if (!GroupEndpoints::hears(l.receiver, s, _machine))
            {
                return;
            }
            // A group heard only by itself makes no class, and sharing a place joins nobody until
            // a group sends there. G0 sending to where G1 and G2 listen joins 1 with 2, then 0
            // with 1.
            const bool another = std::any_of(l.groups.begin(), l.groups.end(), [sender](int g) { return g != sender; });
            if (!another)
            {
                return;
            }
            if (!l.joined)
            {
                for (int g : l.groups)
                {
                    _classes.join(l.groups[0], g);
                }
                l.joined = true;
            }
            _classes.join(sender, l.groups[0]);
        };
        for (int g : bridgedAt)
        {
            for (const GroupEndpoints::Sent_t& s : _endpoints[g].destinations())
            {
                auto p = atPlace.find(s.place);
                if (p != atPlace.end())
                {
                    reach(p->second, g, s);
                }
                auto a = atAnyIpv4Port.find(s.place.port);
                if (a != atAnyIpv4Port.end())
                {
                    reach(a->second, g, s);
                }
            }
        }
    }

    std::string Judge::nameOf(int member) const
    {
        if (member < static_cast<int>(_groups.size()))
        {
            return _groups.id(member);
        }
        for (const auto& id : _idNodes)
        {
            if (id.second == member)
            {
                return id.first;
            }
        }
        return std::string();
    }

    std::string Judge::twins(int a, int b)
    {
        const int groups = static_cast<int>(_groups.size());
        const std::string said = "'" + nameOf(a) + "' and '" + nameOf(b) + "', ";
        if (a >= groups || b >= groups)
        {
            return said + "whose ids differ only in letter case";
        }
        // Covers one direction only and is empty when nothing meets that way, so both orders are
        // tried.
        auto described = [this](int from, int to) {
            const std::string where = GroupEndpoints::meeting(_endpoints[from], _endpoints[to], _machine);
            return where.empty() ? where
                                 : "what '" + nameOf(from) + "' sends to " + where + ", '" + nameOf(to) + "' receives";
        };
        std::string how = described(a, b);
        if (how.empty())
        {
            how = described(b, a);
        }
        if (!how.empty())
        {
            const std::string& nicA = _groups.configuration(a).interfaceName;
            const std::string& nicB = _groups.configuration(b).interfaceName;
            if (nicA != nicB)
            {
                how += " (interfaces do not separate groups of one address and port: each takes it in from every "
                       "interface)";
            }
            return said + "whose addresses meet: " + how;
        }
        // One class through groups between them: the first that meets `a` says how it begins.
        const int cls = classOf(a);
        for (int z = 0; z < groups; z++)
        {
            if (z == a || classOf(z) != cls)
            {
                continue;
            }
            how = described(a, z);
            if (how.empty())
            {
                how = described(z, a);
            }
            if (!how.empty())
            {
                return said + "whose addresses meet through '" + nameOf(z) + "': " + how;
            }
        }
        return said + "whose ids differ only in letter case";
    }

    // Breadth-first search; cameFrom is both the visited set and the way back. toClass must be
    // reachable, or at() throws std::out_of_range: judge asks only about classes that share a set
    // in _bridged.
    std::vector<std::pair<int, int>> Judge::pathBetween(int fromClass, int toClass) const
    {
        std::map<int, std::pair<int, Edge_t>> cameFrom;
        std::deque<int> queue{fromClass};
        cameFrom[fromClass] = std::make_pair(-1, Edge_t{-1, -1, -1});
        while (!queue.empty() && cameFrom.find(toClass) == cameFrom.end())
        {
            const int c = queue.front();
            queue.pop_front();
            for (const Edge_t& e : _adjacency[c])
            {
                if (cameFrom.emplace(e.to, std::make_pair(c, e)).second)
                {
                    queue.push_back(e.to);
                }
            }
        }
        std::vector<std::pair<int, int>> path;
        for (int c = toClass; c != fromClass;)
        {
            const auto& step = cameFrom.at(c);
            path.emplace_back(step.second.here, step.second.there);
            c = step.first;
        }
        std::reverse(path.begin(), path.end());
        return path;
    }

    // Each test relies on the one before: past the first, the entries are all of different
    // classes; past the second, their ids alone close no loop. The two verdicts about twins fill
    // *why, while vLoop leaves it untouched. The bridge is not recorded here, so a refused one
    // does not affect later answers.
    Judge::Verdict_t Judge::judge(const std::vector<std::string>& entries, std::string* why, const std::string& last)
    {
        std::vector<int> ids;
        std::vector<int> members;
        for (const std::string& e : entries)
        {
            ids.push_back(idNode(e));
            members.push_back(memberOf(ids.back()));
        }

        // Two of one class in the bridge itself.
        std::unordered_map<int, size_t> byClass;
        for (size_t i = 0; i < members.size(); i++)
        {
            auto it = byClass.emplace(classOf(members[i]), i);
            if (!it.second)
            {
                if (why != nullptr)
                {
                    *why = twins(members[it.first->second], members[i]);
                }
                return vTwins;
            }
        }

        // A star over vertices closes a loop when two of them are joined already.
        std::unordered_map<int, size_t> byTree;
        for (size_t i = 0; i < ids.size(); i++)
        {
            // With {A,B} and {B,C} added, {A,C} finds A and C under one root and is refused.
            if (!byTree.emplace(_plain.find(ids[i]), i).second)
            {
                return vLoop;
            }
        }

        // The keys are now roots of _bridged, which must not be mixed with those of _plain.
        byTree.clear();
        for (size_t j = 0; j < members.size(); j++)
        {
            auto it = byTree.emplace(_bridged.find(classOf(members[j])), j);
            if (it.second)
            {
                continue;
            }
            if (why != nullptr)
            {
                // The loop: from the earlier entry's class through the bridges to this one's, back
                // through the new bridge. Where it enters a class at one group and leaves at another,
                // it passes through twins.
                const size_t i = it.first->second;
                // Say G1 and G2 are twins, {G1,G3} is added and {G2,G3} is judged. The path is the
                // single step (G1,G3); the walk starts at G2, not G1, so (G2,G1) is noted, and it
                // ends at G3 as it should.
                std::vector<std::pair<int, int>> pairs;
                int entered = members[i];
                for (const std::pair<int, int>& step : pathBetween(classOf(members[i]), classOf(members[j])))
                {
                    if (entered != step.first)
                    {
                        pairs.emplace_back(entered, step.first);
                    }
                    entered = step.second;
                }
                if (entered != members[j])
                {
                    pairs.emplace_back(entered, members[j]);
                }
                // The first pair speaks for the loop unless one involving `last` is found; without
                // pairs, the two entries are named.
                std::pair<int, int> chosen = pairs.empty() ? std::make_pair(members[i], members[j]) : pairs.front();
                for (const std::pair<int, int>& p : pairs)
                {
                    if (!last.empty() && (nameOf(p.first) == last || nameOf(p.second) == last))
                    {
                        chosen = p;
                        break;
                    }
                }
                // The group named earlier by the entries comes first, so (G2,G1) becomes (G1,G2)
                // when G1 was seen before.
                if (_firstSeen[chosen.second] < _firstSeen[chosen.first])
                {
                    std::swap(chosen.first, chosen.second);
                }
                *why = twins(chosen.first, chosen.second);
            }
            return vLoopThroughTwins;
        }
        return vAccepted;
    }

    // Checks nothing itself: accepted bridges are what keep the classes a forest. {G0,G1,G2} gives
    // the links G0-G1 and G0-G2 only, as G1-G2 would close a loop by itself.
    void Judge::add(const std::vector<std::string>& entries)
    {
        if (entries.empty())
        {
            return;
        }
        const int first = idNode(entries[0]);
        const int firstMember = memberOf(first);
        for (size_t i = 1; i < entries.size(); i++)
        {
            const int node = idNode(entries[i]);
            const int member = memberOf(node);
            _plain.join(first, node);
            const int a = classOf(firstMember);
            const int b = classOf(member);
            // _plain joins entry nodes but _bridged joins class roots, the same keys judge looks
            // up. The link is stored from both ends, members swapped, so pathBetween can walk it
            // either way.
            _bridged.join(a, b);
            _adjacency[a].push_back(Edge_t{b, firstMember, member});
            _adjacency[b].push_back(Edge_t{a, member, firstMember});
        }
    }
}
