// What the configuration lets through: groups, the far end's certificate per group and at the
// handshake, peer domains and multicast address pairs; and the console's developer tests.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "Kestrix.h"

#include "Connection.h"
#include "CryptoCertificates.h"
#include "Log.h"
#include "ProtocolUtils.h"
#include "UtilsText.h"

#include <pcre2.h>

#include <strings.h>

#include <cctype>
#include <cstdio>

namespace
{
    const char* const TAG = "Kestrix";

    // Returns null when the pattern does not compile, with the PCRE2 error code in err and the
    // position in the pattern in ofs. A non-null result belongs to the caller, who frees it with
    // pcre2_code_free. No options are passed, so matching is case-sensitive unless the pattern
    // itself says otherwise.
    pcre2_code* compilePattern(const char* pattern, int* err, size_t* ofs)
    {
        PCRE2_SIZE offset = 0;
        pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, err, &offset,
                                       nullptr);
        *ofs = static_cast<size_t>(offset);
        return re;
    }

    // Stops at the first bad pattern and logs it under the name in what. A list without elements
    // passes, while an empty element fails. The list's type is not looked at, so patterns of a
    // list with an undefined type must compile too.
    bool allTextPatternsValid(const ConfigurationObjects::StringRestrictionList& list, const char* what)
    {
        for (const std::string& e : list.elements)
        {
            std::string errMsg;
            if (!Kestrix::regexVerifyPattern(e.c_str(), errMsg))
            {
                LOG_F(TAG, "%s regex string is invalid [%s] - cannot continue operation", what, errMsg.c_str());
                return false;
            }
        }
        return true;
    }
}

// Combines the access policy with the type of the restriction list. Permissive lets everything
// through unless a list speaks against it. Strict needs a whitelist that names the group: with no
// list, or with a blacklist, it refuses every group, listed or not. A null or empty id is refused
// before either is consulted.
bool Kestrix::isGroupAllowed(const char* id)
{
    if (id == nullptr || id[0] == 0)
    {
        return false;
    }
    const auto type = _configuration.groupRestrictions.type;
    const bool listed = _groupRestrictionsSet.count(id) != 0;
    switch (_configuration.groupRestrictionAccessPolicyType)
    {
        case ConfigurationObjects::KestrixServer::graptPermissive:
            switch (type)
            {
                case ConfigurationObjects::rtUndefined: return true;
                case ConfigurationObjects::rtWhitelist: return listed;
                // With a blacklist of g1, the permissive policy refuses g1 and admits g2; the
                // strict policy below refuses both.
                case ConfigurationObjects::rtBlacklist: return !listed;
                default: break;
            }
            break;
        case ConfigurationObjects::KestrixServer::graptStrict:
            switch (type)
            {
                case ConfigurationObjects::rtUndefined: return false;
                case ConfigurationObjects::rtWhitelist: return listed;
                case ConfigurationObjects::rtBlacklist: return false;
                default: break;
            }
            break;
        default:
            LOG_F(TAG, "undefined groupRestrictionAccessPolicyType %d",
                  (int)_configuration.groupRestrictionAccessPolicyType);
            return false;
    }
    // Reached when the policy is known but the list type is none of the three handled above; the
    // group is then refused.
    LOG_F(TAG, "undefined groupRestrictions %d", (int)type);
    return false;
}

// Compiles the pattern and discards the result, so it tests syntax and not whether anything would
// match. A null or empty pattern fails without touching errMsg; callers that print errMsg must
// expect it to be unchanged.
bool Kestrix::regexVerifyPattern(const char* regexPattern, std::string& errMsg)
{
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
    // snprintf cuts the text to the buffer, so a very long pattern can push the error code and
    // offset out of the message.
    char buf[512];
    snprintf(buf, sizeof(buf), "pcre2_compile failed for [%s], err=%d, ofs=%zu", regexPattern, err, ofs);
    errMsg = buf;
    return false;
}

// Searches for the pattern anywhere in the content: "abc" is found in "xabcx", and a pattern meant
// for the whole text needs ^ and $. The pattern is compiled afresh on each call. An empty or
// uncompilable pattern counts as no match.
bool Kestrix::regexContentSearch(const char* content, const char* regexPattern)
{
    if (regexPattern == nullptr || regexPattern[0] == 0)
    {
        return false;
    }
    if (content == nullptr)
    {
        // Null content is searched as empty text, so a pattern such as "^$" matches it.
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
    // PCRE2 reports both "no match" and matching errors as negative values, so an error during the
    // search also reads as no match.
    return rc >= 0;
}

// Checks the patterns of every extended restriction list, whatever kind of certificate field it
// applies to, and then the two TLS lists. The first invalid pattern ends the check with false.
bool Kestrix::validateExtendedGroupRestrictions()
{
    for (const auto& egr : _configuration.extendedGroupRestrictions)
    {
        for (const auto& list : egr.restrictions)
        {
            if (!allTextPatternsValid(list, "extendedGroupRestriction"))
            {
                return false;
            }
        }
    }
    // The handshake's certificate restrictions use the same matcher: a pattern that can never
    // match would quietly refuse or admit everyone.
    return allTextPatternsValid(_configuration.tls.subjectRestrictions, "tls.subjectRestrictions") &&
           allTextPatternsValid(_configuration.tls.issuerRestrictions, "tls.issuerRestrictions");
}

// Decides whether the far end may register the group, from the certificate patterns configured for
// it. A refusal leaves by throwing a string literal, to be caught as const char*; the only value
// returned is true. transformedStreamId must not be null, as it goes straight into strcasecmp.
bool Kestrix::checkExtendedGroupRestrictions(Connection* connection, const char* transformedStreamId)
{
    const ConfigurationObjects::KestrixExtendedGroupRestriction* egr = nullptr;
    for (const auto& e : _configuration.extendedGroupRestrictions)
    {
        // Ids are compared without regard to case, and the first entry with the id is used; a
        // later duplicate is ignored.
        if (strcasecmp(e.id.c_str(), transformedStreamId) == 0)
        {
            egr = &e;
            break;
        }
    }
    if (egr == nullptr)
    {
        // A group with no entry of its own is not restricted here.
        return true;
    }
    bool haveABlacklist = false, anyBlacklistMatch = false, haveAWhitelist = false, anyWhitelistMatch = false;
    // Blacklists are examined in the first pass and whitelists in the second, regardless of their
    // order in the configuration. Once a blacklist has matched, the second pass stops at once, so
    // a certificate that matches both kinds is refused as blacklisted. Lists of any other type are
    // skipped by both passes.
    for (int pass = 0; pass < 2; pass++)
    {
        const ConfigurationObjects::RestrictionType_t passType =
            (pass == 0) ? ConfigurationObjects::rtBlacklist : ConfigurationObjects::rtWhitelist;
        for (const auto& list : egr->restrictions)
        {
            if ((haveAWhitelist && anyWhitelistMatch) || (haveABlacklist && anyBlacklistMatch))
            {
                break;
            }
            if (list.type != passType)
            {
                continue;
            }
            // These references select the pair of flags for the current pass, so one loop body
            // serves both kinds of list.
            bool& have = (pass == 0) ? haveABlacklist : haveAWhitelist;
            bool& any = (pass == 0) ? anyBlacklistMatch : anyWhitelistMatch;
            // Set before the elements are looked at, so a whitelist without elements still counts
            // as present and leads to a refusal.
            have = true;
            for (const std::string& element : list.elements)
            {
                // Without a connection nothing can match: blacklists then let the group pass,
                // while a whitelist refuses it. An elementsType not handled below has the same
                // effect.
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
        throw "OnBlacklist";
    }
    // Several whitelists work as alternatives. With one for subjects and one for issuers, a
    // certificate that matches just the issuer list is admitted.
    if (haveAWhitelist && !anyWhitelistMatch)
    {
        LOG_W(TAG, "onRegisterStream denying registration of %s - far-end does not meet group restriction "
                   "requirements (WL)",
              transformedStreamId);
        throw "NotOnWhitelist";
    }
    return true;
}

// A list that is neither a whitelist nor a blacklist admits all text. One matching pattern settles
// the result, so a whitelist without elements refuses everything and a blacklist without elements
// admits everything.
bool Kestrix::isTextAllowedByRestrictionList(const ConfigurationObjects::StringRestrictionList& list, const char* text)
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

// The subject and the issuer must both be admitted by their lists. The certificate is read just
// when at least one list is in force.
bool Kestrix::areTlsCertificateRestrictionsMet(X509* cert)
{
    const auto& tls = _configuration.tls;
    if (tls.subjectRestrictions.type == ConfigurationObjects::rtUndefined &&
        tls.issuerRestrictions.type == ConfigurationObjects::rtUndefined)
    {
        return true;
    }
    ConfigurationObjects::CertificateDescriptor cd;
    if (!Crypto::getCertificateDescriptor(cert, cd))
    {
        // With a restriction in force, a certificate whose descriptor cannot be obtained is
        // refused, since there is no text to test.
        return false;
    }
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

// Domain checks apply only when this server has a domain id of its own. After that a peer must
// name a domain that is in the allowed set; being absent from the blocked set is not enough.
bool Kestrix::isDomainAllowed(const char* domainName)
{
    if (_myDomainId == 0)
    {
        return true;
    }
    if (domainName == nullptr || domainName[0] == 0)
    {
        return false;
    }
    // The id is worked out before the lock is taken, so the lock is held for the two lookups alone
    // and both see the same state of the sets.
    uint64_t id = getDomainIdForName(domainName);
    std::lock_guard<std::mutex> g(_allowedOrBlockedDomainsLock);
    // The blocked set is asked first, so a domain in both sets is refused.
    if (_blockedDomains.count(id) != 0)
    {
        return false;
    }
    return _allowedDomains.count(id) != 0;
}

// Forwarding must be switched on, and both addresses and positive ports must be given, before the
// restriction list is consulted at all.
bool Kestrix::isMulticastReflectionAllowed(const char* rxAddress, int rxPort, const char* txAddress, int txPort)
{
    if (!_configuration.allowMulticastForwarding || rxAddress == nullptr || rxAddress[0] == 0 || txAddress == nullptr ||
        txAddress[0] == 0 || rxPort <= 0 || txPort <= 0)
    {
        return false;
    }
    const auto& mr = _configuration.multicastRestrictions;
    if (mr.type == ConfigurationObjects::rtUndefined)
    {
        return true;
    }
    if (mr.elements.empty())
    {
        return mr.type != ConfigurationObjects::rtWhitelist;
    }
    bool match = false;
    for (const auto& e : mr.elements)
    {
        // An entry matches as a whole: both ports and the exact text of both addresses. An entry
        // with rx port 5000 and tx port 5001 does not match a request with the same addresses and
        // tx port 5002.
        if (e.rx.port == rxPort && e.tx.port == txPort && e.rx.address == rxAddress && e.tx.address == txAddress)
        {
            match = true;
            break;
        }
    }
    return (mr.type == ConfigurationObjects::rtWhitelist) ? match : !match;
}

// Picks the configured salt, or the built-in one when none is configured, and stores it in upper
// case. Text that is not hexadecimal gives false and leaves the stored salt as it was.
bool Kestrix::setupStreamIdPrivacySalt()
{
    std::string salt = _configuration.streamIdPrivacySaltHex;
    bool useDefault = salt.empty();
    if (useDefault)
    {
        salt = ProtocolUtils::DEFAULT_STREAM_ID_PRIVACY_SALT_HEX;
    }
    if (!Utils::isValidHexString(salt.c_str(), salt.size()))
    {
        LOG_F(TAG, "streamIdPrivacySaltHex is not hexadecimal text - cannot continue operation");
        return false;
    }
    // Upper case gives one spelling, so "ab01" and "AB01" in the configuration end up as the same
    // stored salt.
    for (char& c : salt)
    {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    _streamIdPrivacySalt = salt;
    if (useDefault && _configuration.streamIdPrivacyType != ConfigurationObjects::KestrixServer::sptDefault)
    {
        LOG_W(TAG, "streamIdPrivacyType %d uses the built-in salt - set streamIdPrivacySaltHex to a value of "
                   "your own",
              (int)_configuration.streamIdPrivacyType);
    }
    return true;
}

// Takes ownership of the message and deletes it without acting on its content, so the caller must
// not use it afterwards.
bool Kestrix::onApiMessage(uint64_t /*connectionId*/, ProtocolUtils::InboundMessage* msg)
{
    delete msg;
    return true;
}

// The test runs later as a task on _te, not on the calling thread. Numbers 1 to 3 are accepted and
// do nothing; a number outside 1 to 5 is just logged.
void Kestrix::devTest(int test)
{
    if (!_te.submit("devTest", [this, test]() {
            LOG_D(TAG, "devTest(%d)", test);
            switch (test)
            {
                case 1:
                case 2:
                case 3:
                    break;
                case 4:
                    LOG_I(TAG, "devTest(%d): closing socket", test);
                    closeUdpStreamingSocketForTest();
                    break;
                case 5:
                    // Each call with 5 flips the flag, so a second call brings UDP traffic back.
                    if (g_ignoreUdpTraffic.load())
                    {
                        LOG_I(TAG, "devTest(%d): will accept udp traffic", test);
                        g_ignoreUdpTraffic = false;
                    }
                    else
                    {
                        LOG_I(TAG, "devTest(%d): will ignore udp traffic", test);
                        g_ignoreUdpTraffic = true;
                    }
                    break;
                default:
                    LOG_F(TAG, "devTest(%d) undefined", test);
                    break;
            }
        }))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for devTest()");
    }
}
