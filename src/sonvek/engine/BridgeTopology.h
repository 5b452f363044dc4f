#pragma once

#include "GroupEndpoints.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// The loop test over bridges. Each bridge is a star on its first group, group ids compared without
// regard to letter case; a loop anywhere, a pair joined twice included, would send a talk round for
// ever. Groups that meet (what one sends, the other's sockets take in), directly or through other
// bridged groups that meet them, are one class: one group to the bridges. A bridge joining two of a
// class, or bridges that reach one class from itself, loop as surely as a bridge listing a group
// twice; bridges that each join one of a class to another group make a star on the class and do not.
// Only bridged groups pass a talk on, so only the groups the bridges name are put into classes.
// Near-linear in the groups and the entries: receivers are found by the place they listen on, never
// pair by pair. Any thread; one judge per check.
namespace BridgeTopology
{
    // Groups by id, found as the wiring finds them: an exact id first, else the first, in the order
    // they were added, whose id matches without regard to case.
    class Groups
    {
    public:
        // The configuration is held by reference: it outlives the check.
        void add(const std::string& id, const ConfigurationObjects::Group& cfg);
        // The index of the group the entry names; -1 when it names none.
        int find(const std::string& entry) const;
        size_t size() const { return _ids.size(); }
        const std::string& id(int i) const { return _ids[i]; }
        const ConfigurationObjects::Group& configuration(int i) const { return *_cfgs[i]; }

    private:
        std::vector<std::string> _ids;
        std::vector<const ConfigurationObjects::Group*> _cfgs;
        std::unordered_map<std::string, int> _exact;
        std::unordered_map<std::string, int> _caseless;     // upper-cased id, first added
    };

    typedef std::vector<const std::vector<std::string>*> Lists_t;

    class Judge
    {
    public:
        typedef enum
        {
            vAccepted = 0,
            vTwins = 1,             // the bridge joins two groups of one class
            vLoop = 2,              // the bridges close a loop over their entries alone
            vLoopThroughTwins = 3   // a loop closed only because groups of one class are one
        } Verdict_t;

        // lists: every bridge the judge will be asked about or given, so that the classes hold every
        // group they name; machine: what this host's sockets find, shared by the check.
        Judge(const Groups& groups, const Lists_t& lists, GroupEndpoints::Machine& machine);

        // What adding a bridge of these entries (no entry twice, letter case ignored) to those added
        // would do. For vTwins, *why is "'G3' and 'G4', whose addresses meet: what 'G3' sends to
        // 239.1.1.3:30004, 'G4' receives"; for vLoopThroughTwins the two groups of one class the loop
        // passes through, said the same way, those involving the group `last` preferred.
        Verdict_t judge(const std::vector<std::string>& entries, std::string* why,
                        const std::string& last = std::string());
        // Adds a bridge judged vAccepted.
        void add(const std::vector<std::string>& entries);

    private:
        struct Edge_t
        {
            int to;         // a class
            int here;       // the member of this class the bridge joins
            int there;      // the member of `to`
        };

        class Sets
        {
        public:
            void grow(size_t n);
            int find(int v);
            void join(int a, int b);

        private:
            std::vector<int> _parent;
        };

        // A member is a group's index, or the node of an entry that names no group.
        // The node of the entry's upper-cased id, made on first sight; its member is set beside it.
        int idNode(const std::string& entry);
        int memberOf(int idNode) const { return _memberOfId.at(idNode); }
        int classOf(int member) { return _classes.find(member); }
        void growTo(size_t nodes);
        std::string nameOf(int member) const;
        // Two members of one class, said as judge says them, `a` named first.
        std::string twins(int a, int b);
        // The bridges from one class to another in the forest of classes, as (member left, member
        // entered) at each step.
        std::vector<std::pair<int, int>> pathBetween(int fromClass, int toClass) const;
        void buildClasses();

        const Groups& _groups;
        GroupEndpoints::Machine& _machine;
        std::vector<GroupEndpoints> _endpoints;             // by group index; empty for unbridged groups
        std::unordered_map<std::string, int> _idNodes;      // upper-cased entry -> node
        std::unordered_map<int, int> _memberOfId;           // id node -> its group's index, or itself
        std::vector<int> _firstSeen;                        // by node: the order entries first name it
        Sets _classes;                                      // members, joined where they meet
        Sets _plain;                                        // members, joined by the bridges' entries
        Sets _bridged;                                      // classes, joined by the bridges
        std::vector<std::vector<Edge_t>> _adjacency;        // by class: the bridges between classes
    };
}
