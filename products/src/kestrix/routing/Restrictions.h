#pragma once

#include "ConfigurationObjectsKestrixServer.h"

#include <openssl/x509.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

class Connection;
class Kestrix;

// What the configuration lets through: group ids under the group restrictions and their access
// policy, a far end's certificate per group (extended restrictions) and at the handshake, peer
// domains (and the ids the server gives domain names), multicast address pairs, and the salt of
// stream-id privacy.
// Runs on: set up by the owner's start (its caller's thread); read from "kxMainQ", the I/O threads
// and the handshake thread. The domain ids are guarded by their locks; the rest is fixed at start.
class Restrictions
{
public:
    explicit Restrictions(Kestrix& kx) : _kx(kx) {}

    Restrictions(const Restrictions&) = delete;
    Restrictions& operator=(const Restrictions&) = delete;

    // The domain ids of a start: the server's own and those of the allowed and blocked domains.
    void startDomains();
    // The group ids of the restrictions, as the configuration holds them once upper-cased.
    void loadGroupRestrictions(const std::vector<std::string>& upperCasedIds);
    bool validateExtendedGroupRestrictions();
    bool setupStreamIdPrivacySalt();

    bool isGroupAllowed(const char* id) const;
    bool isDomainAllowed(const char* domainName);
    bool isMulticastReflectionAllowed(const char* rxAddress, int rxPort, const char* txAddress, int txPort) const;
    // Null when the far end may register the stream, else the refusal the answer carries.
    const char* extendedGroupRestrictionRefusal(Connection* connection, const char* transformedStreamId) const;
    // The certificate restrictions of the TLS settings over a far end's subject and issuer.
    bool areTlsCertificateRestrictionsMet(X509* cert) const;

    uint64_t getDomainIdForName(const char* meshName);
    uint64_t myDomainId() const { return _myDomainId; }
    const std::set<std::string>& groupRestrictionsSet() const { return _groupRestrictionsSet; }
    const std::string& getStreamIdPrivacySalt() const { return _streamIdPrivacySalt; }

    // Stream keys, group and domain ids, server names and serials are compared without regard to
    // case: the server keeps them upper-cased.
    static std::string upperCased(const std::string& text);
    static bool regexVerifyPattern(const char* regexPattern, std::string& errMsg);
    static bool regexContentSearch(const char* content, const char* regexPattern);
    // The allow and deny rules of the extended restrictions over one certificate text; an empty
    // list type admits.
    static bool isTextAllowedByRestrictionList(const ConfigurationObjects::StringRestrictionList& list,
                                               const char* text);

private:
    Kestrix& _kx;                                       // borrowed: the owner
    std::set<std::string> _groupRestrictionsSet;        // fixed at start
    std::string _streamIdPrivacySalt;                   // fixed at start
    uint64_t _myDomainId = 0;                           // fixed at start
    std::mutex _domainIdMapLock;                        // guards _domainIdMap and _lastDomainId
    std::unordered_map<std::string, uint64_t> _domainIdMap;
    uint64_t _lastDomainId = 0;
    std::mutex _allowedOrBlockedDomainsLock;            // guards _allowedDomains and _blockedDomains
    std::set<uint64_t> _allowedDomains;
    std::set<uint64_t> _blockedDomains;
};
