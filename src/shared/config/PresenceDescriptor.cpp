/*
 * Turns a presence record and its parts (groups, location, connectivity, power) into JSON and
 * back. Each reader clears its target and then fills it key by key; PresenceDescriptor's reader
 * and writer hand the nested parts to the functions of their own types. Some parts have a state
 * that means "nothing known", and their writers then return without touching the target, which the
 * parent has already created as null. The self flag is local knowledge: it is written only when
 * true and dropped from records that came over the network.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    SV_CONFIG_DECLARE_JSON_HOOKS(PresenceDescriptorGroupItem)
    SV_CONFIG_DECLARE_JSON_HOOKS(Location)
    SV_CONFIG_DECLARE_JSON_HOOKS(Connectivity)
    SV_CONFIG_DECLARE_JSON_HOOKS(Power)
    SV_CONFIG_DECLARE_JSON_HOOKS(PresenceDescriptor)


    // ---- PresenceDescriptorGroupItem --------------------------------------------------------------

    PresenceDescriptorGroupItem::PresenceDescriptorGroupItem() { clear(); }

    void PresenceDescriptorGroupItem::clear()
    {
        groupId.clear();
        alias.clear();
        status = 0;
    }

    // Sample values for documentation. Every field is assigned, so no clear() is needed first;
    // PresenceDescriptor's version does need one, because it appends to a list.
    void PresenceDescriptorGroupItem::initForDocumenting()
    {
        groupId = "{123-456}";
        alias = "MYALIAS";
        status = 0;
    }

    SV_CONFIG_DEFINE_TEXT_IO(PresenceDescriptorGroupItem)

    void from_json(const json& j, PresenceDescriptorGroupItem& c)
    {
        c.clear();
        getOptional("groupId", c.groupId, j, EMPTY_STRING);
        getOptional("alias", c.alias, j, EMPTY_STRING);
        getOptional("status", c.status, j, 0);
    }

    void to_json(json& j, const PresenceDescriptorGroupItem& c)
    {
        j = json::object();
        j["groupId"] = c.groupId;
        j["alias"] = c.alias;
        j["status"] = c.status;
    }

    // ---- Location ---------------------------------------------------------------------------------

    Location::Location() { clear(); }

    // INVALID_LOCATION_VALUE marks a number as not known. The reader uses it as the fallback for
    // the optional numbers and the writer tests for it, so all three places must use the same
    // constant.
    void Location::clear()
    {
        ts = 0;
        latitude = INVALID_LOCATION_VALUE;
        longitude = INVALID_LOCATION_VALUE;
        altitude = INVALID_LOCATION_VALUE;
        direction = INVALID_LOCATION_VALUE;
        speed = INVALID_LOCATION_VALUE;
    }

    void Location::initForDocumenting()
    {
        ts = 123456;
        latitude = 123.456;
        longitude = 456.789;
        altitude = 123.0;
        direction = 1.0;
        speed = 1234.0;
    }

    SV_CONFIG_DEFINE_TEXT_IO(Location)

    // Latitude and longitude are required: without both there is no position at all.
    void from_json(const json& j, Location& c)
    {
        // Clearing first also covers a read that stops at a missing coordinate: whichever
        // coordinate was not reached still holds the marker, so to_json treats the object as
        // having no position.
        c.clear();
        getOptional("ts", c.ts, j, 0);
        getRequired("latitude", c.latitude, j);
        getRequired("longitude", c.longitude, j);
        getOptional("altitude", c.altitude, j, Location::INVALID_LOCATION_VALUE);
        getOptional("direction", c.direction, j, Location::INVALID_LOCATION_VALUE);
        getOptional("speed", c.speed, j, Location::INVALID_LOCATION_VALUE);
    }

    // Leaves the target untouched (null) when there is no position.
    void to_json(json& j, const Location& c)
    {
        // One unknown coordinate is enough to drop the whole record, its timestamp and speed
        // included. Exact comparison of the numbers works because the marker is assigned from the
        // constant and not calculated.
        if (c.latitude == Location::INVALID_LOCATION_VALUE || c.longitude == Location::INVALID_LOCATION_VALUE)
            return;
        j = json::object();
        j["latitude"] = c.latitude;
        j["longitude"] = c.longitude;
        // Optional members are left out when they hold their "not known" value. The reader's
        // fallbacks restore the same values, so the omission loses nothing.
        if (c.ts != 0)
            j["ts"] = c.ts;
        if (c.altitude != Location::INVALID_LOCATION_VALUE)
            j["altitude"] = c.altitude;
        if (c.speed != Location::INVALID_LOCATION_VALUE)
            j["speed"] = c.speed;
        if (c.direction != Location::INVALID_LOCATION_VALUE)
            j["direction"] = c.direction;
    }

    // ---- Connectivity -----------------------------------------------------------------------------

    Connectivity::Connectivity() { clear(); }

    void Connectivity::clear()
    {
        type = 0;
        strength = 0;
        rating = 0;
    }

    void Connectivity::initForDocumenting()
    {
        type = 1;
        strength = 2;
        rating = 3;
    }

    SV_CONFIG_DEFINE_TEXT_IO(Connectivity)

    void from_json(const json& j, Connectivity& c)
    {
        c.clear();
        getOptional("type", c.type, j, 0);
        getOptional("strength", c.strength, j, 0);
        getOptional("rating", c.rating, j, 0);
    }

    // A type of 0 means no connectivity information: the target stays null.
    void to_json(json& j, const Connectivity& c)
    {
        if (c.type == 0)
            return;
        // Only type decides whether there is a record: type 0 with strength 5 writes nothing,
        // while type 1 with strength 0 writes all three members, zeros included.
        j = json::object();
        j["type"] = c.type;
        j["strength"] = c.strength;
        j["rating"] = c.rating;
    }

    // ---- Power ------------------------------------------------------------------------------------

    Power::Power() { clear(); }

    void Power::clear()
    {
        source = 0;
        state = 0;
        level = 0;
    }

    void Power::initForDocumenting()
    {
    }

    SV_CONFIG_DEFINE_TEXT_IO(Power)

    void from_json(const json& j, Power& c)
    {
        c.clear();
        getOptional("source", c.source, j, 0);
        getOptional("state", c.state, j, 0);
        getOptional("level", c.level, j, 0);
    }

    // Any non-zero value is information (a battery level of 0 included); all zero means no record.
    void to_json(json& j, const Power& c)
    {
        if (c.source == 0 && c.state == 0 && c.level == 0)
            return;
        // One non-zero field brings out all three: source 1, state 0, level 0 is written in full,
        // so a reader can tell a level of 0 from no record.
        j = json::object();
        j["source"] = c.source;
        j["state"] = c.state;
        j["level"] = c.level;
    }

    // ---- PresenceDescriptor -----------------------------------------------------------------------

    PresenceDescriptor::PresenceDescriptor() { clear(); }

    void PresenceDescriptor::clear()
    {
        self = false;
        ts = 0;
        nextUpdate = 0;
        identity.clear();
        comment.clear();
        disposition = 0;
        groupAliases.clear();
        location.clear();
        custom.clear();
        announceOnReceive = false;
        connectivity.clear();
        power.clear();
    }

    // Builds a sample record with one group. Identity and power keep what clear() gives them.
    void PresenceDescriptor::initForDocumenting()
    {
        // Without this, a second call would append another sample group to the list.
        clear();
        self = true;
        ts = 123;
        nextUpdate = 0;
        comment = "This is a comment";
        disposition = 123;
        PresenceDescriptorGroupItem item;
        item.initForDocumenting();
        groupAliases.push_back(item);
        location.initForDocumenting();
        // A string that happens to hold JSON text: custom is read and written as a string, not as
        // a nested object.
        custom = "{}";
        announceOnReceive = true;
        connectivity.initForDocumenting();
    }

    // Returns false when the text cannot be read into the object. A caller passing on a peer's
    // record must set fromNetwork, since the reader itself accepts whatever "self" the document
    // carries.
    bool PresenceDescriptor::deserialize(const char* text, bool fromNetwork)
    {
        if (!ConfigJson::deserializeObject(*this, text))
            return false;
        // Runs after the read, which would otherwise overwrite it. A peer's {"self": true} thus
        // ends as false here, while the same text read locally stays true.
        if (fromNetwork)
            self = false;
        return true;
    }

    std::string PresenceDescriptor::serialize(int indent) const
    {
        return ConfigJson::serializeObject(*this, indent);
    }

    void from_json(const json& j, PresenceDescriptor& c)
    {
        c.clear();
        getOptional("self", c.self, j, false);
        getOptional("ts", c.ts, j, 0);
        getOptional("nextUpdate", c.nextUpdate, j, 0);
        getNested("identity", c.identity, j);
        getOptional("comment", c.comment, j, EMPTY_STRING);
        getOptional("disposition", c.disposition, j, 0);
        getOptional("groupAliases", c.groupAliases, j);
        getNested("location", c.location, j);
        getOptional("custom", c.custom, j, EMPTY_STRING);
        getOptional("announceOnReceive", c.announceOnReceive, j, false);
        getNested("connectivity", c.connectivity, j);
        getNested("power", c.power, j);
    }

    void to_json(json& j, const PresenceDescriptor& c)
    {
        j = json::object();
        j["ts"] = c.ts;
        j["nextUpdate"] = c.nextUpdate;
        j["disposition"] = c.disposition;
        j["comment"] = c.comment;
        j["custom"] = c.custom;
        j["announceOnReceive"] = c.announceOnReceive;
        // Each nested writer fills the slot that operator[] has just created. For a part with
        // nothing to tell, the key therefore still appears, with the value null.
        to_json(j["identity"], c.identity);
        json& groups = j["groupAliases"];
        // Set before the loop so that a record without groups gives [] and not null. The reference
        // is last used in the loop, before further keys are added to j.
        groups = json::array();
        for (const auto& g : c.groupAliases)
        {
            json e;
            to_json(e, g);
            groups.push_back(std::move(e));
        }
        to_json(j["location"], c.location);
        to_json(j["connectivity"], c.connectivity);
        to_json(j["power"], c.power);
        // Left out when false, which is also the reader's fallback.
        if (c.self)
            j["self"] = true;
    }
}
