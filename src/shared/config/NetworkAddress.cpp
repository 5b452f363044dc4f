/*
 * Keeps an address with its port and converts the pair to and from JSON. Port 0 is both the
 * cleared value and the reading fallback; the limits passed apply to configured ports.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    NetworkAddress::NetworkAddress()
    {
        clear();
    }

    void NetworkAddress::clear()
    {
        address.clear();
        port = 0;
    }

    SV_CONFIG_DEFINE_TEXT_IO(NetworkAddress)

    void from_json(const json& j, NetworkAddress& c)
    {
        c.clear();
        getOptional("address", c.address, j, EMPTY_STRING);
        getOptionalNoted("port", c.port, j, 0, ConfigJson::MIN_PORT, ConfigJson::MAX_PORT);
    }

    void to_json(json& j, const NetworkAddress& c)
    {
        j = json::object();
        j["address"] = c.address;
        j["port"] = c.port;
    }
}
