#pragma once
// The group documents the engine's group tests create.

#include <nlohmann/json.hpp>

#include <string>

namespace EngineTest
{
    // An audio group on the multicast address given; every audio group has a transmit codec so that
    // its mixing encoder exists. A framing of 0 leaves the codec's own.
    inline nlohmann::json audioGroup(const std::string& id, const std::string& address, int port, int framingMs = 0)
    {
        nlohmann::json txAudio = {{"encoder", 1}, {"enabled", true}};
        if (framingMs > 0)
        {
            txAudio["framingMs"] = framingMs;
        }
        return nlohmann::json{{"id", id},
                              {"type", 1},
                              {"name", id},
                              {"rx", {{"address", address}, {"port", port}}},
                              {"tx", {{"address", address}, {"port", port}}},
                              {"txAudio", txAudio},
                              {"audio", {{"enabled", false}}}};
    }
}
