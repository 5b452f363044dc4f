#include "BridgeTopology.h"

#include "Bridge.h"

#include <strings.h>

#include <cctype>
#include <map>
#include <numeric>
#include <set>

namespace
{
    std::string upperCasedGroupId(const std::string& s)
    {
        std::string u(s);
        for (char& c : u)
        {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return u;
    }

    // What one group sends that the other receives, in either direction; empty when neither does.
    std::string describedMeeting(const BridgeTopology::Member_t& a, const BridgeTopology::Member_t& b,
                          const GroupEndpoints::LocalAddresses_t& local)
    {
        const BridgeTopology::Member_t* from = &a;
        const BridgeTopology::Member_t* to = &b;
        std::string where = GroupEndpoints::meeting(*a.endpoints, *b.endpoints, local);
        if (where.empty())
        {
            std::swap(from, to);
            where = GroupEndpoints::meeting(*b.endpoints, *a.endpoints, local);
        }
        if (where.empty())
        {
            return where;
        }
        return "'" + a.id + "' and '" + b.id + "', whose addresses meet: what '" + from->id + "' sends to " + where +
               ", '" + to->id + "' receives";
    }

    // Vertices numbered by upper-cased id in the order the lists name them, each with the group its
    // first entry names.
    struct BridgeVertices_t
    {
        std::map<std::string, int> number;
        std::vector<BridgeTopology::Member_t> member;
        std::vector<bool> found;

        int of(const std::string& entry, const BridgeTopology::Resolve_t* resolve)
        {
            const std::string key = upperCasedGroupId(entry);
            auto it = number.find(key);
            if (it != number.end())
            {
                return it->second;
            }
            const int n = static_cast<int>(member.size());
            number.emplace(key, n);
            member.emplace_back();
            found.push_back(resolve != nullptr && (*resolve)(entry, member.back()) && member.back().endpoints != nullptr);
            return n;
        }
    };

    class BridgeComponents
    {
    public:
        explicit BridgeComponents(size_t n) : _parent(n) { std::iota(_parent.begin(), _parent.end(), 0); }
        int find(int v)
        {
            while (_parent[v] != v)
            {
                _parent[v] = _parent[_parent[v]];
                v = _parent[v];
            }
            return v;
        }
        void join(int a, int b) { _parent[find(a)] = find(b); }

    private:
        std::vector<int> _parent;
    };
}

namespace BridgeTopology
{
    bool Groups::find(const std::string& entry, Member_t& member) const
    {
        const std::pair<std::string, GroupEndpoints>* caseless = nullptr;
        for (const auto& g : _groups)
        {
            if (g.first == entry)
            {
                member = Member_t{g.first, &g.second};
                return true;
            }
            if (caseless == nullptr && strcasecmp(g.first.c_str(), entry.c_str()) == 0)
            {
                caseless = &g;
            }
        }
        if (caseless == nullptr)
        {
            return false;
        }
        member = Member_t{caseless->first, &caseless->second};
        return true;
    }

    bool closesALoop(const Lists_t& lists)
    {
        BridgeVertices_t v;
        for (const std::vector<std::string>* groups : lists)
        {
            for (const std::string& g : *groups)
            {
                v.of(g, nullptr);
            }
        }
        UndirectedGraph graph(static_cast<int>(v.member.size()));
        for (const std::vector<std::string>* groups : lists)
        {
            for (size_t i = 1; i < groups->size(); i++)
            {
                graph.addEdge(v.of((*groups)[0], nullptr), v.of((*groups)[i], nullptr));
            }
        }
        return graph.isCyclic();
    }

    std::string twinsIn(const std::vector<std::string>& groups, const Resolve_t& resolve,
                        const GroupEndpoints::LocalAddresses_t& local)
    {
        std::vector<Member_t> members;
        for (const std::string& entry : groups)
        {
            Member_t m;
            if (resolve(entry, m) && m.endpoints != nullptr)
            {
                members.push_back(m);
            }
        }
        for (size_t i = 0; i < members.size(); i++)
        {
            for (size_t j = i + 1; j < members.size(); j++)
            {
                if (members[i].id == members[j].id)
                {
                    continue;
                }
                std::string twins = describedMeeting(members[i], members[j], local);
                if (!twins.empty())
                {
                    return twins;
                }
            }
        }
        return std::string();
    }

    std::string loopThroughTwins(const Lists_t& lists, const Resolve_t& resolve,
                                 const GroupEndpoints::LocalAddresses_t& local, const std::string& last)
    {
        BridgeVertices_t v;
        for (const std::vector<std::string>* groups : lists)
        {
            for (const std::string& g : *groups)
            {
                v.of(g, &resolve);
            }
        }
        const size_t n = v.member.size();
        BridgeComponents components(n);
        for (const std::vector<std::string>* groups : lists)
        {
            for (size_t i = 1; i < groups->size(); i++)
            {
                components.join(v.of((*groups)[0], nullptr), v.of((*groups)[i], nullptr));
            }
        }

        // Only groups that share a port, or an application transport, can meet.
        std::multimap<int, int> receiversByPort;
        std::vector<int> onApplicationTransports;
        for (size_t u = 0; u < n; u++)
        {
            if (!v.found[u])
            {
                continue;
            }
            for (int port : v.member[u].endpoints->receivePorts())
            {
                receiversByPort.emplace(port, static_cast<int>(u));
            }
            if (v.member[u].endpoints->hasApplicationTransport())
            {
                onApplicationTransports.push_back(static_cast<int>(u));
            }
        }
        std::set<std::pair<int, int>> candidates;
        for (size_t u = 0; u < n; u++)
        {
            if (!v.found[u])
            {
                continue;
            }
            for (int port : v.member[u].endpoints->transmitPorts())
            {
                auto range = receiversByPort.equal_range(port);
                for (auto it = range.first; it != range.second; ++it)
                {
                    if (it->second != static_cast<int>(u))
                    {
                        candidates.emplace(std::min<int>(static_cast<int>(u), it->second),
                                           std::max<int>(static_cast<int>(u), it->second));
                    }
                }
            }
        }
        for (size_t i = 0; i < onApplicationTransports.size(); i++)
        {
            for (size_t j = i + 1; j < onApplicationTransports.size(); j++)
            {
                candidates.emplace(onApplicationTransports[i], onApplicationTransports[j]);
            }
        }

        // Merging two groups of one tree closes a loop; merging two trees does not.
        for (int pass = 0; pass < 2; pass++)
        {
            for (const std::pair<int, int>& c : candidates)
            {
                const Member_t& a = v.member[c.first];
                const Member_t& b = v.member[c.second];
                const bool isLast = !last.empty() && (a.id == last || b.id == last);
                if (a.id == b.id || isLast != (pass == 1))
                {
                    continue;
                }
                std::string twins = describedMeeting(a, b, local);
                if (twins.empty())
                {
                    continue;
                }
                if (components.find(c.first) == components.find(c.second))
                {
                    return twins;
                }
                components.join(c.first, c.second);
            }
        }
        return std::string();
    }
}
