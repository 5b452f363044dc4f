/*
 * Sets defaults for, and reads from JSON, the server's numeric limits and several smaller types
 * for address pairs, restriction lists, IGMP snooping and round-trip behaviors. As elsewhere in
 * this configuration code, the constructor and from_json both start from clear(), and scalar
 * defaults are written again as fallbacks, so each change has to be made twice. The keys here are
 * optional, and an empty object therefore reads as the defaults. Values are taken one at a time
 * with no comparison between them, so related limits keep their relation only if the configuration
 * sets them together.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    // ---- KestrixServerLimits ------------------------------------------------------------------------

    KestrixServerLimits::KestrixServerLimits()
    {
        clear();
    }

    void KestrixServerLimits::clear()
    {
        maxClients = 0;
        maxPeers = 0;
        maxMulticastReflectors = 0;
        maxRegisteredStreams = 0;
        maxStreamPaths = 0;
        maxRxPacketsPerSec = 0;
        maxTxPacketsPerSec = 0;
        maxRxBytesPerSec = 0;
        maxTxBytesPerSec = 0;
        maxQOpsPerSec = 0;
        maxInboundBacklog = 64;
        // A quarter of the normal-priority threshold, so the low-priority one is met at a smaller
        // figure. Keep it below the normal one if that order is to hold.
        lowPriorityQueueThreshold = 64;
        normalPriorityQueueThreshold = 256;
        // Ten points above the warning level, so rising load passes the warning at 65 before new
        // connections are denied at 75. The two keys are read independently: setting this one
        // alone to 60 leaves the warning at 65 and turns the order round.
        denyNewConnectionCpuThreshold = 75;
        warnAtCpuThreshold = 65;
        maxRegisteredStreamsPerLink = 4096;
        handshakeTimeoutSecs = 10;
        // 4 MiB, or 4194304 bytes. from_json repeats the same product as its fallback.
        maxPendingOutputBytes = 4 * 1024 * 1024;
        pendingOutputFullTimeoutSecs = 10;
    }

    void from_json(const json& j, KestrixServerLimits& c)
    {
        c.clear();
        getOptional("maxClients", c.maxClients, j, 0);
        getOptional("maxPeers", c.maxPeers, j, 0);
        getOptional("maxMulticastReflectors", c.maxMulticastReflectors, j, 0);
        getOptional("maxRegisteredStreams", c.maxRegisteredStreams, j, 0);
        getOptional("maxStreamPaths", c.maxStreamPaths, j, 0);
        getOptional("maxRxPacketsPerSec", c.maxRxPacketsPerSec, j, 0);
        getOptional("maxTxPacketsPerSec", c.maxTxPacketsPerSec, j, 0);
        getOptional("maxRxBytesPerSec", c.maxRxBytesPerSec, j, 0);
        getOptional("maxTxBytesPerSec", c.maxTxBytesPerSec, j, 0);
        getOptional("maxQOpsPerSec", c.maxQOpsPerSec, j, 0);
        getOptional("maxInboundBacklog", c.maxInboundBacklog, j, 64);
        getOptional("lowPriorityQueueThreshold", c.lowPriorityQueueThreshold, j, 64);
        getOptional("normalPriorityQueueThreshold", c.normalPriorityQueueThreshold, j, 256);
        getOptional("denyNewConnectionCpuThreshold", c.denyNewConnectionCpuThreshold, j, 75);
        getOptional("warnAtCpuThreshold", c.warnAtCpuThreshold, j, 65);
        getOptional("maxRegisteredStreamsPerLink", c.maxRegisteredStreamsPerLink, j, 4096);
        getOptional("handshakeTimeoutSecs", c.handshakeTimeoutSecs, j, 10);
        getOptional("maxPendingOutputBytes", c.maxPendingOutputBytes, j, 4 * 1024 * 1024);
        getOptional("pendingOutputFullTimeoutSecs", c.pendingOutputFullTimeoutSecs, j, 10);
    }

    // ---- NetworkAddressRxTx -------------------------------------------------------------------------

    NetworkAddressRxTx::NetworkAddressRxTx()
    {
        clear();
    }

    void NetworkAddressRxTx::clear()
    {
        rx = NetworkAddress();
        tx = NetworkAddress();
    }

    void from_json(const json& j, NetworkAddressRxTx& c)
    {
        c.clear();
        // Either side may be left out and then keeps the empty address from clear().
        // KestrixReflector has the same rx and tx pair but throws when one of them is absent.
        getNested("rx", c.rx, j);
        getNested("tx", c.tx, j);
    }

    // ---- NetworkAddressRestrictionList --------------------------------------------------------------

    NetworkAddressRestrictionList::NetworkAddressRestrictionList()
    {
        clear();
    }

    void NetworkAddressRestrictionList::clear()
    {
        type = rtUndefined;
        elements.clear();
    }

    void from_json(const json& j, NetworkAddressRestrictionList& c)
    {
        c.clear();
        // The type does not follow from the elements: JSON that lists elements but gives no type
        // reads as rtUndefined with those elements in place.
        getOptional("type", c.type, j, rtUndefined);
        getOptional("elements", c.elements, j);
    }

    // ---- IgmpSnooping -------------------------------------------------------------------------------

    IgmpSnooping::IgmpSnooping()
    {
        clear();
    }

    void IgmpSnooping::clear()
    {
        enabled = false;
        // 125 seconds, given in milliseconds like the timeout below it.
        queryIntervalMs = 125000;
        subscriptionTimeoutMs = 0;
    }

    void from_json(const json& j, IgmpSnooping& c)
    {
        c.clear();
        getOptional("enabled", c.enabled, j, false);
        getOptional("queryIntervalMs", c.queryIntervalMs, j, 125000);
        getOptional("subscriptionTimeoutMs", c.subscriptionTimeoutMs, j, 0);
    }

    // ---- KestrixExtendedGroupRestriction ------------------------------------------------------------

    KestrixExtendedGroupRestriction::KestrixExtendedGroupRestriction()
    {
        clear();
    }

    void KestrixExtendedGroupRestriction::clear()
    {
        id.clear();
        restrictions.clear();
    }

    void from_json(const json& j, KestrixExtendedGroupRestriction& c)
    {
        c.clear();
        getOptional("id", c.id, j, EMPTY_STRING);
        // Read without a fallback, so a restriction that gives just an id ends up with the empty
        // list set by clear().
        getOptional("restrictions", c.restrictions, j);
    }

    // ---- KestrixKxRtTimingBehavior ------------------------------------------------------------------

    KestrixKxRtTimingBehavior::KestrixKxRtTimingBehavior()
    {
        clear();
    }

    void KestrixKxRtTimingBehavior::clear()
    {
        behavior = btNone;
        atOrAboveMs = 0;
        runCmd.clear();
    }

    void from_json(const json& j, KestrixKxRtTimingBehavior& c)
    {
        c.clear();
        // The three keys are read independently, so {"atOrAboveMs": 200} gives a threshold of 200
        // with behavior still btNone and no command.
        getOptional("behavior", c.behavior, j, KestrixKxRtTimingBehavior::btNone);
        getOptional("atOrAboveMs", c.atOrAboveMs, j, 0);
        getOptional("runCmd", c.runCmd, j, EMPTY_STRING);
    }

    // Writes all three members, an empty runCmd included, under the keys that from_json reads, so
    // a behavior can be written out and read back.
    void to_json(json& j, const KestrixKxRtTimingBehavior& c)
    {
        j = json::object();
        j["behavior"] = enumValue(c.behavior);
        j["atOrAboveMs"] = c.atOrAboveMs;
        j["runCmd"] = c.runCmd;
    }
}
