#pragma once

// Event payloads, reports and device descriptors that the engine hands to the application or takes
// from it.

#include "ConfigurationObjectsGroup.h"
#include "ConfigurationObjectsPolicy.h"

namespace ConfigurationObjects
{
    /** One IP network interface as the host reports it. */
    class NetworkInterfaceDevice : public ConfigurationObjectBase
    {
    public:
        std::string name;
        std::string friendlyName;
        std::string description;
        int32_t family = -1;            // socket address family of `address`; -1: none given
        std::string address;
        bool available = false;
        bool isLoopback = false;
        bool supportsMulticast = false;
        std::string hardwareAddress;

        NetworkInterfaceDevice();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;

        /** Fills sample values; the object is not marked as documenting. */
        void initForDocumenting() override;
    };

    /** The document {"list": [...]} of network interfaces. */
    class ListOfNetworkInterfaceDevice : public ConfigurationObjectBase
    {
    public:
        std::vector<NetworkInterfaceDevice> list;

        ListOfNetworkInterfaceDevice();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };
}
