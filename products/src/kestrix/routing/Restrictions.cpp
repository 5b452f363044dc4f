// What the configuration lets through: groups, the far end's certificate per group and at the
// handshake, peer domains and multicast address pairs.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "Restrictions.h"

#include "CryptoCertificates.h"
#include "Kestrix.h"
#include "Log.h"
#include "ProtocolUtils.h"
#include "UtilsText.h"
#include "links/Connection.h"

#include <pcre2.h>

#include <strings.h>

#include <cctype>
#include <cstdio>

namespace
{
    const char* const TAG = "Kestrix";

    // Compiles without options, so matching is case-sensitive and a pattern may match anywhere in
    // the text unless it carries its own anchors. The caller frees the result with
    // pcre2_code_free(); on null, err and ofs tell what failed and where in the pattern.
    pcre2_code* compilePattern(const char* pattern, int* err, size_t* ofs)
    {
        PCRE2_SIZE offset = 0;
        pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, err, &offset,
                                       nullptr);
        *ofs = static_cast<size_t>(offset);
        return re;
    }

    // Stops at the first bad pattern. The list's type is not looked at, so a list that is switched
    // off must still hold valid patterns, and an empty element counts as invalid.
    bool allTextPatternsValid(const ConfigurationObjects::StringRestrictionList& list, const char* what)
    {
        for (const std::string& e : list.elements)
        {
            std::string errMsg;
            if (!Restrictions::regexVerifyPattern(e.c_str(), errMsg))
            {
                LOG_F(TAG, "%s regex string is invalid [%s] - cannot continue operation", what, errMsg.c_str());
                return false;
            }
        }
        return true;
    }
}

void Restrictions::startDomains()
{
    const ConfigurationObjects::KestrixServer& cfg = _kx.getConfiguration();
    {
        // This scope ends before the first getDomainIdForName() call, which locks the same mutex;
        // holding it across that call would deadlock.
        std::lock_guard<std::mutex> g(_domainIdMapLock);
        _domainIdMap.clear();
        _lastDomainId = 0;
    }
    // The own domain is looked up first after the reset and so gets id 1, or 0 when no name is
    // configured. With own domain "alpha" and allowed domains "Beta" and "ALPHA", the ids are 1, 2
    // and 1 again, and the allowed set ends up as 1 and 2.
    _myDomainId = getDomainIdForName(cfg.domainName.c_str());
    // The id map's lock is taken inside this one by the calls below. Code that takes both must
    // keep this order, or two threads could block each other.
    std::lock_guard<std::mutex> g(_allowedOrBlockedDomainsLock);
    _allowedDomains.clear();
    _blockedDomains.clear();
    // The own domain is allowed without being listed; an entry for it in blockedDomains still wins
    // in isDomainAllowed().
    if (_myDomainId != 0) _allowedDomains.insert(_myDomainId);
    for (const std::string& d : cfg.allowedDomains)
    {
        uint64_t id = getDomainIdForName(d.c_str());
        if (id != 0) _allowedDomains.insert(id);
    }
    for (const std::string& d : cfg.blockedDomains)
    {
        uint64_t id = getDomainIdForName(d.c_str());
        if (id != 0) _blockedDomains.insert(id);
    }
}

// Replaces the whole set. The ids must arrive in upper case, because isGroupAllowed() looks them
// up by exact text.
void Restrictions::loadGroupRestrictions(const std::vector<std::string>& upperCasedIds)
{
    _groupRestrictionsSet.clear();
    _groupRestrictionsSet.insert(upperCasedIds.begin(), upperCasedIds.end());
}

std::string Restrictions::upperCased(const std::string& text)
{
    std::string rc = text;
    for (char& c : rc)
    {
        // The cast matters: toupper() is undefined for negative values, which a plain char above
        // 127 can have.
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return rc;
}

// Gives each name a number, regardless of case, that stays the same until startDomains() resets
// the map. 0 is kept for a missing name.
uint64_t Restrictions::getDomainIdForName(const char* meshName)
{
    if (meshName == nullptr || meshName[0] == 0)
    {
        return 0;
    }
    std::string key = upperCased(meshName);
    std::lock_guard<std::mutex> g(_domainIdMapLock);
    auto it = _domainIdMap.find(key);
    if (it != _domainIdMap.end())
    {
        return it->second;
    }
    // The counter is raised before use, so the first id is 1. A name seen for the first time gets
    // an id even when the caller only wants to test it.
    _domainIdMap[key] = ++_lastDomainId;
    return _lastDomainId;
}

// The id must be in upper case already. The policy decides what happens beyond a whitelist:
// permissive lets everything through when no restriction is set and blocks just the listed ids of
// a blacklist, while strict admits a group only if a whitelist names it.
bool Restrictions::isGroupAllowed(const char* id) const
{
    const ConfigurationObjects::KestrixServer& cfg = _kx.getConfiguration();
    if (id == nullptr || id[0] == 0)
    {
        return false;
    }
    const auto type = cfg.groupRestrictions.type;
    const bool listed = _groupRestrictionsSet.count(id) != 0;
    switch (cfg.groupRestrictionAccessPolicyType)
    {
        case ConfigurationObjects::KestrixServer::graptPermissive:
            switch (type)
            {
                case ConfigurationObjects::rtUndefined: return true;
                case ConfigurationObjects::rtWhitelist: return listed;
                case ConfigurationObjects::rtBlacklist: return !listed;
                default: break;
            }
            break;
        case ConfigurationObjects::KestrixServer::graptStrict:
            switch (type)
            {
                case ConfigurationObjects::rtUndefined: return false;
                case ConfigurationObjects::rtWhitelist: return listed;
                // Under the strict policy a blacklist admits nothing, not even groups it does not
                // list.
                case ConfigurationObjects::rtBlacklist: return false;
                default: break;
            }
            break;
        default:
            LOG_F(TAG, "undefined groupRestrictionAccessPolicyType %d",
                  (int)cfg.groupRestrictionAccessPolicyType);
            return false;
    }
    // Reached when the restriction type is none of the three known ones under either policy; the
    // group is refused.
    LOG_F(TAG, "undefined groupRestrictions %d", (int)type);
    return false;
}

bool Restrictions::regexVerifyPattern(const char* regexPattern, std::string& errMsg)
{
    // PCRE2 would accept an empty pattern, but it is rejected here, and errMsg is left as it was.
    if (regexPattern == nullptr || regexPattern[0] == 0)
    {
        return false;
    }
    int err = 0;
    size_t ofs = 0;
    pcre2_code* re = compilePattern(regexPattern, &err, &ofs);
    if (re != nullptr)
    {
        pcre2_code_free(re);
        return true;
    }
    char buf[512];
    // snprintf cuts a long pattern to fit the buffer, so the message may lose its end, including
    // the error code and offset.
    snprintf(buf, sizeof(buf), "pcre2_compile failed for [%s], err=%d, ofs=%zu", regexPattern, err, ofs);
    errMsg = buf;
    return false;
}

bool Restrictions::regexContentSearch(const char* content, const char* regexPattern)
{
    // An empty pattern would match any text in PCRE2; here it matches nothing.
    if (regexPattern == nullptr || regexPattern[0] == 0)
    {
        return false;
    }
    // Missing content is searched as empty text, so a pattern such as ^$ matches it.
    if (content == nullptr)
    {
        content = "";
    }
    LOG_D(TAG, "#DBG#: regexContentSearch content=[%s], pattern=[%s]", content, regexPattern);
    int err = 0;
    size_t ofs = 0;
    pcre2_code* re = compilePattern(regexPattern, &err, &ofs);
    if (re == nullptr)
    {
        LOG_F(TAG, "pcre2_compile failed for [%s], err=%d, ofs=%zu", regexPattern, err, ofs);
        return false;
    }
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
    if (md == nullptr)
    {
        LOG_F(TAG, "pcre2_match_data failed for [%s]", regexPattern);
        pcre2_code_free(re);
        return false;
    }
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(content), strlen(content), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    pcre2_code_free(re);
    // pcre2_match() returns a negative value both for no match and for an error, and both count as
    // no match here. Zero is still a match.
    return rc >= 0;
}

bool Restrictions::validateExtendedGroupRestrictions()
{
    const ConfigurationObjects::KestrixServer& cfg = _kx.getConfiguration();
    for (const auto& egr : cfg.extendedGroupRestrictions)
    {
        for (const auto& list : egr.restrictions)
        {
            // Runs over the elements of every list, whatever its type or the certificate field it
            // is meant for, so one bad pattern fails the whole validation.
            if (!allTextPatternsValid(list, "extendedGroupRestriction"))
            {
                return false;
            }
        }
    }
    // The handshake's certificate restrictions use the same matcher: a pattern that can never
    // match would quietly refuse or admit everyone.
    return allTextPatternsValid(cfg.tls.subjectRestrictions, "tls.subjectRestrictions") &&
           allTextPatternsValid(cfg.tls.issuerRestrictions, "tls.issuerRestrictions");
}

// Returns null when the stream has no entry or the far end passes, otherwise the text that becomes
// the reply's result. Lists of the same type act as alternatives: one match in any blacklist
// refuses, and one match in any whitelist is enough.
const char* Restrictions::extendedGroupRestrictionRefusal(Connection* connection,
                                                          const char* transformedStreamId) const
{
    const ConfigurationObjects::KestrixServer& cfg = _kx.getConfiguration();
    const ConfigurationObjects::KestrixExtendedGroupRestriction* egr = nullptr;
    for (const auto& e : cfg.extendedGroupRestrictions)
    {
        // Ids are compared without regard to case, and the first entry that fits is used; a later
        // entry with the same id has no effect.
        if (strcasecmp(e.id.c_str(), transformedStreamId) == 0)
        {
            egr = &e;
            break;
        }
    }
    if (egr == nullptr)
    {
        return nullptr;
    }
    bool haveABlacklist = false, anyBlacklistMatch = false, haveAWhitelist = false, anyWhitelistMatch = false;
    // Blacklists are gone through first, so they win wherever they stand in the configuration. If
    // the far end matches both a whitelist listed first and a blacklist after it, pass 0 finds the
    // blacklist match, pass 1 stops at once, and the answer is "OnBlacklist".
    for (int pass = 0; pass < 2; pass++)
    {
        const ConfigurationObjects::RestrictionType_t passType =
            (pass == 0) ? ConfigurationObjects::rtBlacklist : ConfigurationObjects::rtWhitelist;
        for (const auto& list : egr->restrictions)
        {
            // Ends only the loop over the lists. After a blacklist match the second pass still
            // starts, but this same test ends it before any whitelist is read.
            if ((haveAWhitelist && anyWhitelistMatch) || (haveABlacklist && anyBlacklistMatch))
            {
                break;
            }
            if (list.type != passType)
            {
                continue;
            }
            bool& have = (pass == 0) ? haveABlacklist : haveAWhitelist;
            bool& any = (pass == 0) ? anyBlacklistMatch : anyWhitelistMatch;
            // Set before the elements are read, so a whitelist without elements still counts as
            // present and refuses everyone that no other whitelist matches.
            have = true;
            for (const std::string& element : list.elements)
            {
                bool match = false;
                if (connection != nullptr)
                {
                    const char* p = element.c_str();
                    switch (list.elementsType)
                    {
                        case ConfigurationObjects::retGenericAccessTagPattern:
                            match = connection->doesFarEndCertificateAllowTagsMatch(p);
                            break;
                        case ConfigurationObjects::retCertificateSerialNumberPattern:
                            match = connection->doesFarEndCertificateSerialMatch(p);
                            break;
                        case ConfigurationObjects::retCertificateFingerprintPattern:
                            match = connection->doesFarEndCertificateFingerprintMatch(p);
                            break;
                        case ConfigurationObjects::retCertificateSubjectPattern:
                            match = connection->doesFarEndCertificateSubjectMatch(p);
                            break;
                        case ConfigurationObjects::retCertificateIssuerPattern:
                            match = connection->doesFarEndCertificateIssuerMatch(p);
                            break;
                        default:
                            break;
                    }
                }
                if (match)
                {
                    any = true;
                    break;
                }
            }
        }
    }
    if (haveABlacklist && anyBlacklistMatch)
    {
        LOG_W(TAG, "onRegisterStream denying registration of %s - far-end does not meet group restriction "
                   "requirements (BL)",
              transformedStreamId);
        return "OnBlacklist";
    }
    if (haveAWhitelist && !anyWhitelistMatch)
    {
        LOG_W(TAG, "onRegisterStream denying registration of %s - far-end does not meet group restriction "
                   "requirements (WL)",
              transformedStreamId);
        return "NotOnWhitelist";
    }
    return nullptr;
}

// A list that is neither whitelist nor blacklist lets any text through. Without elements nothing
// can match, so an empty whitelist refuses all texts and an empty blacklist allows all. For a
// whitelist holding only ^CN=relay, the text "CN=relay1" passes and "O=x, CN=relay1" does not.
bool Restrictions::isTextAllowedByRestrictionList(const ConfigurationObjects::StringRestrictionList& list,
                                                  const char* text)
{
    if (list.type != ConfigurationObjects::rtWhitelist && list.type != ConfigurationObjects::rtBlacklist)
    {
        return true;
    }
    bool anyMatch = false;
    for (const std::string& e : list.elements)
    {
        if (regexContentSearch(text, e.c_str()))
        {
            anyMatch = true;
            break;
        }
    }
    return (list.type == ConfigurationObjects::rtWhitelist) ? anyMatch : !anyMatch;
}

bool Restrictions::areTlsCertificateRestrictionsMet(X509* cert) const
{
    const ConfigurationObjects::KestrixServer& cfg = _kx.getConfiguration();
    const auto& tls = cfg.tls;
    // With neither restriction set, the certificate is not even parsed, so one that cannot be
    // described does not fail here.
    if (tls.subjectRestrictions.type == ConfigurationObjects::rtUndefined &&
        tls.issuerRestrictions.type == ConfigurationObjects::rtUndefined)
    {
        return true;
    }
    ConfigurationObjects::CertificateDescriptor cd;
    // Once a restriction is set, a certificate whose subject and issuer cannot be read is refused.
    if (!Crypto::getCertificateDescriptor(cert, cd))
    {
        return false;
    }
    // Subject and issuer must both pass; a match on one does not make up for the other.
    if (!isTextAllowedByRestrictionList(tls.subjectRestrictions, cd.subject.c_str()))
    {
        LOG_E(TAG, "far-end's certificate subject [%s] is refused by tls.subjectRestrictions", cd.subject.c_str());
        return false;
    }
    if (!isTextAllowedByRestrictionList(tls.issuerRestrictions, cd.issuer.c_str()))
    {
        LOG_E(TAG, "far-end's certificate issuer [%s] is refused by tls.issuerRestrictions", cd.issuer.c_str());
        return false;
    }
    return true;
}

bool Restrictions::isDomainAllowed(const char* domainName)
{
    // Id 0 means that this server has no domain name, and domain checking is then off altogether:
    // neither set is looked at.
    if (_myDomainId == 0)
    {
        return true;
    }
    if (domainName == nullptr || domainName[0] == 0)
    {
        return false;
    }
    // Resolved before the lock below is taken. The name is matched regardless of case, and one
    // that was never configured gets a fresh id that is in neither set, so it is refused.
    uint64_t id = getDomainIdForName(domainName);
    std::lock_guard<std::mutex> g(_allowedOrBlockedDomainsLock);
    // Blocking is tested first, so a domain that is in both sets is refused.
    if (_blockedDomains.count(id) != 0)
    {
        return false;
    }
    return _allowedDomains.count(id) != 0;
}

bool Restrictions::isMulticastReflectionAllowed(const char* rxAddress, int rxPort, const char* txAddress,
                                                int txPort) const
{
    const ConfigurationObjects::KestrixServer& cfg = _kx.getConfiguration();
    // Reflection needs a complete pair, with both addresses and both ports above 0, even when no
    // restriction is configured.
    if (!cfg.allowMulticastForwarding || rxAddress == nullptr || rxAddress[0] == 0 || txAddress == nullptr ||
        txAddress[0] == 0 || rxPort <= 0 || txPort <= 0)
    {
        return false;
    }
    const auto& mr = cfg.multicastRestrictions;
    if (mr.type == ConfigurationObjects::rtUndefined)
    {
        return true;
    }
    // Gives the same answer the loop would for an empty list: a whitelist refuses every pair and a
    // blacklist admits every pair.
    if (mr.elements.empty())
    {
        return mr.type != ConfigurationObjects::rtWhitelist;
    }
    bool match = false;
    for (const auto& e : mr.elements)
    {
        // All four values must agree, and addresses are compared as text, so two spellings of one
        // IPv6 address do not match. An entry receiving on port 5000 and sending on 6000 does not
        // cover the reverse direction.
        if (e.rx.port == rxPort && e.tx.port == txPort && e.rx.address == rxAddress && e.tx.address == txAddress)
        {
            match = true;
            break;
        }
    }
    return (mr.type == ConfigurationObjects::rtWhitelist) ? match : !match;
}

bool Restrictions::setupStreamIdPrivacySalt()
{
    const ConfigurationObjects::KestrixServer& cfg = _kx.getConfiguration();
    std::string salt = cfg.streamIdPrivacySaltHex;
    // Remembered before salt is overwritten, because the warning further down needs to know where
    // the value came from.
    bool useDefault = salt.empty();
    if (useDefault)
    {
        salt = ProtocolUtils::DEFAULT_STREAM_ID_PRIVACY_SALT_HEX;
    }
    // The built-in value goes through the same check. On failure _streamIdPrivacySalt keeps its
    // earlier content.
    if (!Utils::isValidHexString(salt.c_str(), salt.size()))
    {
        LOG_F(TAG, "streamIdPrivacySaltHex is not hexadecimal text - cannot continue operation");
        return false;
    }
    // Stored in upper case, so "ab12" and "AB12" in the configuration give the same salt text.
    _streamIdPrivacySalt = upperCased(salt);
    if (useDefault && cfg.streamIdPrivacyType != ConfigurationObjects::KestrixServer::sptDefault)
    {
        LOG_W(TAG, "streamIdPrivacyType %d uses the built-in salt - set streamIdPrivacySaltHex to a value of "
                   "your own",
              (int)cfg.streamIdPrivacyType);
    }
    return true;
}
