/*
 * Defines the discovery settings as a tree: DiscoveryConfiguration holds one section per discovery
 * method plus the limits, and the sections hold TLS, advertising and address structures in turn.
 * Constructors, clear() and from_json work down this tree, each level relying on the one below.
 * from_json clears its target first, and the defaults it then passes for simple fields repeat
 * those in clear(), so the two have to be kept equal. to_json writes the same keys back.
 * DiscoveryManager::configure takes the finished tree and checks that the enabled sections are
 * complete.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    // ---- StringRestrictionList --------------------------------------------------------------------

    StringRestrictionList::StringRestrictionList()
    {
        // clear() empties only the element list, so the two kinds get their first values here.
        type = rtUndefined;
        elementsType = retGroupId;
        clear();
    }

    void StringRestrictionList::clear()
    {
        // type and elementsType keep their values: a cleared list is an empty list of the same
        // kind. from_json does reset them, through the defaults it passes.
        elements.clear();
    }

    SV_CONFIG_DEFINE_TEXT_IO(StringRestrictionList)

    void from_json(const json& j, StringRestrictionList& c)
    {
        c.clear();
        getOptional("type", c.type, j, rtUndefined);
        getOptional("elementsType", c.elementsType, j, retGroupId);
        getOptional("elements", c.elements, j);
    }

    void to_json(json& j, const StringRestrictionList& c)
    {
        j = json::object();
        j["type"] = enumValue(c.type);
        j["elementsType"] = enumValue(c.elementsType);
        j["elements"] = c.elements;
    }

    // ---- Tls --------------------------------------------------------------------------------------

    Tls::Tls()
    {
        clear();
    }

    void Tls::clear()
    {
        // The strict choice is the starting point: peers are verified and self-signed certificates
        // are not allowed until a document says otherwise. DiscoveryManager::configure logs a
        // warning when an enabled corvane or trellisware section has verifyPeers off.
        verifyPeers = true;
        allowSelfSignedCertificates = false;
        caCertificates.clear();
        subjectRestrictions.clear();
        issuerRestrictions.clear();
        crlSerials.clear();
    }

    SV_CONFIG_DEFINE_TEXT_IO(Tls)

    void from_json(const json& j, Tls& c)
    {
        c.clear();
        // The default has to stay true, as in clear(): a document that does not mention the key
        // must not switch verification off.
        getOptional("verifyPeers", c.verifyPeers, j, true);
        getOptional("allowSelfSignedCertificates", c.allowSelfSignedCertificates, j, false);
        getOptional("caCertificates", c.caCertificates, j);
        // Each restriction list is an object of its own with "type", "elementsType" and
        // "elements", whereas caCertificates and crlSerials are read straight into their members.
        getNested("subjectRestrictions", c.subjectRestrictions, j);
        getNested("issuerRestrictions", c.issuerRestrictions, j);
        getOptional("crlSerials", c.crlSerials, j);
    }

    void to_json(json& j, const Tls& c)
    {
        j = json::object();
        j["verifyPeers"] = c.verifyPeers;
        j["allowSelfSignedCertificates"] = c.allowSelfSignedCertificates;
        j["caCertificates"] = c.caCertificates;
        // The assignment uses to_json for StringRestrictionList, so the nested layout is decided
        // there and not here.
        j["subjectRestrictions"] = c.subjectRestrictions;
        j["issuerRestrictions"] = c.issuerRestrictions;
        j["crlSerials"] = c.crlSerials;
    }

    // ---- Advertising ------------------------------------------------------------------------------

    Advertising::Advertising()
    {
        clear();
    }

    void Advertising::clear()
    {
        // Advertising is off until asked for, yet the interval is filled in all the same: a
        // document that only sets "enabled" to true gets 20000 ms, or 20 seconds.
        enabled = false;
        intervalMs = 20000;
        alwaysAdvertise = false;
    }

    SV_CONFIG_DEFINE_TEXT_IO(Advertising)

    void from_json(const json& j, Advertising& c)
    {
        c.clear();
        getOptional("enabled", c.enabled, j, false);
        getOptional("intervalMs", c.intervalMs, j, 20000);
        getOptional("alwaysAdvertise", c.alwaysAdvertise, j, false);
    }

    void to_json(json& j, const Advertising& c)
    {
        j = json::object();
        j["enabled"] = c.enabled;
        j["intervalMs"] = c.intervalMs;
        j["alwaysAdvertise"] = c.alwaysAdvertise;
    }

    // ---- DiscoveryCorvane -------------------------------------------------------------------------

    DiscoveryCorvane::DiscoveryCorvane()
    {
        clear();
    }

    void DiscoveryCorvane::clear()
    {
        enabled = false;
        interfaceName.clear();
        security.clear();
        // Clearing does not mean turning the checks off: verifyPeers goes back to true.
        tls.clear();
    }

    SV_CONFIG_DEFINE_TEXT_IO(DiscoveryCorvane)

    void from_json(const json& j, DiscoveryCorvane& c)
    {
        c.clear();
        getOptional("enabled", c.enabled, j, false);
        getNested("tls", c.tls, j);
        // An enabled section needs this key: DiscoveryManager::configure refuses it while the
        // certificate or the private key is empty.
        getNested("security", c.security, j);
        // The interface name may stay empty here and still pass DiscoveryManager::configure, while
        // enabled SSDP, SAP and CISTECH sections must name one.
        getOptional("interfaceName", c.interfaceName, j, EMPTY_STRING);
    }

    void to_json(json& j, const DiscoveryCorvane& c)
    {
        j = json::object();
        j["enabled"] = c.enabled;
        j["interfaceName"] = c.interfaceName;
        j["security"] = c.security;
        j["tls"] = c.tls;
    }

    // ---- DiscoverySsdp ----------------------------------------------------------------------------

    namespace
    {
        // Runs after the address key whatever its state, so a reader never leaves the socket unset.
        void fillInAddress(NetworkAddress& a, const char* defaultAddress, int32_t defaultPort)
        {
            // Address and port are judged separately. A document with only port 5000 keeps 5000
            // and gets the default address; one with an address and port 0 keeps the address and
            // gets the default port.
            if (a.address.empty())
                a.address = defaultAddress;
            // Negative numbers count as not given, just like 0.
            if (a.port < 1)
                a.port = defaultPort;
        }
    }

    DiscoverySsdp::DiscoverySsdp()
    {
        clear();
    }

    void DiscoverySsdp::clear()
    {
        enabled = false;
        interfaceName.clear();
        // No default address is put in at this point. It comes from fillInAddress in from_json, so
        // an object built in code has none until its owner sets one.
        address.clear();
        searchTerms.clear();
        ageTimeoutMs = 30000;
        advertising.clear();
    }

    SV_CONFIG_DEFINE_TEXT_IO(DiscoverySsdp)

    void from_json(const json& j, DiscoverySsdp& c)
    {
        c.clear();
        getOptional("enabled", c.enabled, j, false);
        getOptional("interfaceName", c.interfaceName, j, EMPTY_STRING);
        getNested("address", c.address, j);
        fillInAddress(c.address, "255.255.255.255", 1900);
        getOptional("searchTerms", c.searchTerms, j);
        getOptional("ageTimeoutMs", c.ageTimeoutMs, j, 30000);
        getNested("advertising", c.advertising, j);
    }

    void to_json(json& j, const DiscoverySsdp& c)
    {
        j = json::object();
        j["enabled"] = c.enabled;
        j["interfaceName"] = c.interfaceName;
        // Writes the address as it stands now, so a default filled in by from_json appears in the
        // output as if the document had named it.
        j["address"] = c.address;
        j["searchTerms"] = c.searchTerms;
        j["ageTimeoutMs"] = c.ageTimeoutMs;
        j["advertising"] = c.advertising;
    }

    // ---- DiscoverySap -----------------------------------------------------------------------------

    DiscoverySap::DiscoverySap()
    {
        clear();
    }

    void DiscoverySap::clear()
    {
        enabled = false;
        interfaceName.clear();
        address.clear();
        ageTimeoutMs = 30000;
        advertising.clear();
        // Goes back to the built-in salt and not to an empty string, the same value from_json
        // gives for a missing key.
        digestSalt = DEFAULT_DIGEST_SALT;
    }

    SV_CONFIG_DEFINE_TEXT_IO(DiscoverySap)

    void from_json(const json& j, DiscoverySap& c)
    {
        c.clear();
        getOptional("enabled", c.enabled, j, false);
        getOptional("interfaceName", c.interfaceName, j, EMPTY_STRING);
        getNested("address", c.address, j);
        // SAP has defaults of its own. DiscoveryManager::start uses the resulting address both to
        // receive and to send, whereas the SSDP address is only listened on.
        fillInAddress(c.address, "224.2.127.254", 9875);
        getOptional("ageTimeoutMs", c.ageTimeoutMs, j, 30000);
        getNested("advertising", c.advertising, j);
        getOptional("digestSalt", c.digestSalt, j, std::string(DiscoverySap::DEFAULT_DIGEST_SALT));
    }

    void to_json(json& j, const DiscoverySap& c)
    {
        j = json::object();
        j["enabled"] = c.enabled;
        j["interfaceName"] = c.interfaceName;
        j["address"] = c.address;
        j["ageTimeoutMs"] = c.ageTimeoutMs;
        j["advertising"] = c.advertising;
        j["digestSalt"] = c.digestSalt;
    }

    // ---- DiscoveryCistech -------------------------------------------------------------------------

    DiscoveryCistech::DiscoveryCistech()
    {
        clear();
    }

    void DiscoveryCistech::clear()
    {
        enabled = false;
        interfaceName.clear();
        address.clear();
        ageTimeoutMs = 30000;
    }

    SV_CONFIG_DEFINE_TEXT_IO(DiscoveryCistech)

    void from_json(const json& j, DiscoveryCistech& c)
    {
        c.clear();
        getOptional("enabled", c.enabled, j, false);
        getOptional("interfaceName", c.interfaceName, j, EMPTY_STRING);
        // No fillInAddress follows, unlike for SSDP and SAP: this function adds no default for an
        // address or port the document leaves out.
        getNested("address", c.address, j);
        getOptional("ageTimeoutMs", c.ageTimeoutMs, j, 30000);
    }

    void to_json(json& j, const DiscoveryCistech& c)
    {
        j = json::object();
        j["enabled"] = c.enabled;
        j["interfaceName"] = c.interfaceName;
        j["address"] = c.address;
        j["ageTimeoutMs"] = c.ageTimeoutMs;
    }

    // ---- DiscoveryTrellisware ---------------------------------------------------------------------

    DiscoveryTrellisware::DiscoveryTrellisware()
    {
        clear();
    }

    void DiscoveryTrellisware::clear()
    {
        enabled = false;
        security.clear();
        tls.clear();
    }

    SV_CONFIG_DEFINE_TEXT_IO(DiscoveryTrellisware)

    void from_json(const json& j, DiscoveryTrellisware& c)
    {
        // This section has no interface or address to read: DiscoveryManager starts it through the
        // platform's service discovery and not with a socket of its own.
        c.clear();
        getOptional("enabled", c.enabled, j, false);
        getNested("security", c.security, j);
        getNested("tls", c.tls, j);
    }

    void to_json(json& j, const DiscoveryTrellisware& c)
    {
        j = json::object();
        j["enabled"] = c.enabled;
        j["security"] = c.security;
        j["tls"] = c.tls;
    }

    // ---- DiscoveryLimits ----------------------------------------------------------------------------

    DiscoveryLimits::DiscoveryLimits()
    {
        clear();
    }

    void DiscoveryLimits::clear()
    {
        maxGroups = 16384;
        maxGroupsPerSender = 4096;
        // One sender's share is smaller than the total, so it takes several to fill the table.
        // With these defaults, 4096 assets need at least eight senders at 512 each, or two gateway
        // addresses at 2048 each.
        maxAssets = 4096;
        maxAssetsPerSender = 512;
        maxGatewayAssetsPerAddress = 2048;
        maxServices = 256;
        maxConcurrentFetches = 4;
        fetchRetryIntervalMs = 1000;
        maxQueuedPackets = 1024;
        warningIntervalMs = 60000;
    }

    SV_CONFIG_DEFINE_TEXT_IO(DiscoveryLimits)

    void from_json(const json& j, DiscoveryLimits& c)
    {
        c.clear();
        // No range is applied in this function. DiscoveryManager::bound looks at the value later
        // and uses the built-in default in place of a limit below 1.
        getOptional("maxGroups", c.maxGroups, j, 16384);
        getOptional("maxGroupsPerSender", c.maxGroupsPerSender, j, 4096);
        getOptional("maxAssets", c.maxAssets, j, 4096);
        getOptional("maxAssetsPerSender", c.maxAssetsPerSender, j, 512);
        getOptional("maxGatewayAssetsPerAddress", c.maxGatewayAssetsPerAddress, j, 2048);
        getOptional("maxServices", c.maxServices, j, 256);
        getOptional("maxConcurrentFetches", c.maxConcurrentFetches, j, 4);
        getOptional("fetchRetryIntervalMs", c.fetchRetryIntervalMs, j, 1000);
        getOptional("maxQueuedPackets", c.maxQueuedPackets, j, 1024);
        // DiscoveryManager::configure treats this one differently from the limits that go through
        // bound(): 0 is kept, and only a negative value is replaced by the built-in 60000.
        getOptional("warningIntervalMs", c.warningIntervalMs, j, 60000);
    }

    void to_json(json& j, const DiscoveryLimits& c)
    {
        j = json::object();
        j["maxGroups"] = c.maxGroups;
        j["maxGroupsPerSender"] = c.maxGroupsPerSender;
        j["maxAssets"] = c.maxAssets;
        j["maxAssetsPerSender"] = c.maxAssetsPerSender;
        j["maxGatewayAssetsPerAddress"] = c.maxGatewayAssetsPerAddress;
        j["maxServices"] = c.maxServices;
        j["maxConcurrentFetches"] = c.maxConcurrentFetches;
        j["fetchRetryIntervalMs"] = c.fetchRetryIntervalMs;
        j["maxQueuedPackets"] = c.maxQueuedPackets;
        j["warningIntervalMs"] = c.warningIntervalMs;
    }

    // ---- DiscoveryConfiguration -------------------------------------------------------------------

    DiscoveryConfiguration::DiscoveryConfiguration()
    {
        clear();
    }

    void DiscoveryConfiguration::clear()
    {
        // Each section resets its own fields, so a new field in one of them needs no change here,
        // but a new section needs a line here, in from_json and in to_json.
        corvane.clear();
        ssdp.clear();
        sap.clear();
        cistech.clear();
        trellisware.clear();
        limits.clear();
    }

    SV_CONFIG_DEFINE_TEXT_IO(DiscoveryConfiguration)

    void from_json(const json& j, DiscoveryConfiguration& c)
    {
        // This leaves the enabled flag of each discovery method false, so a method runs only if
        // the document switches it on.
        c.clear();
        getNested("corvane", c.corvane, j);
        getNested("ssdp", c.ssdp, j);
        getNested("sap", c.sap, j);
        getNested("cistech", c.cistech, j);
        getNested("trellisware", c.trellisware, j);
        getNested("limits", c.limits, j);
    }

    void to_json(json& j, const DiscoveryConfiguration& c)
    {
        j = json::object();
        // Sections are written whether enabled or not, so the settings of a disabled one are still
        // there after a round trip through JSON.
        j["corvane"] = c.corvane;
        j["ssdp"] = c.ssdp;
        j["sap"] = c.sap;
        j["cistech"] = c.cistech;
        j["trellisware"] = c.trellisware;
        j["limits"] = c.limits;
    }
}
