/*
 * Decides whether a bridging document can take effect and, if so, records it as marks on the
 * trackers. The apply function runs the stages in order: mode rules, contradictions inside the
 * document, adjustment of the groups, questions to the machine and the engine, and last the
 * marking. Trackers are written only in that last stage, so a refusal leaves them as they were.
 * The document itself is changed on the way, and later stages rely on it: new and tracked
 * descriptors are compared by their serialized text, which for groups works only after adjustment.
 */
#include "BridgingDocument.h"

#include "ConfigJson.h"
#include "Log.h"
#include "UtilsNet.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace
{
    const char* const TAG = "BridgeServer";

    using ConfigurationObjects::BridgingServerConfiguration;
    using ConfigurationObjects::Group;
    using ConfigurationObjects::GroupBridgeTargetOutputDetail;

    void applyBridges(const std::vector<ConfigurationObjects::Bridge>& bridges, BridgeTrackers& trackers)
    {
        // Mark and sweep: every tracked bridge is presumed gone until the document's list claims
        // it again.
        for (auto& t : trackers.bridges())
        {
            t.second->_requiresDeletion = true;
        }
        for (const ConfigurationObjects::Bridge& b : bridges)
        {
            // A disabled bridge is treated as if it were not listed: one already tracked keeps the
            // deletion mark set above, and one not tracked gets no tracker.
            if (!b.enabled)
            {
                LOG_D(TAG, "processBridgingConfiguration bridge %s is disabled", b.id.c_str());
                continue;
            }
            BridgeTracker* t = trackers.getBridge(b.id.c_str());
            if (t != nullptr)
            {
                t->_requiresDeletion = false;
                // Any difference in the serialized text counts as a change, so even a new name
                // alone leads to a recreate.
                t->_requiresRecreate = b.serialize(-1) != t->_bridge.serialize(-1);
                if (t->_requiresRecreate)
                {
                    // The new descriptor is stored at once, and from then on the mark alone tells
                    // that the engine's copy is older.
                    t->_bridge = b;
                    LOG_D(TAG, "processBridgingConfiguration recreating bridge %s", t->_id.c_str());
                }
                else
                {
                    LOG_D(TAG, "processBridgingConfiguration nothing to do for bridge %s", t->_id.c_str());
                }
                continue;
            }
            std::unique_ptr<BridgeTracker> n(new BridgeTracker());
            n->_id = b.id;
            n->_name = b.name;
            n->_bridge = b;
            LOG_D(TAG, "processBridgingConfiguration adding bridge %s", b.id.c_str());
            trackers.bridges()[b.id] = std::move(n);
        }
    }

    // groups are adjusted already.
    void applyGroups(const std::vector<Group>& groups, BridgeTrackers& trackers)
    {
        // The same sweep as for bridges, but with no enabled test: each listed group is claimed
        // here, and markUnbridgedGroups then drops those that nothing uses.
        for (auto& t : trackers.groups())
        {
            t.second->_requiresDeletion = true;
        }
        for (const Group& g : groups)
        {
            GroupTracker* t = trackers.getTracker(g.id.c_str());
            if (t != nullptr)
            {
                t->_requiresDeletion = false;
                t->_requiresRecreate = g.serialize(-1) != t->_group.serialize(-1);
                if (t->_requiresRecreate)
                {
                    t->_group = g;
                    LOG_D(TAG, "processBridgingConfiguration recreating group %s", t->_id.c_str());
                }
                else
                {
                    LOG_D(TAG, "processBridgingConfiguration nothing to do for group %s", t->_id.c_str());
                }
                continue;
            }
            // A new tracker starts in tsNone with both marks off; that state is how groupsToMake
            // later recognises a group that has not been made.
            std::unique_ptr<GroupTracker> n(new GroupTracker());
            n->_id = g.id;
            n->_name = g.name;
            n->_group = g;
            LOG_D(TAG, "processBridgingConfiguration adding group %s", g.id.c_str());
            trackers.groups()[g.id] = std::move(n);
        }
    }

    // A group that no wanted bridge names goes: a bridge's removal takes its groups with it unless
    // another bridge still names them.
    void markUnbridgedGroups(BridgeTrackers& trackers)
    {
        // Example: bridge A joins g1 and g2, bridge B joins g2 and g3. If A is to be deleted, the
        // set holds g2 and g3, so only g1 is marked.
        std::set<std::string> named;
        for (const auto& b : trackers.bridges())
        {
            if (!b.second->_requiresDeletion)
            {
                named.insert(b.second->_bridge.groups.begin(), b.second->_bridge.groups.end());
            }
        }
        for (auto& g : trackers.groups())
        {
            GroupTracker& gt = *g.second;
            if (gt._requiresDeletion)
            {
                continue;
            }
            if (named.count(gt._id) == 0)
            {
                LOG_D(TAG, "processBridgingConfiguration deleting unbridged group %s", gt._id.c_str());
                gt._requiresDeletion = true;
            }
        }
    }

    // The reasons a document is refused: the first few named, all counted.
    using Reasons_t = ConfigurationObjects::ConfigJson::NamedFaults;

    std::string entryPath(const char* list, size_t i)
    {
        return std::string("\"") + list + "[" + std::to_string(i) + "]\"";
    }

    // Two entries of one list with one id: the later would silently replace the earlier.
    template <class T>
    void findDuplicateIds(const std::vector<T>& entries, const char* list, Reasons_t& reasons)
    {
        std::map<std::string, size_t> first;
        for (size_t i = 0; i < entries.size(); i++)
        {
            // emplace leaves the map alone when the id is there already, so the first index stays.
            // With one id at 0, 2 and 5, the reasons pair 0 with 2 and 0 with 5.
            auto it = first.emplace(entries[i].id, i);
            if (!it.second)
            {
                reasons.add(entryPath(list, it.first->second) + " and " + entryPath(list, i) +
                            " both have the id '" + entries[i].id + "'");
            }
        }
    }

    // The groups the next pass would make: new, changed, or not made yet. Unchanged groups already
    // made stay as they run.
    std::vector<size_t> groupsToMake(const ConfigurationObjects::BridgingConfiguration& doc, const BridgeTrackers& trackers)
    {
        std::vector<size_t> at;
        for (size_t i = 0; i < doc.groups.size(); i++)
        {
            const Group& g = doc.groups[i];
            auto t = trackers.groups().find(g.id);
            // A group counts as made only if it has a tracker, has left tsNone, has no recreate
            // pending and has the same text as the document's group. The pending mark matters
            // because _group already holds the new descriptor by then, so the texts alone would
            // match. The groups in doc must be adjusted first, as the tracked ones were, or
            // unchanged groups could look changed.
            const bool made = t != trackers.groups().end() && t->second->_state != GroupTracker::tsNone &&
                              !t->second->_requiresRecreate && t->second->_group.serialize(-1) == g.serialize(-1);
            if (!made)
            {
                at.push_back(i);
            }
        }
        return at;
    }

    // A group's sockets look its interface up by the family of its receive address, and retry for
    // ever where there is none. Each name is asked of the machine once per document.
    void findMissingInterfaces(const ConfigurationObjects::BridgingConfiguration& doc, const std::vector<size_t>& toMake,
                               const BridgingDocument::MachineNics_t& nics, Reasons_t& reasons)
    {
        // Keyed by name and family, since an interface may have an address of one family and not
        // the other. Two IPv4 groups and one IPv6 group on the same name cost two questions, not
        // three.
        std::map<std::pair<std::string, int>, bool> found;
        std::string present;
        for (size_t i : toMake)
        {
            const Group& g = doc.groups[i];
            // A group that names no interface has nothing to look up.
            if (g.interfaceName.empty())
            {
                continue;
            }
            const int family = Utils::isIpv6Address(g.rx.address.c_str()) ? AF_INET6 : AF_INET;
            auto it = found.find({g.interfaceName, family});
            if (it == found.end())
            {
                it = found.emplace(std::make_pair(g.interfaceName, family), nics.has(g.interfaceName, family)).first;
            }
            if (it->second)
            {
                continue;
            }
            // The list of names is fetched only once an interface is found missing, then reused
            // for the reasons that follow.
            if (present.empty())
            {
                present = nics.names();
            }
            reasons.add("\"groups[" + std::to_string(i) + "].interfaceName\" (" + g.id + "): interface '" +
                        g.interfaceName + "' not found" + (family == AF_INET6 ? " for IPv6" : "") +
                        " - the following nics are present: " + present);
        }
    }

    // What the engine would refuse of what the next pass asks it to make: the groups that are new,
    // changed or not made yet, and the whole set of enabled bridges (a loop is a property of the set,
    // judged over every group the document keeps, since whether two groups are one to the bridges
    // depends on where each sends and receives).
    void askEngine(const ConfigurationObjects::BridgingConfiguration& doc, const std::vector<size_t>& toMake,
                   int nullSpeaker, const BridgingDocument::EngineJudge_t& engine, Reasons_t& reasons)
    {
        std::vector<std::string> groupTexts;
        for (const Group& g : doc.groups)
        {
            // Every group is sent, not just those in toMake, so that groupRefusals[i] lines up
            // with doc.groups[i] and the bridges are judged over the full set.
            groupTexts.push_back(BridgingDocument::creationDescriptor(g, nullSpeaker).serialize(-1));
        }
        std::vector<std::string> bridgeTexts;
        // Disabled bridges are left out of the texts, so positions shift; bridgeAt maps them back.
        // With bridges 0 and 2 enabled and 1 disabled it holds {0, 2}, and a refusal at 1 is
        // reported as "bridges[2]".
        std::vector<size_t> bridgeAt;
        for (size_t i = 0; i < doc.bridges.size(); i++)
        {
            if (!doc.bridges[i].enabled)
            {
                continue;
            }
            bridgeTexts.push_back(doc.bridges[i].serialize(-1));
            bridgeAt.push_back(i);
        }
        std::vector<std::string> groupRefusals;
        std::vector<std::string> bridgeRefusals;
        // If the engine cannot be asked, no reason is added, so this check does not hold the
        // document up.
        if (!engine(groupTexts, bridgeTexts, &groupRefusals, &bridgeRefusals))
        {
            LOG_D(TAG, "processBridgingConfiguration could not ask the engine about the document");
            return;
        }
        // Refusals of groups outside toMake are passed over: those already run unchanged and the
        // next pass will not make them. The size test covers an answer shorter than the list sent.
        for (size_t i : toMake)
        {
            if (i < groupRefusals.size() && !groupRefusals[i].empty())
            {
                reasons.add(entryPath("groups", i) + " (" + doc.groups[i].id + ") would be refused by the engine: " +
                            groupRefusals[i]);
            }
        }
        for (size_t k = 0; k < bridgeRefusals.size() && k < bridgeAt.size(); k++)
        {
            if (!bridgeRefusals[k].empty())
            {
                reasons.add(entryPath("bridges", bridgeAt[k]) + " (" + doc.bridges[bridgeAt[k]].id +
                            ") would be refused by the engine: " + bridgeRefusals[k]);
            }
        }
    }
}

namespace BridgingDocument
{
    std::vector<std::string> documentFaults(const ConfigurationObjects::BridgingConfiguration& doc, size_t* total)
    {
        Reasons_t reasons;
        findDuplicateIds(doc.bridges, "bridges", reasons);
        findDuplicateIds(doc.groups, "groups", reasons);
        // Ids of all listed groups, gathered before the bridges are checked so that each name is a
        // single lookup.
        std::set<std::string> listed;
        for (const Group& g : doc.groups)
        {
            listed.insert(g.id);
        }
        for (size_t i = 0; i < doc.bridges.size(); i++)
        {
            const ConfigurationObjects::Bridge& b = doc.bridges[i];
            if (!b.enabled)
            {
                continue;
            }
            // A set, so a group named twice counts once: a bridge listing g1 and g1 joins one
            // group and is reported.
            std::set<std::string> joined;
            bool missing = false;
            for (size_t k = 0; k < b.groups.size(); k++)
            {
                if (listed.count(b.groups[k]) == 0)
                {
                    reasons.add("\"bridges[" + std::to_string(i) + "].groups[" + std::to_string(k) + "]\" names '" +
                                b.groups[k] + "', which no entry of \"groups\" has");
                    missing = true;
                }
                joined.insert(b.groups[k]);
            }
            // The engine refuses a bridge of fewer than two groups; the live one it replaces would be gone.
            if (!missing && joined.size() < 2)
            {
                reasons.add(entryPath("bridges", i) + " (" + b.id + ") joins " + std::to_string(joined.size()) +
                            (joined.size() == 1 ? " group" : " groups") + "; a bridge joins two or more");
            }
        }
        if (total != nullptr)
        {
            *total = reasons.total;
        }
        return reasons.named;
    }

    ConfigurationObjects::Group creationDescriptor(const ConfigurationObjects::Group& tracked, int nullSpeaker)
    {
        // Works on a copy: the tracked group keeps the document's audio settings, and later
        // comparisons with a new document are not disturbed by these values.
        Group created = tracked;
        created.audio.inputId = -1;
        created.audio.outputId = nullSpeaker;
        created.audio.enabled = true;
        return created;
    }

    bool applyModeRules(ConfigurationObjects::BridgingConfiguration& doc, BridgingServerConfiguration::OpMode_t mode,
                        std::string* rejected, int* rejectedType)
    {
        switch (mode)
        {
            case BridgingServerConfiguration::omRaw:
                // Raw mode takes groups of any type and overwrites both the type and the output
                // mode, so it cannot fail.
                for (Group& g : doc.groups)
                {
                    g.type = Group::gtRaw;
                    g.bridgeTargetOutputDetail.mode = GroupBridgeTargetOutputDetail::bomRaw;
                }
                return true;

            case BridgingServerConfiguration::omMultistream:
            case BridgingServerConfiguration::omMixedStream:
            {
                const GroupBridgeTargetOutputDetail::BridgingOpMode_t out =
                    (mode == BridgingServerConfiguration::omMultistream) ? GroupBridgeTargetOutputDetail::bomMultistream
                                                                         : GroupBridgeTargetOutputDetail::bomMixedStream;
                for (Group& g : doc.groups)
                {
                    // Stops at the first group of another type. Groups before it already have the
                    // new output mode, so after false the document is partly changed and should
                    // not be applied.
                    if (g.type != Group::gtAudio)
                    {
                        *rejected = g.id;
                        if (rejectedType != nullptr)
                        {
                            *rejectedType = static_cast<int>(g.type);
                        }
                        return false;
                    }
                    g.bridgeTargetOutputDetail.mode = out;
                }
                return true;
            }

            // Any other mode leaves the groups exactly as the document gives them.
            default:
                return true;
        }
    }

    bool adjustGroup(Group& g, const ConfigurationObjects::Kestrix* kxOverride)
    {
        g.timeline.enabled = false;
        g.disablePacketEvents = true;
        // The override goes in before the test for networking below, so a group that had no
        // network of its own but receives a relay is not given the no-network transport.
        if (kxOverride != nullptr)
        {
            g.kestrixs.assign(1, *kxOverride);
        }
        // All four ways onto a network must be absent. Running this again on a group that was
        // given the transport returns false, since its id is then set, and changes nothing more.
        if (g.kestrixs.empty() && g.tx.address.empty() && g.rx.address.empty() && g.appTransport.id.empty())
        {
            g.appTransport.enabled = true;
            g.appTransport.id = NO_NETWORK_TRANSPORT_ID;
            return true;
        }
        return false;
    }

    bool apply(ConfigurationObjects::BridgingConfiguration& doc, BridgingServerConfiguration::OpMode_t mode,
               const ConfigurationObjects::Kestrix* kxOverride, BridgeTrackers& trackers, std::string* refusal,
               const EngineJudge_t* engine, int nullSpeaker, const MachineNics_t* nics)
    {
        // Cleared first, so a caller never reads an old reason. A mode rejection leaves it empty
        // and is only logged, so false with an empty text is possible.
        if (refusal != nullptr)
        {
            refusal->clear();
        }
        std::string rejected;
        int rejectedType = 0;
        if (!applyModeRules(doc, mode, &rejected, &rejectedType))
        {
            // The service runs on with what it has: an error, not the end of the process.
            LOG_E(TAG, "system mode is audio but group '%s' is not of type 1 (gtAudio): it is of type %d",
                  rejected.c_str(), rejectedType);
            return false;
        }
        Reasons_t reasons;
        size_t total = 0;
        for (std::string& f : documentFaults(doc, &total))
        {
            reasons.named.push_back(std::move(f));
        }
        // The named list is capped, so the full count is carried over separately; the checks below
        // and the refusal text work from it.
        reasons.total = total;
        // The machine and the engine are asked only about a document that agrees with itself. The
        // groups are adjusted first, because both the comparison with the trackers and the texts
        // sent to the engine need their final form.
        if (reasons.total == 0)
        {
            for (Group& g : doc.groups)
            {
                if (adjustGroup(g, kxOverride))
                {
                    LOG_W(TAG, "group %s does not have any networking", g.id.c_str());
                }
            }
            const std::vector<size_t> toMake = groupsToMake(doc, trackers);
            // Both functions must be set: one answers the lookup, the other supplies the text of
            // the reason.
            if (nics != nullptr && nics->has && nics->names)
            {
                findMissingInterfaces(doc, toMake, *nics, reasons);
            }
            if (engine != nullptr && *engine)
            {
                askEngine(doc, toMake, nullSpeaker, *engine, reasons);
            }
        }
        if (reasons.total != 0)
        {
            if (refusal != nullptr)
            {
                *refusal = reasons.text();
            }
            return false;
        }
        // The order matters. applyGroups clears the deletion mark of every listed group, so
        // markUnbridgedGroups must come after it, and it reads the bridges' marks, so it must come
        // after applyBridges too.
        applyBridges(doc.bridges, trackers);
        applyGroups(doc.groups, trackers);
        markUnbridgedGroups(trackers);
        return true;
    }
}
