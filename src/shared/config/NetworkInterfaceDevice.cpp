/*
 * Describes network interfaces and a list of them, and converts both to and from JSON. Reading
 * clears the target first and then takes each key with the same default that clear() sets; writing
 * starts from a fresh object and emits the same keys, so the two functions must change together
 * when a field is added. The list relies on the device's own conversions for its elements.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    // ---- NetworkInterfaceDevice -------------------------------------------------------------------

    NetworkInterfaceDevice::NetworkInterfaceDevice()
    {
        clear();
    }

    void NetworkInterfaceDevice::clear()
    {
        name.clear();
        friendlyName.clear();
        description.clear();
        // -1 marks a family that has not been set; from_json uses the same value for a missing
        // key.
        family = -1;
        address.clear();
        available = false;
        isLoopback = false;
        supportsMulticast = false;
        hardwareAddress.clear();
    }

    void NetworkInterfaceDevice::initForDocumenting()
    {
        // Starting from clear() means a field added later shows its default in the sample until it
        // is given a value here.
        clear();
        name = "en0";
        friendlyName = "Wi-Fi";
        description = "A wi-fi adapter";
        family = 1;
        address = "127.0.0.1";
        available = true;
        isLoopback = true;
        supportsMulticast = false;
        hardwareAddress = "DE:AD:BE:EF:01:02:03";
    }

    SV_CONFIG_DEFINE_TEXT_IO(NetworkInterfaceDevice)

    void from_json(const json& j, NetworkInterfaceDevice& c)
    {
        c.clear();
        getOptional("name", c.name, j, EMPTY_STRING);
        getOptional("friendlyName", c.friendlyName, j, EMPTY_STRING);
        getOptional("description", c.description, j, EMPTY_STRING);
        getOptional("family", c.family, j, -1);
        getOptional("address", c.address, j, EMPTY_STRING);
        getOptional("available", c.available, j, false);
        getOptional("isLoopback", c.isLoopback, j, false);
        getOptional("supportsMulticast", c.supportsMulticast, j, false);
        getOptional("hardwareAddress", c.hardwareAddress, j, EMPTY_STRING);
    }

    void to_json(json& j, const NetworkInterfaceDevice& c)
    {
        j = json::object();
        j["name"] = c.name;
        j["friendlyName"] = c.friendlyName;
        j["description"] = c.description;
        j["family"] = c.family;
        j["address"] = c.address;
        j["available"] = c.available;
        j["isLoopback"] = c.isLoopback;
        j["supportsMulticast"] = c.supportsMulticast;
        j["hardwareAddress"] = c.hardwareAddress;
    }

    // ---- ListOfNetworkInterfaceDevice -------------------------------------------------------------

    ListOfNetworkInterfaceDevice::ListOfNetworkInterfaceDevice()
    {
        clear();
    }

    void ListOfNetworkInterfaceDevice::clear()
    {
        list.clear();
    }

    SV_CONFIG_DEFINE_TEXT_IO(ListOfNetworkInterfaceDevice)

    void from_json(const json& j, ListOfNetworkInterfaceDevice& c)
    {
        c.clear();
        getOptional("list", c.list, j);
    }

    void to_json(json& j, const ListOfNetworkInterfaceDevice& c)
    {
        j = json::object();
        // Assigning the vector converts each element through the device's to_json; an empty list
        // is written as an empty array, so the key is still present.
        j["list"] = c.list;
    }
}
