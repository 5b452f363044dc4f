/*
 * Supplies defaults and JSON conversion for a set of small transport settings types. They stand
 * apart from one another, except that TcpNetworkTxOptions derives from NetworkTxOptions and reuses
 * its clear() and to_json with a different default ttl. Constructors and from_json functions both
 * go through clear(), so a read starts from known values whatever the object held before.
 * Fallbacks in from_json match the cleared values, save for the hang timer of RangerPackets, which
 * differs on purpose.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    // ---- NetworkTxOptions -------------------------------------------------------------------------

    NetworkTxOptions::NetworkTxOptions()
    {
        clear();
    }

    void NetworkTxOptions::clear()
    {
        priority = priVoice;
        ttl = 1;
    }

    void NetworkTxOptions::initForDocumenting()
    {
    }

    SV_CONFIG_DEFINE_TEXT_IO(NetworkTxOptions)

    void from_json(const json& j, NetworkTxOptions& c)
    {
        c.clear();
        // priVoice needs no class prefix in this free function, unlike enumerators such as
        // Presence::pfSonvek that belong to a class.
        getOptional("priority", c.priority, j, priVoice);
        getOptional("ttl", c.ttl, j, 1);
    }

    void to_json(json& j, const NetworkTxOptions& c)
    {
        j = json::object();
        j["priority"] = enumValue(c.priority);
        j["ttl"] = c.ttl;
    }

    // ---- TcpNetworkTxOptions ----------------------------------------------------------------------

    TcpNetworkTxOptions::TcpNetworkTxOptions()
    {
        // The base constructor has already run and left ttl at 1, so this call is what brings a
        // new object to -1.
        clear();
    }

    void TcpNetworkTxOptions::clear()
    {
        // The base goes first because it sets ttl to 1; in the other order it would overwrite the
        // -1. The priority stays at the base's priVoice.
        NetworkTxOptions::clear();
        ttl = -1;
    }

    SV_CONFIG_DEFINE_TEXT_IO(TcpNetworkTxOptions)

    void from_json(const json& j, TcpNetworkTxOptions& c)
    {
        c.clear();
        // Both keys are read here instead of through the base from_json, whose fallback would turn
        // a missing ttl into 1.
        getOptional("priority", c.priority, j, priVoice);
        getOptional("ttl", c.ttl, j, -1);
    }

    void to_json(json& j, const TcpNetworkTxOptions& c)
    {
        // The cast selects the base overload; without it the call would resolve to this same
        // function and recurse without end. It casts to a reference, so nothing is copied and the
        // ttl written is c's own, for example -1.
        to_json(j, static_cast<const NetworkTxOptions&>(c));
    }

    // ---- GroupAppTransport ------------------------------------------------------------------------

    GroupAppTransport::GroupAppTransport()
    {
        clear();
    }

    void GroupAppTransport::clear()
    {
        enabled = false;
        id.clear();
    }

    SV_CONFIG_DEFINE_TEXT_IO(GroupAppTransport)

    void from_json(const json& j, GroupAppTransport& c)
    {
        c.clear();
        getOptional("enabled", c.enabled, j, false);
        getOptional("id", c.id, j, EMPTY_STRING);
    }

    void to_json(json& j, const GroupAppTransport& c)
    {
        j = json::object();
        j["enabled"] = c.enabled;
        j["id"] = c.id;
    }

    // ---- PacketCapturer ---------------------------------------------------------------------------

    PacketCapturer::PacketCapturer()
    {
        clear();
    }

    void PacketCapturer::clear()
    {
        enabled = false;
        maxMb = 10;
        filePrefix.clear();
    }

    SV_CONFIG_DEFINE_TEXT_IO(PacketCapturer)

    void from_json(const json& j, PacketCapturer& c)
    {
        c.clear();
        getOptional("enabled", c.enabled, j, false);
        getOptional("maxMb", c.maxMb, j, 10u);
        getOptional("filePrefix", c.filePrefix, j, EMPTY_STRING);
    }

    void to_json(json& j, const PacketCapturer& c)
    {
        j = json::object();
        j["enabled"] = c.enabled;
        j["maxMb"] = c.maxMb;
        j["filePrefix"] = c.filePrefix;
    }

    // ---- TransportImpairment ----------------------------------------------------------------------

    TransportImpairment::TransportImpairment()
    {
        clear();
    }

    void TransportImpairment::clear()
    {
        applicationPercentage = 0;
        jitterMs = 0;
        lossPercentage = 0;
    }

    SV_CONFIG_DEFINE_TEXT_IO(TransportImpairment)

    void from_json(const json& j, TransportImpairment& c)
    {
        c.clear();
        getOptional("applicationPercentage", c.applicationPercentage, j, 0);
        getOptional("jitterMs", c.jitterMs, j, 0);
        getOptional("lossPercentage", c.lossPercentage, j, 0);
    }

    void to_json(json& j, const TransportImpairment& c)
    {
        j = json::object();
        j["applicationPercentage"] = c.applicationPercentage;
        j["jitterMs"] = c.jitterMs;
        j["lossPercentage"] = c.lossPercentage;
    }

    // ---- RangerPackets ----------------------------------------------------------------------------

    RangerPackets::RangerPackets()
    {
        clear();
    }

    void RangerPackets::clear()
    {
        // An object that no JSON was read into keeps -1 and 5, while reading {"count": 3} gives a
        // hang timer of 11 and a count of 3. Making this value and the fallback in from_json equal
        // would lose that difference.
        hangTimerSecs = -1;
        count = 5;
    }

    void RangerPackets::initForDocumenting()
    {
    }

    SV_CONFIG_DEFINE_TEXT_IO(RangerPackets)

    void from_json(const json& j, RangerPackets& c)
    {
        c.clear();
        // A group that names "rangerPackets" at all wants them; the cleared -1 means none.
        getOptional("hangTimerSecs", c.hangTimerSecs, j, 11);
        getOptional("count", c.count, j, 5);
    }

    void to_json(json& j, const RangerPackets& c)
    {
        j = json::object();
        j["hangTimerSecs"] = c.hangTimerSecs;
        j["count"] = c.count;
    }
}
