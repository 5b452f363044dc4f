#pragma once

#include "ConfigurationObjects.h"

#include <cstddef>
#include <cstdint>
#include <set>

class GroupContext;
class GroupEncryption;
class GroupLinks;
class GroupSendPath;
class IGroupEngine;

// Runs on: engineMainQ. Application payloads beside voice: blobs (a 35-byte header naming source and
// target node, inside a 0x0779 extension block on audio groups, as a plain prefix on presence
// groups), raw datagrams, and RTP whose header fields the application gives, with the payload types
// it takes back itself.
class GroupPayloads
{
public:
    GroupPayloads(GroupContext& ctx, GroupLinks& links, GroupSendPath& sendPath, GroupEncryption& encryption);

    GroupPayloads(const GroupPayloads&) = delete;
    GroupPayloads& operator=(const GroupPayloads&) = delete;

    // With deleteBuffer the bytes are the group's, freed on every way out.
    bool sendBlob(const uint8_t* blob, size_t size, const char* pszJsonParams, bool deleteBuffer, bool internalSend);
    bool sendBlobWithInfo(const uint8_t* blob, size_t size, const ConfigurationObjects::BlobInfo& bi, bool internalSend);
    bool processAsBlob(const uint8_t* pBuffer, size_t buffSize);

    bool sendRaw(const uint8_t* raw, size_t size, bool deleteBuffer, bool skipRawTypeCheck);

    bool sendRtp(const uint8_t* payload, size_t size, const char* pszJsonParams, bool deleteBuffer);
    bool registerRtpHandler(uint16_t payloadId);
    bool unregisterRtpHandler(uint16_t payloadId);
    bool processAsHandledRtp(const uint8_t* pBuffer, size_t buffSize);
    const std::set<uint16_t>& getRegisteredRtpHandlers() const { return _registeredRtpHandlerPayloadIds; }

private:
    // A failure's event carries {"reason": failureReason}; the sent events carry no detail.
    void raisePacketEvent(void (IGroupEngine::*fn)(const char*, const char*), bool internalSend,
                          const char* failureReason = nullptr);

    GroupContext& _ctx;
    GroupLinks& _links;                     // borrowed: parts of the same group
    GroupSendPath& _sendPath;
    GroupEncryption& _encryption;

    std::set<uint16_t> _registeredRtpHandlerPayloadIds;
};
