#pragma once

#include <cstddef>
#include <cstdint>

class Leaf;

// What a relay link tells the owner of a stream it carries (a group). Always called on the link's
// queue "leafQ"; the token is the stream's client token.
class IStreamNotifications
{
public:
    typedef enum
    {
        drNoReason = 0,
        drNoLink = 1,
        drUnregistered = 2,
        drNotAllowed = 3,
        drGeneralDenial = 4
    } DisconnectedReason_t;

    virtual ~IStreamNotifications() = default;

    virtual void onStreamConnected(Leaf* leaf, uint16_t token) = 0;
    virtual void onStreamDisconnected(Leaf* leaf, uint16_t token, DisconnectedReason_t reason) = 0;
    // bytes are valid only during the call.
    virtual void onStreamBlobReceived(Leaf* leaf, uint16_t token, uint8_t* bytes, size_t size) = 0;
};
