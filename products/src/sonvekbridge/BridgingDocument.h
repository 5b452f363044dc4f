#pragma once

// The rules that turn a bridging document into marked trackers: the service's mode over the groups,
// the adjustments every group gets, and the comparison with what is tracked. No engine call is made
// here; the next reconciliation pass acts on the marks. Runs on "bridgeSrvMainQ".

#include "BridgeTrackers.h"
#include "ConfigurationObjectsBridgingServer.h"

namespace BridgingDocument
{
    // The application transport given to a group that has no way onto a network.
    constexpr const char* NO_NETWORK_TRANSPORT_ID = "BLACKHOLE";

    // Applies doc to the trackers: false, with the trackers untouched, when an audio mode meets a
    // group of another type. kxOverride, when set, becomes every group's whole relay list. doc's
    // groups are adjusted in place.
    bool apply(ConfigurationObjects::BridgingConfiguration& doc,
               ConfigurationObjects::BridgingServerConfiguration::OpMode_t mode,
               const ConfigurationObjects::Kestrix* kxOverride, BridgeTrackers& trackers);

    // The mode rules alone, over doc's groups in order; false (the first offending group's id in
    // *rejected) when an audio mode meets a group that is not an audio group.
    bool applyModeRules(ConfigurationObjects::BridgingConfiguration& doc,
                        ConfigurationObjects::BridgingServerConfiguration::OpMode_t mode, std::string* rejected);

    // Timeline and packet events off, the relay override, and the no-network transport; true when
    // the group had no networking of its own.
    bool adjustGroup(ConfigurationObjects::Group& g, const ConfigurationObjects::Kestrix* kxOverride);
}
