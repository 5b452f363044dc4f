/*
 * Gives three settings objects their defaults and reads them from JSON. The constructors call
 * clear(), and from_json calls it again first, so a reused object keeps nothing from an earlier
 * document. from_json then hands the defaults of the simple fields to getOptional a second time,
 * so those defaults stand in two places and have to be changed together.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    // ---- ExternalHealthCheckResponder ---------------------------------------------------------------

    ExternalHealthCheckResponder::ExternalHealthCheckResponder()
    {
        clear();
    }

    void ExternalHealthCheckResponder::clear()
    {
        listenPort = 0;
        immediateClose = true;
    }

    void from_json(const json& j, ExternalHealthCheckResponder& c)
    {
        c.clear();
        // The default of 0 is passed apart from the accepted range, MIN_PORT to MAX_PORT.
        getOptionalWithin("listenPort", c.listenPort, j, 0, ConfigJson::MIN_PORT, ConfigJson::MAX_PORT);
        getOptional("immediateClose", c.immediateClose, j, true);
    }

    // ---- NsmNetworking ------------------------------------------------------------------------------

    NsmNetworking::NsmNetworking()
    {
        clear();
    }

    void NsmNetworking::clear()
    {
        interfaceName.clear();
        address = NetworkAddress();
        // Changing this to 4 here alone would affect new objects only: a document without "ttl"
        // would still get the 1 given in from_json.
        ttl = 1;
        tos = 56;
        txOversend = 0;
        rxImpairment = TransportImpairment();
        txImpairment = TransportImpairment();
        cryptoPassword.clear();
    }

    void from_json(const json& j, NsmNetworking& c)
    {
        c.clear();
        getOptional("interfaceName", c.interfaceName, j, EMPTY_STRING);
        getNested("address", c.address, j);
        getOptional("ttl", c.ttl, j, 1);
        getOptional("tos", c.tos, j, 56);
        getOptional("txOversend", c.txOversend, j, 0);
        getNested("rxImpairment", c.rxImpairment, j);
        getNested("txImpairment", c.txImpairment, j);
        getOptional("cryptoPassword", c.cryptoPassword, j, EMPTY_STRING);
    }

    // ---- NsmConfiguration ---------------------------------------------------------------------------

    NsmConfiguration::NsmConfiguration()
    {
        clear();
    }

    void NsmConfiguration::clear()
    {
        id.clear();
        favorUptime = false;
        // A fresh NsmNetworking brings ttl back to 1, tos to 56 and both impairments to their own
        // defaults.
        networking = NsmNetworking();
        resources.clear();
        tokenStart = 1000000;
        tokenEnd = 2000000;
        intervalSecs = 1;
        transitionSecsFactor = 3;
    }

    void from_json(const json& j, NsmConfiguration& c)
    {
        c.clear();
        getOptional("id", c.id, j, EMPTY_STRING);
        getOptional("favorUptime", c.favorUptime, j, false);
        getNested("networking", c.networking, j);
        getOptional("resources", c.resources, j);
        // Each key falls back by itself: a document giving only "tokenStart" as 1500000 still gets
        // 2000000 as tokenEnd.
        getOptional("tokenStart", c.tokenStart, j, 1000000);
        getOptional("tokenEnd", c.tokenEnd, j, 2000000);
        getOptional("intervalSecs", c.intervalSecs, j, 1);
        getOptional("transitionSecsFactor", c.transitionSecsFactor, j, 3);
    }
}
