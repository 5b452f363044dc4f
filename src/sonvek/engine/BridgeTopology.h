#pragma once

#include "GroupEndpoints.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

// The loop test over bridges. Each bridge is a star on its first group, group ids compared without
// regard to letter case; a loop anywhere, a pair joined twice included, would send a talk round for
// ever. Groups whose places meet (what one sends, the other receives) are one group here: a bridge
// joining two of them, or bridges that reach one from the other, loop as surely as a bridge listing a
// group twice. Pure functions over the lists and what their entries name; any thread.
namespace BridgeTopology
{
    // The group a bridge's entry names, as the wiring finds it: its own id and its places.
    struct Member_t
    {
        std::string id;
        const GroupEndpoints* endpoints = nullptr;
    };
    // False when the entry names no group (yet).
    typedef std::function<bool(const std::string& entry, Member_t& member)> Resolve_t;

    // Groups by id, found as the wiring finds them: an exact id first, else the first whose id
    // matches without regard to case.
    class Groups
    {
    public:
        void add(const std::string& id, const GroupEndpoints& endpoints) { _groups.emplace_back(id, endpoints); }
        bool find(const std::string& entry, Member_t& member) const;
        Resolve_t resolver() const
        {
            return [this](const std::string& entry, Member_t& member) { return find(entry, member); };
        }

    private:
        std::vector<std::pair<std::string, GroupEndpoints>> _groups;
    };

    typedef std::vector<const std::vector<std::string>*> Lists_t;

    // Whether the lists of group ids close a loop by themselves.
    bool closesALoop(const Lists_t& lists);

    // Two groups of one list whose places meet, said as "'G3' and 'G4', whose addresses meet: what
    // 'G3' sends to 239.1.1.3:30004, 'G4' receives"; empty when there are none.
    std::string twinsIn(const std::vector<std::string>& groups, const Resolve_t& resolve,
                        const GroupEndpoints::LocalAddresses_t& local);

    // The two groups, said as twinsIn says them, whose meeting closes a loop through lists that close
    // none by themselves; empty when no meeting does. The meetings of the group of id `last` are
    // taken last, so that a loop it closes is said through it.
    std::string loopThroughTwins(const Lists_t& lists, const Resolve_t& resolve,
                                 const GroupEndpoints::LocalAddresses_t& local, const std::string& last = std::string());
}
