#pragma once

#include <nlohmann/json.hpp>

class Leaf;

// What a relay link tells its owner (the engine). The detail document belongs to the link and is
// valid only during the call; its one member is "kestrixConnectionDetail". No lock of the link is
// held while any of these runs.
class ILeafNotifications
{
public:
    virtual ~ILeafNotifications() = default;

    // A pause before the next attempt (reason 2) or a wait for the network (reason 1).
    virtual void onLeafPausingConnectionAttempt(Leaf* leaf, void* ctx, const nlohmann::json* detail) = 0;
    // An attempt is about to resolve the relay's name.
    virtual void onLeafConnecting(Leaf* leaf, void* ctx, const nlohmann::json* detail) = 0;
    // The link is up (TLS and, where used, the WebSocket upgrade).
    virtual void onLeafConnected(Leaf* leaf, void* ctx, const nlohmann::json* detail) = 0;
    // An attempt failed or a live link ended; "reason" tells why.
    virtual void onLeafDisconnected(Leaf* leaf, void* ctx, const nlohmann::json* detail) = 0;
    // A round trip to the relay was measured.
    virtual void onLeafRoundtripReport(Leaf* leaf, void* ctx, const nlohmann::json* detail) = 0;
};
