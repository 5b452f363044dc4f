#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

class IConnection;
class Kestrix;
namespace ProtocolUtils
{
    class InboundMessage;
}

// Loop detection between relay servers: each server sends a check down each peer link; a server
// that receives one adds itself and passes it on wherever a stream message from that link would
// go. A check that comes back to the server that sent it has found a loop; the server with the
// smallest id of the loop drops one link of it.
// Runs on: kxMainQ; onPeerLoopDetectionCheck() is called on the links' I/O threads and only posts.
class LoopDetection
{
public:
    static constexpr size_t MAX_LOOP_PATH_ENTRIES = 16;

    explicit LoopDetection(Kestrix& kx) : _kx(kx) {}

    LoopDetection(const LoopDetection&) = delete;
    LoopDetection& operator=(const LoopDetection&) = delete;

    // Checks go out as often as peers are probed, unless loop detection is off.
    void checkIfDue();
    void checkForLoops();
    bool onPeerLoopDetectionCheck(uint64_t connectionId, std::unique_ptr<ProtocolUtils::InboundMessage> msg);
    void processLoopDetectionCheck(IConnection* link, const nlohmann::json& path);
    void onLoopDetected(uint64_t connectionId);

private:
    void sendCheck(IConnection* link, nlohmann::json& path);

    Kestrix& _kx;                   // borrowed: the owner
    uint64_t _lastLoopCheck = 0;
};
