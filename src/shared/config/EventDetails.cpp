/*
 * Turns event details for groups and bridges, health counters, traffic statistics and talker lists
 * into JSON and back. The types follow one pattern: the constructor calls clear(), from_json
 * clears the target before it reads, and to_json starts from a fresh object, so old state survives
 * in neither direction. serializeWrapped, given to every type here except the two talker ones,
 * puts that JSON under a key made from the class name. GroupStats and GroupTalkers rely on the
 * hooks of TrafficCounter and TalkerInformation for their inner objects. Defaults stand in both
 * clear() and from_json and have to stay equal.
 */
#include "ConfigJson.h"

#include <cctype>

namespace ConfigurationObjects
{
    SV_CONFIG_DECLARE_JSON_HOOKS(GroupCreationDetail)
    SV_CONFIG_DECLARE_JSON_HOOKS(GroupReconfigurationDetail)
    SV_CONFIG_DECLARE_JSON_HOOKS(GroupTxDetail)
    SV_CONFIG_DECLARE_JSON_HOOKS(BridgeCreationDetail)
    SV_CONFIG_DECLARE_JSON_HOOKS(GroupConnectionDetail)
    SV_CONFIG_DECLARE_JSON_HOOKS(GroupHealthReport)
    SV_CONFIG_DECLARE_JSON_HOOKS(TrafficCounter)
    SV_CONFIG_DECLARE_JSON_HOOKS(GroupStats)
    SV_CONFIG_DECLARE_JSON_HOOKS(TalkerInformation)
    SV_CONFIG_DECLARE_JSON_HOOKS(GroupTalkers)

    namespace
    {
        // {"<className with a lower-case first letter>":<object>}; only the object follows the indent.
        // Texts from the network may hold invalid UTF-8: they render with U+FFFD rather than
        // blanking the whole event.
        template <class T>
        std::string serializeWrappedObject(const T& obj, int indent)
        {
            // Filling the object, rendering it and building the strings can each throw, for
            // instance when memory runs out. The try spans all of them, so the caller gets text
            // and not an exception.
            try
            {
                json j;
                // The overload is chosen by the type of obj when the template is instantiated, so
                // this one body serves all the wrapped types.
                to_json(j, obj);
                std::string key = T::className();
                // tolower is defined only for EOF and the values of an unsigned char, hence the
                // inner cast. Just the first letter changes: a class name of "GroupTxDetail" gives
                // the key "groupTxDetail".
                key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
                std::string inner = ConfigJson::renderDocument(j, indent);
                std::string out;
                // The 5 counts the wrapper's own characters: brace and quote, quote and colon,
                // closing brace. A key of 10 and an inner text of 20 need 35 characters, so the
                // appends below cause no second allocation.
                out.reserve(key.size() + inner.size() + 5);
                // The key goes in without escaping, so a class name must not contain a quote or a
                // backslash.
                out.append("{\"").append(key).append("\":").append(inner).append("}");
                return out;
            }
            catch (...)
            {
                // An empty object is still valid JSON: a receiver that parses the text finds the
                // key absent instead of hitting a parse error.
                return "{}";
            }
        }
    }

// Forwards to the template with *this, so T is the concrete class and T::className() is that
// class's own. A type that uses this macro must declare serializeWrapped(int) const and have a
// to_json hook.
#define SV_EVENT_DEFINE_WRAPPED(C)                                                                 \
    std::string C::serializeWrapped(int indent) const { return serializeWrappedObject(*this, indent); }

    // ---- GroupCreationDetail ----------------------------------------------------------------------

    GroupCreationDetail::GroupCreationDetail() { clear(); }

    void GroupCreationDetail::clear()
    {
        // The same values are the fallbacks in from_json, so an object read from a text without
        // these keys equals a new one.
        id.clear();
        status = csUndefined;
    }

    SV_CONFIG_DEFINE_TEXT_IO(GroupCreationDetail)
    SV_EVENT_DEFINE_WRAPPED(GroupCreationDetail)

    void from_json(const json& j, GroupCreationDetail& c)
    {
        // The target may still hold an earlier event. Clearing it before the first key is read
        // means that nothing of that event remains, even if reading stops half way.
        c.clear();
        getOptional("id", c.id, j, EMPTY_STRING);
        getOptional("status", c.status, j, GroupCreationDetail::csUndefined);
    }

    void to_json(json& j, const GroupCreationDetail& c)
    {
        // Whatever j held on entry is replaced, so the result has just the keys set below.
        j = json::object();
        j["id"] = c.id;
        j["status"] = enumValue(c.status);
    }

    // ---- GroupReconfigurationDetail ---------------------------------------------------------------

    GroupReconfigurationDetail::GroupReconfigurationDetail() { clear(); }

    void GroupReconfigurationDetail::clear()
    {
        id.clear();
        status = rsUndefined;
    }

    SV_CONFIG_DEFINE_TEXT_IO(GroupReconfigurationDetail)
    SV_EVENT_DEFINE_WRAPPED(GroupReconfigurationDetail)

    void from_json(const json& j, GroupReconfigurationDetail& c)
    {
        c.clear();
        getOptional("id", c.id, j, EMPTY_STRING);
        getOptional("status", c.status, j, GroupReconfigurationDetail::rsUndefined);
    }

    void to_json(json& j, const GroupReconfigurationDetail& c)
    {
        j = json::object();
        j["id"] = c.id;
        j["status"] = enumValue(c.status);
    }

    // ---- GroupTxDetail ----------------------------------------------------------------------------

    GroupTxDetail::GroupTxDetail() { clear(); }

    void GroupTxDetail::clear()
    {
        id.clear();
        status = txsUndefined;
        localPriority = 0;
        // This and the next field matter only for one status each; 0 is also what a reader gets
        // when to_json left them out.
        remotePriority = 0;
        nonFdxMsHangRemaining = 0;
        txId = 0;
    }

    SV_CONFIG_DEFINE_TEXT_IO(GroupTxDetail)
    SV_EVENT_DEFINE_WRAPPED(GroupTxDetail)

    void from_json(const json& j, GroupTxDetail& c)
    {
        c.clear();
        getOptional("id", c.id, j, EMPTY_STRING);
        getOptional("status", c.status, j, GroupTxDetail::txsUndefined);
        getOptional("localPriority", c.localPriority, j, 0);
        // Both status-dependent values are read whatever the status is. No check is needed,
        // because a key that the writer left out falls back to 0.
        getOptional("remotePriority", c.remotePriority, j, 0);
        getOptional("nonFdxMsHangRemaining", c.nonFdxMsHangRemaining, j, 0);
        getOptional("txId", c.txId, j, 0);
    }

    void to_json(json& j, const GroupTxDetail& c)
    {
        j = json::object();
        j["id"] = c.id;
        j["status"] = enumValue(c.status);
        j["localPriority"] = c.localPriority;
        j["txId"] = c.txId;
        // The two extra values go out only with the status they explain. With txsPriorityTooLow,
        // localPriority 3 and remotePriority 7 are both written; with another status the 7 is
        // dropped and reads back as 0. A reader must therefore look at status before it uses
        // either value.
        if (c.status == GroupTxDetail::txsPriorityTooLow)
            j["remotePriority"] = c.remotePriority;
        else if (c.status == GroupTxDetail::txsRxActiveOnNonFdx)
            j["nonFdxMsHangRemaining"] = c.nonFdxMsHangRemaining;
    }

    // ---- BridgeCreationDetail ---------------------------------------------------------------------

    BridgeCreationDetail::BridgeCreationDetail() { clear(); }

    void BridgeCreationDetail::clear()
    {
        id.clear();
        // Inside this member csUndefined is looked up in BridgeCreationDetail, while the free
        // from_json further down has to name the class.
        status = csUndefined;
    }

    SV_CONFIG_DEFINE_TEXT_IO(BridgeCreationDetail)
    SV_EVENT_DEFINE_WRAPPED(BridgeCreationDetail)

    void from_json(const json& j, BridgeCreationDetail& c)
    {
        c.clear();
        getOptional("id", c.id, j, EMPTY_STRING);
        getOptional("status", c.status, j, BridgeCreationDetail::csUndefined);
    }

    void to_json(json& j, const BridgeCreationDetail& c)
    {
        j = json::object();
        j["id"] = c.id;
        j["status"] = enumValue(c.status);
    }

    // ---- GroupConnectionDetail --------------------------------------------------------------------

    GroupConnectionDetail::GroupConnectionDetail() { clear(); }

    void GroupConnectionDetail::clear()
    {
        id.clear();
        connectionType = ctUndefined;
        peer.clear();
        asFailover = false;
        reason.clear();
    }

    SV_CONFIG_DEFINE_TEXT_IO(GroupConnectionDetail)
    SV_EVENT_DEFINE_WRAPPED(GroupConnectionDetail)

    void from_json(const json& j, GroupConnectionDetail& c)
    {
        c.clear();
        getOptional("id", c.id, j, EMPTY_STRING);
        getOptional("connectionType", c.connectionType, j, GroupConnectionDetail::ctUndefined);
        getOptional("peer", c.peer, j, EMPTY_STRING);
        getOptional("asFailover", c.asFailover, j, false);
        getOptional("reason", c.reason, j, EMPTY_STRING);
    }

    void to_json(json& j, const GroupConnectionDetail& c)
    {
        // Unlike GroupTxDetail, the set of keys does not depend on the kind of event: peer and
        // reason are written even when they are empty.
        j = json::object();
        j["id"] = c.id;
        j["connectionType"] = enumValue(c.connectionType);
        j["peer"] = c.peer;
        j["asFailover"] = c.asFailover;
        j["reason"] = c.reason;
    }

    // ---- GroupHealthReport ------------------------------------------------------------------------

    // One table drives the reset, the reader and the writer, so no counter can be left out of one.
    namespace
    {
        // Ties a JSON key to a field through a pointer to member, which names the field without an
        // object and so works on any report. A new counter needs its field and one row in the
        // table; a field that is not uint64_t does not compile as a row.
        struct HealthCounter
        {
            // Points at a string literal, which lives as long as the program, so nobody owns or
            // frees it.
            const char* key;
            uint64_t GroupHealthReport::*member;
        };

        // The rows are constant expressions, so the table is ready before any constructor runs and
        // even a report with static storage can be cleared from it. The key texts are the external
        // format: renaming one changes what readers of the JSON find.
        const HealthCounter kHealthCounters[] = {
            {"lastErrorTs", &GroupHealthReport::lastErrorTs},
            {"decryptionErrors", &GroupHealthReport::decryptionErrors},
            {"encryptionErrors", &GroupHealthReport::encryptionErrors},
            {"unsupportDecoderErrors", &GroupHealthReport::unsupportDecoderErrors},
            {"decoderFailures", &GroupHealthReport::decoderFailures},
            {"decoderStartFailures", &GroupHealthReport::decoderStartFailures},
            {"inboundRtpPacketAllocationFailures", &GroupHealthReport::inboundRtpPacketAllocationFailures},
            {"inboundRtpPacketLoadFailures", &GroupHealthReport::inboundRtpPacketLoadFailures},
            {"latePacketsDiscarded", &GroupHealthReport::latePacketsDiscarded},
            {"jitterBufferInsertionFailures", &GroupHealthReport::jitterBufferInsertionFailures},
            {"presenceDeserializationFailures", &GroupHealthReport::presenceDeserializationFailures},
            {"notRtpErrors", &GroupHealthReport::notRtpErrors},
            {"generalErrors", &GroupHealthReport::generalErrors},
            {"inboundRtpProcessorAllocationFailures", &GroupHealthReport::inboundRtpProcessorAllocationFailures},
        };
    }

    GroupHealthReport::GroupHealthReport() { clear(); }

    void GroupHealthReport::clear()
    {
        id.clear();
        // The dot binds tighter than ->*, so the body means this->*(c.member), with c being the
        // table row. The id is not a uint64_t and is cleared on its own.
        for (const auto& c : kHealthCounters)
            this->*c.member = 0;
    }

    SV_CONFIG_DEFINE_TEXT_IO(GroupHealthReport)
    SV_EVENT_DEFINE_WRAPPED(GroupHealthReport)

    void from_json(const json& j, GroupHealthReport& c)
    {
        c.clear();
        getOptional("id", c.id, j, EMPTY_STRING);
        // Here c is the report and k the row. A text that gives only "decryptionErrors": 3 yields
        // 3 in that field and 0 in the other thirteen.
        for (const auto& k : kHealthCounters)
            getOptional(k.key, c.*k.member, j, 0);
    }

    void to_json(json& j, const GroupHealthReport& c)
    {
        j = json::object();
        j["id"] = c.id;
        // Zero counters are written as well, so a report comes out with the id and all fourteen
        // counters, and a reader need not treat an absent key as a special case.
        for (const auto& k : kHealthCounters)
            j[k.key] = c.*k.member;
    }

    // ---- TrafficCounter and GroupStats ------------------------------------------------------------

    TrafficCounter::TrafficCounter() { clear(); }

    // GroupStats::clear() also uses this for both of its directions, so a counter added here is
    // reset there too.
    void TrafficCounter::clear()
    {
        packets = 0;
        bytes = 0;
        errors = 0;
    }

    SV_CONFIG_DEFINE_TEXT_IO(TrafficCounter)
    SV_EVENT_DEFINE_WRAPPED(TrafficCounter)

    void from_json(const json& j, TrafficCounter& c)
    {
        c.clear();
        getOptional("packets", c.packets, j, 0);
        getOptional("bytes", c.bytes, j, 0);
        getOptional("errors", c.errors, j, 0);
    }

    void to_json(json& j, const TrafficCounter& c)
    {
        j = json::object();
        j["packets"] = c.packets;
        j["bytes"] = c.bytes;
        j["errors"] = c.errors;
    }

    GroupStats::GroupStats() { clear(); }

    void GroupStats::clear()
    {
        id.clear();
        // The nested counters reset themselves, which keeps their defaults in one place.
        rxTraffic.clear();
        txTraffic.clear();
    }

    SV_CONFIG_DEFINE_TEXT_IO(GroupStats)
    SV_EVENT_DEFINE_WRAPPED(GroupStats)

    void from_json(const json& j, GroupStats& c)
    {
        c.clear();
        getOptional("id", c.id, j, EMPTY_STRING);
        // Both counters were zeroed by clear() just before, so a direction that the text leaves
        // out shows zero traffic and not the figures of an earlier report.
        getNested("rxTraffic", c.rxTraffic, j);
        getNested("txTraffic", c.txTraffic, j);
    }

    void to_json(json& j, const GroupStats& c)
    {
        j = json::object();
        j["id"] = c.id;
        // The subscript creates a null entry and the TrafficCounter hook turns it into an object
        // in place, without a temporary. Each reference is used up before the next key is added.
        to_json(j["rxTraffic"], c.rxTraffic);
        to_json(j["txTraffic"], c.txTraffic);
    }

    // ---- TalkerInformation and GroupTalkers -------------------------------------------------------

    TalkerInformation::TalkerInformation() { clear(); }

    void TalkerInformation::clear()
    {
        alias.clear();
        nodeId.clear();
        rxFlags = 0;
        txPriority = 0;
        txId = 0;
        duplicateCount = 0;
        aliasSpecializer = 0;
        rxMuted = false;
        ssrc = 0;
        // matNone is repeated as the fallback in from_json, so a talker without this key reads as
        // one with no manufactured alias type.
        manufacturedAliasType = matNone;
    }

    SV_CONFIG_DEFINE_TEXT_IO(TalkerInformation)

    void from_json(const json& j, TalkerInformation& c)
    {
        c.clear();
        getOptional("alias", c.alias, j, EMPTY_STRING);
        getOptional("nodeId", c.nodeId, j, EMPTY_STRING);
        getOptional("rxFlags", c.rxFlags, j, 0);
        getOptional("txPriority", c.txPriority, j, 0);
        getOptional("txId", c.txId, j, 0);
        getOptional("duplicateCount", c.duplicateCount, j, 0);
        getOptional("aliasSpecializer", c.aliasSpecializer, j, 0);
        getOptional("rxMuted", c.rxMuted, j, false);
        getOptional("ssrc", c.ssrc, j, 0);
        getOptional("manufacturedAliasType", c.manufacturedAliasType, j, TalkerInformation::matNone);
    }

    void to_json(json& j, const TalkerInformation& c)
    {
        // A talker carries all ten keys, with zeros, false and empty texts included.
        j = json::object();
        j["alias"] = c.alias;
        j["nodeId"] = c.nodeId;
        j["rxFlags"] = c.rxFlags;
        j["txPriority"] = c.txPriority;
        j["txId"] = c.txId;
        j["duplicateCount"] = c.duplicateCount;
        j["aliasSpecializer"] = c.aliasSpecializer;
        j["rxMuted"] = c.rxMuted;
        j["ssrc"] = c.ssrc;
        j["manufacturedAliasType"] = enumValue(c.manufacturedAliasType);
    }

    GroupTalkers::GroupTalkers() { clear(); }

    void GroupTalkers::clear()
    {
        list.clear();
    }

    SV_CONFIG_DEFINE_TEXT_IO(GroupTalkers)

    void from_json(const json& j, GroupTalkers& c)
    {
        c.clear();
        // This overload takes no default: the list was emptied above, so talkers from an earlier
        // read cannot mix with the new ones.
        getOptional("list", c.list, j);
    }

    void to_json(json& j, const GroupTalkers& c)
    {
        j = json::object();
        json& arr = j["list"];
        // Set before the loop so that an empty list comes out as [] and not as null, which the
        // bare subscript would leave.
        arr = json::array();
        for (const auto& t : c.list)
        {
            // A fresh value for each talker, since it is moved into the array afterwards; the
            // array keeps the order of the list.
            json e;
            to_json(e, t);
            arr.push_back(std::move(e));
        }
    }
}
