#pragma once

// Settings that both services (the bridge service and the relay server) hold in their configuration
// documents with the same keys and defaults. Readers only: the services never write these documents.
// FipsCryptoSettings, also shared, is the engine's class (ConfigurationObjectsTlsCerts.h).

#include "ConfigurationObjects.h"

namespace ConfigurationObjects
{
    /** The TCP health-check responder's settings; the responder itself is a service class. */
    class ExternalHealthCheckResponder : public ConfigurationObjectBase
    {
    public:
        int32_t listenPort = 0;         // 0: no responder
        bool immediateClose = true;     // false: a probe connection is held until the prober closes it

        ExternalHealthCheckResponder();
        void clear();
    };

    /** Network side of the network state machine. */
    class NsmNetworking : public ConfigurationObjectBase
    {
    public:
        std::string interfaceName;
        NetworkAddress address;
        int32_t ttl = 1;
        int32_t tos = 56;
        int32_t txOversend = 0;
        TransportImpairment rxImpairment;
        TransportImpairment txImpairment;
        std::string cryptoPassword;

        NsmNetworking();
        void clear();
    };

    /** Settings of the network state machine. */
    class NsmConfiguration : public ConfigurationObjectBase
    {
    public:
        std::string id;
        bool favorUptime = false;
        NsmNetworking networking;
        std::vector<std::string> resources;
        int32_t tokenStart = 1000000;
        int32_t tokenEnd = 2000000;
        int32_t intervalSecs = 1;
        int32_t transitionSecsFactor = 3;

        NsmConfiguration();
        void clear();
    };
}
