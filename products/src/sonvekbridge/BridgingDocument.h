#pragma once

// The rules that turn a bridging document into marked trackers: the service's mode over the groups,
// the checks that refuse a document which could not be applied as it stands, the adjustments every
// group gets, and the comparison with what is tracked. No engine request is made here; the next
// reconciliation pass acts on the marks. Runs on "bridgeSrvMainQ".

#include "BridgeTrackers.h"
#include "ConfigurationObjectsBridgingServer.h"

#include <functional>
#include <string>
#include <vector>

namespace BridgingDocument
{
    // The application transport given to a group that has no way onto a network.
    constexpr const char* NO_NETWORK_TRANSPORT_ID = "BLACKHOLE";

    // The engine's own judgement of what a pass would ask it to make, without making anything: given
    // the texts the pass would hand to createGroup for every group the document keeps, and the set of
    // bridges it keeps (made one after another over those groups), the reason the engine would refuse
    // each (empty for one it would make). False when the engine could not be asked; nothing is known
    // then.
    typedef std::function<bool(const std::vector<std::string>& groups, const std::vector<std::string>& bridges,
                               std::vector<std::string>* groupRefusals, std::vector<std::string>* bridgeRefusals)>
        EngineJudge_t;

    // The network interfaces of this machine: whether it has one of the name (or friendly name) with
    // an address of the family, and the names of those it has, for the refusal.
    struct MachineNics_t
    {
        std::function<bool(const std::string& name, int family)> has;
        std::function<std::string()> names;
    };

    // Applies doc to the trackers. False, with the trackers untouched, when the document cannot be
    // applied as it stands: an audio mode meets a group of another type (said here, at error level),
    // two entries of a list share an id, an enabled bridge names a group the document does not list
    // or fewer than two groups, a group the next pass would make names an interface this machine
    // lacks (asked only when nics is given), or the engine would refuse a group the next pass would
    // make or a bridge the document keeps (asked only when engine is given). *refusal then names each
    // reason, the entry by its path. Applying the document as it stands would take down live bridges
    // and groups and then fail to make them again. kxOverride, when set, becomes every group's whole
    // relay list; nullSpeaker is the output device the groups are made with. doc's groups are
    // adjusted in place.
    bool apply(ConfigurationObjects::BridgingConfiguration& doc,
               ConfigurationObjects::BridgingServerConfiguration::OpMode_t mode,
               const ConfigurationObjects::Kestrix* kxOverride, BridgeTrackers& trackers,
               std::string* refusal = nullptr, const EngineJudge_t* engine = nullptr, int nullSpeaker = -1,
               const MachineNics_t* nics = nullptr);

    // The mode rules alone, over doc's groups in order; false (the first offending group's id in
    // *rejected, its type in *rejectedType) when an audio mode meets a group that is not an audio
    // group.
    bool applyModeRules(ConfigurationObjects::BridgingConfiguration& doc,
                        ConfigurationObjects::BridgingServerConfiguration::OpMode_t mode, std::string* rejected,
                        int* rejectedType = nullptr);

    // What makes the document's lists contradict themselves, each entry by its path: two entries of
    // one list with one id (both paths named), an enabled bridge naming a group the document does
    // not list, and an enabled bridge that joins fewer than two groups. The first few of them, as a
    // refusal names them (ConfigJson::MAX_NAMED_FAULTS); *total counts all.
    std::vector<std::string> documentFaults(const ConfigurationObjects::BridgingConfiguration& doc, size_t* total);

    // Timeline and packet events off, the relay override, and the no-network transport; true when
    // the group had no networking of its own.
    bool adjustGroup(ConfigurationObjects::Group& g, const ConfigurationObjects::Kestrix* kxOverride);

    // The group as the engine is asked to make it: no microphone, nullSpeaker as its speaker, audio
    // on. Voice crosses a bridge inside the engine.
    ConfigurationObjects::Group creationDescriptor(const ConfigurationObjects::Group& tracked, int nullSpeaker);
}
