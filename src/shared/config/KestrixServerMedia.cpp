/*
 * Sets defaults and reads JSON for the server's UDP streaming, websocket, advertising, reflector
 * and named identity settings. Each type is reset by clear(), both on construction and at the
 * start of from_json, and then filled key by key. Missing keys fall back to defaults in all of
 * these types except KestrixReflector, which throws when its id or one of its two addresses is
 * absent. Fallbacks repeat the values in clear(), so both places have to change together.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    namespace
    {
        // Used by both clear() and from_json, which keeps the two defaults equal. The text follows
        // the DNS-SD form: a service label and a protocol label, each with a leading underscore,
        // then the mDNS domain local with its closing dot.
        const char* const DEFAULT_ADVERTISED_SERVICE = "_kestrix._tcp.local.";
    }

    // ---- KestrixUdpStreamingIpvX --------------------------------------------------------------------

    KestrixUdpStreamingIpvX::KestrixUdpStreamingIpvX()
    {
        clear();
    }

    void KestrixUdpStreamingIpvX::clear()
    {
        enabled = true;
        external = NetworkAddress();
    }

    void from_json(const json& j, KestrixUdpStreamingIpvX& c)
    {
        c.clear();
        getOptional("enabled", c.enabled, j, true);
        getNested("external", c.external, j);
    }

    // ---- KestrixUdpStreaming ------------------------------------------------------------------------

    KestrixUdpStreaming::KestrixUdpStreaming()
    {
        clear();
    }

    void KestrixUdpStreaming::clear()
    {
        enabled = true;
        cryptoType = ctSharedKeyAes256FullIv;
        listenPort = 7444;
        keepaliveIntervalSecs = 15;
        // Both address families start enabled through their own type's defaults, so {"ipv6":
        // {"enabled": false}} turns off one and leaves the other as it was.
        ipv4 = KestrixUdpStreamingIpvX();
        ipv6 = KestrixUdpStreamingIpvX();
        priority = priVoice;
        // Priority and ttl are held directly here, not in a NetworkTxOptions, whose default ttl of
        // 1 would stop packets at the first router.
        ttl = 64;
    }

    void from_json(const json& j, KestrixUdpStreaming& c)
    {
        c.clear();
        getOptional("enabled", c.enabled, j, true);
        getOptional("cryptoType", c.cryptoType, j, KestrixUdpStreaming::ctSharedKeyAes256FullIv);
        getOptionalWithin("listenPort", c.listenPort, j, 7444, ConfigJson::MIN_PORT, ConfigJson::MAX_PORT);
        getOptional("keepaliveIntervalSecs", c.keepaliveIntervalSecs, j, 15);
        getNested("ipv4", c.ipv4, j);
        getNested("ipv6", c.ipv6, j);
        getOptional("priority", c.priority, j, priVoice);
        getOptional("ttl", c.ttl, j, 64);
    }

    // ---- KestrixWebsocketSettings -------------------------------------------------------------------

    KestrixWebsocketSettings::KestrixWebsocketSettings()
    {
        clear();
    }

    void KestrixWebsocketSettings::clear()
    {
        enabled = false;
        listenPort = 8443;
        certificate = SecurityCertificate();
        // With the default below, {"enabled": true} on its own gives a listener on 8443 that
        // requires TLS but asks for no client certificate.
        requireClientCertificate = false;
        requireTls = true;
    }

    void from_json(const json& j, KestrixWebsocketSettings& c)
    {
        c.clear();
        getOptional("enabled", c.enabled, j, false);
        getOptionalWithin("listenPort", c.listenPort, j, 8443, ConfigJson::MIN_PORT, ConfigJson::MAX_PORT);
        getNested("certificate", c.certificate, j);
        getOptional("requireClientCertificate", c.requireClientCertificate, j, false);
        getOptional("requireTls", c.requireTls, j, true);
    }

    // ---- KestrixAdvertisingSettings -----------------------------------------------------------------

    KestrixAdvertisingSettings::KestrixAdvertisingSettings()
    {
        clear();
    }

    void KestrixAdvertisingSettings::clear()
    {
        enabled = false;
        hostName.clear();
        serviceName = DEFAULT_ADVERTISED_SERVICE;
        interfaceName.clear();
        // Port 0 is reserved and names no real service port, so an unset port can be told from a
        // configured one. from_json passes the same 0 as its fallback.
        port = 0;
        ttl = 60;
    }

    void from_json(const json& j, KestrixAdvertisingSettings& c)
    {
        c.clear();
        getOptional("enabled", c.enabled, j, false);
        getOptional("hostName", c.hostName, j, EMPTY_STRING);
        getOptional("serviceName", c.serviceName, j, std::string(DEFAULT_ADVERTISED_SERVICE));
        getOptional("interfaceName", c.interfaceName, j, EMPTY_STRING);
        getOptionalWithin("port", c.port, j, 0, ConfigJson::MIN_PORT, ConfigJson::MAX_PORT);
        getOptional("ttl", c.ttl, j, 60);
    }

    // ---- KestrixReflector ---------------------------------------------------------------------------

    KestrixReflector::KestrixReflector()
    {
        clear();
    }

    void KestrixReflector::clear()
    {
        id.clear();
        rx = NetworkAddress();
        tx = NetworkAddress();
        multicastInterfaceName.clear();
        additionalTx.clear();
        directionRestriction = drNone;
    }

    // id, rx and tx must be present; a rx or tx that is present but not an object reads as an empty
    // address. A failure here empties the whole reflector list that holds the element.
    void from_json(const json& j, KestrixReflector& c)
    {
        c.clear();
        getRequired("id", c.id, j);
        // The pairs hold pointers to c's own members, so the loop writes straight into c.rx and
        // c.tx while both sides share one presence check. rx is handled first: {"id": "a", "rx":
        // {}} sets id and rx, then throws RequiredKeyError for tx, leaving c partly filled.
        for (auto side : {std::make_pair("rx", &c.rx), std::make_pair("tx", &c.tx)})
        {
            const json* v = findKey(j, side.first);
            if (v == nullptr)
                throw RequiredKeyError(side.first);
            // Called directly because the key is already known to be present.
            from_json(*v, *side.second);
        }
        // The optional keys come last, so they are not read at all when a required one is missing.
        getOptional("multicastInterfaceName", c.multicastInterfaceName, j, EMPTY_STRING);
        getOptional("additionalTx", c.additionalTx, j);
        getOptional("directionRestriction", c.directionRestriction, j, KestrixReflector::drNone);
    }

    // ---- NamedIdentity ------------------------------------------------------------------------------

    NamedIdentity::NamedIdentity()
    {
        clear();
    }

    void NamedIdentity::clear()
    {
        name.clear();
        certificate = SecurityCertificate();
    }

    void from_json(const json& j, NamedIdentity& c)
    {
        c.clear();
        // The name is optional, so an entry without one is accepted with an empty name instead of
        // failing as a reflector without an id does.
        getOptional("name", c.name, j, EMPTY_STRING);
        getNested("certificate", c.certificate, j);
    }
}
