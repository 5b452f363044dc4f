/*
 * Turns what the host supplies (a policy and an identity as JSON, a certificate store, an
 * environment variable) into the settled values the engine reads. The setters store single inputs,
 * while applyPolicy parses the policy into _policy and runs a fixed chain of steps that edit it in
 * place. Later steps read what earlier ones settled: timeline signing takes the default
 * certificate, and the database and timeline paths build on the resolved data directory. The node
 * id goes into those directories, so the identity has to be set before the policy is applied. Most
 * bad values are logged and replaced; unparsable JSON or a missing default certificate or key
 * makes applyPolicy return false.
 */
#include "EngineSettings.h"

#include "CertStore.h"
#include "CryptoCertificates.h"
#include "CryptoTls.h"
#include "OpenSslHolders.h"
#include "EngineHostHooks.h"
#include "Log.h"
#include "RtpPayloadManager.h"
#include "UtilsClock.h"
#include "UtilsFiles.h"
#include "UtilsText.h"

#include <cstdlib>

namespace
{
    constexpr const char* TAG = "Engine";
    constexpr const char* CERTSTORE_PREFIX = "@certstore://";
    constexpr const char* NODE_ID_PLACEHOLDER = "${node_id}";
    constexpr int SYSFLAG_INDEX_0 = 0;

    // "${node_id}" and the environment placeholders, then the directory is made (owner only) or
    // replaced by the fallback under the temporary directory.
    std::string resolveDirectory(const std::string& configured, const std::string& nodeId, const char* fallback)
    {
        std::string dir = Utils::replaceString(configured, NODE_ID_PLACEHOLDER, nodeId);
        dir = Utils::replaceEnvPlaceHolders(dir.c_str());
        // The call may change dir to the fallback, so callers must store the returned path over
        // the configured text; a path derived from the configured text could point to a directory
        // that is not in use.
        Utils::ensureDirectoryIsAvailable(dir, fallback);
        return dir;
    }

    // One row of the table in applyRangeChecks. The value pointer aims straight into the policy,
    // so a row is valid only as long as that policy object, and violates is a plain function
    // pointer, which a lambda converts to only if it captures nothing.
    struct RangeCheck_t
    {
        int32_t* value;
        bool (*violates)(int32_t);
        const char* message;
        int32_t replacement;
    };

    void clearIdentity(ConfigurationObjects::Identity& identity)
    {
        identity.nodeId.clear();
        identity.userId.clear();
        identity.displayName.clear();
        identity.avatar.clear();
    }
}

void EngineSettings::reset()
{
    _missionId.clear();
    _pCertStore = nullptr;
    for (uint64_t& w : _sysFlags)
    {
        w = 0;
    }

    // An unset or empty variable leaves the word at 0. The text is read as a signed decimal
    // number: "5" sets bits 0 and 2, "-1" sets all 64 bits, and "0x10" gives 0 because parsing
    // stops at the x.
    char buff[1024];
    if (Utils::copyEnvVar("SONVEK_SYS_FLAGS_0", buff, sizeof(buff)) && buff[0] != 0)
    {
        _sysFlags[SYSFLAG_INDEX_0] = static_cast<uint64_t>(strtoll(buff, nullptr, 10));
        LOG_I(TAG, "SONVEK_SYS_FLAGS_0 set to %llu", static_cast<unsigned long long>(_sysFlags[SYSFLAG_INDEX_0]));
    }

    clearIdentity(_userIdentity);
    // The generated id gives the engine a valid node id even if no identity is ever set, and it is
    // what setUserIdentity falls back to. The text and binary forms are written together because
    // they must name the same node.
    _userIdentity.nodeId = Utils::makeUuidString();
    Utils::nodeIdFromString(_userIdentity.nodeId.c_str(), &_binaryNodeId);
}

void EngineSettings::setTempStoragePath(const char* pszTempStoragePath)
{
    // A null pointer is stored as an empty path, since assigning null to a std::string is
    // undefined behaviour.
    _tempStoragePath = (pszTempStoragePath != nullptr) ? pszTempStoragePath : "";
}

// Replaces the identity but keeps the node id valid throughout. JSON that fails to parse leaves
// the user id, display name and avatar empty and the old node id in place; JSON without a node id
// keeps its other fields and takes the old id.
void EngineSettings::setUserIdentity(const char* pszJson)
{
    // Copied before parsing, because deserialize writes into the same object and may overwrite the
    // id that the fallbacks below need.
    const std::string keptNodeId = _userIdentity.nodeId;

    if (!_userIdentity.deserialize(pszJson))
    {
        clearIdentity(_userIdentity);
        LOG_E(TAG, "invalid user identity json configuration");
    }

    if (_userIdentity.nodeId.empty())
    {
        _userIdentity.nodeId = keptNodeId;
    }

    // Only the id is rolled back here; the other parsed fields stay. The kept id is converted
    // again so that _binaryNodeId matches the text whatever the failed conversion left in it.
    if (!Utils::nodeIdFromString(_userIdentity.nodeId.c_str(), &_binaryNodeId))
    {
        LOG_E(TAG, "invalid user identity nodeId - not a GUID - resetting to '%s'", keptNodeId.c_str());
        _userIdentity.nodeId = keptNodeId;
        Utils::nodeIdFromString(_userIdentity.nodeId.c_str(), &_binaryNodeId);
    }
}

void EngineSettings::setMissionId(const std::string& id)
{
    _missionId = id;
}

// Valid indexes are 0 to 9. Any other index reads as 0, meaning no flags set, instead of reaching
// outside the array.
uint64_t EngineSettings::sysFlagsWord(int index) const
{
    return (index >= 0 && index < SYSFLAG_WORD_COUNT) ? _sysFlags[index] : 0;
}

// Replaces only the exact invalidValue and has no notion of a range: with 0 as invalid and 4 as
// default, 0 becomes 4 while 1 is kept.
void EngineSettings::checkAndDefaultTuningValue(const char* nm, uint32_t* var, uint32_t invalidValue,
                                                uint32_t defaultValue)
{
    if (*var == invalidValue)
    {
        *var = defaultValue;
        LOG_D(TAG, "assigning default %u to %s", defaultValue, nm);
    }
}

// Parses the text twice: first into a scratch policy for the log, then into _policy. Both false
// returns come after _policy has been written to, so the previous policy is not restored on
// failure.
bool EngineSettings::applyPolicy(const char* pszJson)
{
    // The policy may carry private keys inline: the argument logger sees the redacted rendering only.
    {
        ConfigurationObjects::EnginePolicy shown;
        // Text that does not parse has no object to render, so it is redacted as raw text instead;
        // null is logged as an empty string.
        std::string redacted = shown.deserialize(pszJson) ? ConfigurationObjects::serializeRedacted(shown)
                                                          : ConfigurationObjects::redactSecrets(pszJson ? pszJson : "");
        logArguments("bool Engine::setPolicy(const char *)", "EnginePolicy", redacted.c_str());
    }

    if (!_policy.deserialize(pszJson))
    {
        LOG_F(TAG, "setPolicy failed to deserialize!");
        return false;
    }

    // The order of these steps matters. Certificates come before the timeline defaults, which copy
    // them, and the data directory comes before the database file and the timeline storage, which
    // are placed under it.
    applyTuningDefaults();
    if (!resolveDefaultCertificates())
    {
        return false;
    }
    applyInternalsDefaults();
    applyTimelineDefaults();
    applyRangeChecks();
    applyAudioFormat();
    resolveDataDirectory();
    chooseDatabaseFile();
    resolveTimelineStorage();
    checkUdpStreaming();

    // A copy taken at this moment: changing the value later through the mutable policy() does not
    // change what maxTxSecs() returns.
    _maxTxSecs = _policy.internals.maxTxSecs;

    if (_policy.rtpMap.empty())
    {
        _policy.rtpMap = RtpPayloadManager::defaultRtpMap();
    }
    return true;
}

// Settles the limits of the RTP, blob and buffer pools. A size or active count of 0 gets its
// default, while the three pooled object counts are set to 0 whatever the policy says, so
// configuring them has no effect.
void EngineSettings::applyTuningDefaults()
{
    ConfigurationObjects::TuningSettings& tuning = _policy.internals.tuning;
    checkAndDefaultTuningValue("maxPooledRtpMb", &tuning.maxPooledRtpMb, 0, 4);
    tuning.maxPooledRtpObjects = 0;
    checkAndDefaultTuningValue("maxActiveRtpObjects", &tuning.maxActiveRtpObjects, 0, 4096);
    checkAndDefaultTuningValue("maxPooledBlobMb", &tuning.maxPooledBlobMb, 0, 4);
    tuning.maxPooledBlobObjects = 0;
    checkAndDefaultTuningValue("maxActiveBlobObjects", &tuning.maxActiveBlobObjects, 0, 4096);
    checkAndDefaultTuningValue("maxPooledBufferMb", &tuning.maxPooledBufferMb, 0, 4);
    tuning.maxPooledBufferObjects = 0;
    checkAndDefaultTuningValue("maxActiveBufferObjects", &tuning.maxActiveBufferObjects, 0, 4096);
}

// Certificates and keys of the policy are local configuration: references resolve here.
bool EngineSettings::resolveDefaultCertificates()
{
    ConfigurationObjects::SecurityCertificate& cert = _policy.security.certificate;
    // One missing half is enough to replace both, so that certificate and key come from the same
    // store element and not from two sources. If the policy names both, the store is not asked.
    if ((cert.certificate.empty() || cert.key.empty()) && _pCertStore != nullptr)
    {
        std::string id;
        if (_pCertStore->getIdOfElementWithTag("-enginedefault", id) && !id.empty())
        {
            cert.certificate = CERTSTORE_PREFIX + id;
            cert.key = CERTSTORE_PREFIX + id;
            LOG_I(TAG, "using certstore -enginedefault '%s'", id.c_str());
        }
    }
    // Reached with a half still empty when there is no store or it has no tagged element. This is
    // the one certificate problem that fails the policy; the checks below only log.
    if (cert.certificate.empty() || cert.key.empty())
    {
        LOG_F(TAG, "no default security certificate and/or key provided");
        return false;
    }
    // Material that cannot be read is named now, with its reference and cause, not first when a
    // relay link dials or a recording is signed.
    const std::string certWhy = Crypto::whyLocalCertificateUnusable(cert.certificate.c_str());
    const std::string keyWhy = Crypto::whyLocalPrivateKeyUnusable(cert.key.c_str());
    if (!certWhy.empty())
    {
        LOG_E(TAG, "security.certificate.certificate cannot be used: %s", certWhy.c_str());
    }
    else
    {
        LOG_I(TAG, "default security certificate:\n%s",
              Crypto::getCertificateDescriptor(cert.certificate.c_str(), Crypto::poLocal).c_str());
    }
    if (!keyWhy.empty())
    {
        LOG_E(TAG, "security.certificate.key cannot be used: %s", keyWhy.c_str());
    }
    else if (certWhy.empty())
    {
        // The pair is compared by loading both into a temporary TLS context, which is released at
        // the end of this block. It runs only when both halves were readable, so that one cause is
        // not reported twice, and is skipped if no context could be made.
        OpenSsl::SslCtx ctx(Crypto::createSslCtx(TLS_client_method()));
        std::string err;
        if (ctx && !Crypto::loadTlsCtxCertificateFromBuffers(ctx.get(), cert.certificate.c_str(), cert.key.c_str(), err))
        {
            LOG_E(TAG, "security.certificate.key does not go with security.certificate.certificate: %s", err.c_str());
        }
    }

    std::vector<std::string>& cas = _policy.security.caCertificates;
    // The store's default CA is a fallback for an empty list only; it is not added to CAs the
    // policy already names.
    if (cas.empty() && _pCertStore != nullptr)
    {
        std::string id;
        if (_pCertStore->getIdOfElementWithTag("-cadefault", id) && !id.empty())
        {
            cas.push_back(CERTSTORE_PREFIX + id);
            LOG_I(TAG, "using certstore -cadefault '%s'", id.c_str());
        }
    }
    for (size_t i = 0; i < cas.size(); i++)
    {
        const std::string why = Crypto::whyLocalCertificateUnusable(cas[i].c_str());
        if (!why.empty())
        {
            LOG_E(TAG, "security.caCertificates[%zu] cannot be used: %s", i, why.c_str());
            continue;
        }
        LOG_I(TAG, "ca certificate:\n%s", Crypto::getCertificateDescriptor(cas[i].c_str(), Crypto::poLocal).c_str());
    }
    return true;
}

void EngineSettings::applyInternalsDefaults()
{
    ConfigurationObjects::EnginePolicyInternals& internals = _policy.internals;
    // Zero and negative values both count as not configured in this method, so none of these
    // timeouts can be switched off with 0.
    if (internals.kxConnectionTimeoutSecs <= 0)
    {
        internals.kxConnectionTimeoutSecs = 5;
        LOG_D(TAG, "assigning default kxConnectionTimeoutSecs to %d seconds", internals.kxConnectionTimeoutSecs);
    }
    if (internals.kxTransactionTimeoutMs <= 0)
    {
        internals.kxTransactionTimeoutMs = 10000;
        LOG_D(TAG, "assigning default kxTransactionTimeoutMs to %d ms", internals.kxTransactionTimeoutMs);
    }
    if (internals.stickyTidHangSecs <= 0)
    {
        internals.stickyTidHangSecs = 10;
        LOG_D(TAG, "assigning default stickyTidHangSecs to %d seconds", internals.stickyTidHangSecs);
    }
}

void EngineSettings::applyTimelineDefaults()
{
    ConfigurationObjects::EnginePolicyTimelines& timelines = _policy.timelines;
    if (timelines.maxEventAgeSecs <= 0)
    {
        // 30 days in seconds: 30 * 24 * 3600 = 2592000.
        timelines.maxEventAgeSecs = 2592000;
        LOG_D(TAG, "assigning default timeline event age to 30 days");
    }
    if (timelines.maxEvents <= 0)
    {
        timelines.maxEvents = 1000;
    }
    if (timelines.groomingIntervalSecs <= 0)
    {
        timelines.groomingIntervalSecs = 1800;
        LOG_D(TAG, "assigning default timeline grooming interval to 30 minutes");
    }
    // As with the default pair, one missing half replaces both, so a signing key is not combined
    // with a foreign certificate. The source pair is non-empty here because
    // resolveDefaultCertificates has already succeeded.
    if (timelines.security.certificate.empty() || timelines.security.key.empty())
    {
        timelines.security.certificate = _policy.security.certificate.certificate;
        timelines.security.key = _policy.security.certificate.key;
        LOG_D(TAG, "assigning default certificate for timeline signing");
    }
    LOG_I(TAG, "timeline signing certificate:\n%s",
          Crypto::getCertificateDescriptor(timelines.security.certificate.c_str(), Crypto::poLocal).c_str());
}

void EngineSettings::applyRangeChecks()
{
    ConfigurationObjects::EnginePolicyNetworking& net = _policy.networking;
    ConfigurationObjects::RtpProfile& rtp = net.rtpProfile;
    // The rows hold addresses of this object's policy fields, so the table is built on each call
    // and is not static. To add a check, add a row whose replacement is an accepted value; it need
    // not be the bound, as a jitterTrimPercentage of -1 becomes 10 although 0 is accepted.
    const RangeCheck_t checks[] = {
        {&rtp.jitterMinMs, [](int32_t v) { return v < 20; }, "rtpJitterMinMs cannot be less than 20", 20},
        {&rtp.jitterMaxFactor, [](int32_t v) { return v < 1; }, "rtpJitterMaxFactor cannot be less than 1", 1},
        {&rtp.jitterTrimPercentage, [](int32_t v) { return v < 0; }, "rtpJitterTrimPercentage cannot be less than 0", 10},
        {&rtp.jitterUnderrunReductionThresholdMs, [](int32_t v) { return v < 1500; },
         "rtpJitterUnderrunReductionThresholdMs cannot be less than 1500", 1500},
        {&rtp.jitterUnderrunReductionAger, [](int32_t v) { return v < 1; },
         "rtpJitterUnderrunReductionAger cannot be less than 1", 1},
        {&rtp.latePacketSequenceRange, [](int32_t v) { return v <= 0; },
         "rtpProfile.latePacketSequenceRange cannot be less than or equal to 0", 5},
        {&rtp.latePacketTimestampRangeMs, [](int32_t v) { return v <= 20; },
         "rtpProfile.latePacketTimestampRangeMs cannot be less than or equal to 20", 20},
        {&rtp.inboundProcessorInactivityMs, [](int32_t v) { return v < 250; },
         "rtpProfile.inboundProcessorInactivityMs cannot be less than 250", 250},
        {&net.multicastRejoinSecs, [](int32_t v) { return v < 5; }, "multicastRejoinSecs cannot be less than 5", 5},
        {&net.kestrixRtTestIntervalMs, [](int32_t v) { return v < 5000; },
         "kestrixRtTestIntervalMs cannot be less than 5000", 5000},
        // Nothing else checks the housekeeper's period, and a timer of 0 ms would spin.
        {&_policy.internals.housekeeperIntervalMs, [](int32_t v) { return v <= 0; },
         "internals.housekeeperIntervalMs cannot be less than or equal to 0", 1000},
    };
    for (const RangeCheck_t& c : checks)
    {
        // Example: a jitterMinMs of 10 is below 20, so the message is logged and the field becomes
        // 20; a value of 35 passes untouched.
        if (c.violates(*c.value))
        {
            LOG_E(TAG, "%s", c.message);
            *c.value = c.replacement;
        }
    }
}

void EngineSettings::applyAudioFormat()
{
    ConfigurationObjects::EnginePolicyAudio& audio = _policy.audio;
    // Other rates are not rounded to the nearest accepted one: 44100 and 11025 both become 16000.
    // Likewise any channel count except 1 and 2 becomes 2.
    if (audio.internalRate != 8000 && audio.internalRate != 16000)
    {
        audio.internalRate = 16000;
    }
    if (audio.internalChannels != 1 && audio.internalChannels != 2)
    {
        audio.internalChannels = 2;
    }
    LOG_I(TAG, "all audio set to rate of %dKhz %s", audio.internalRate / 1000,
          (audio.internalChannels == 2) ? "stereo" : "mono");
}

void EngineSettings::resolveDataDirectory()
{
    // The resolved path overwrites the configured one, so later readers of the policy see the
    // directory really in use, with placeholders expanded.
    _policy.dataDirectory = resolveDirectory(_policy.dataDirectory, _userIdentity.nodeId, "/com.quilmar.sonvek/engine");
    LOG_I(TAG, "using '%s' as the engine root data directory", _policy.dataDirectory.c_str());
}

// Only a fixed file gets a path on disk. With the data directory "/data", the name "a.db" becomes
// "/data/a.db", while "/x/a.db" and "sub/a.db" contain a separator and are kept as written. A type
// not listed here falls back to ":memory:".
void EngineSettings::chooseDatabaseFile()
{
    switch (_policy.database.type)
    {
        case ConfigurationObjects::EnginePolicyDatabase::dbtPagedMemory:
            _databaseFilename = ":pagedmemory:";
            break;

        case ConfigurationObjects::EnginePolicyDatabase::dbtFixedFile:
            _databaseFilename = _policy.database.fixedFileName.empty() ? std::string("sonvek-engine.sqlite")
                                                                       : _policy.database.fixedFileName;
            if (_databaseFilename.find_first_of("/\\") == std::string::npos)
            {
                _databaseFilename = _policy.dataDirectory + "/" + _databaseFilename;
            }
            break;

        default:
            _databaseFilename = ":memory:";
            break;
    }
}

void EngineSettings::resolveTimelineStorage()
{
    ConfigurationObjects::EnginePolicyTimelines& timelines = _policy.timelines;
    if (!timelines.enabled)
    {
        return;
    }
    if (timelines.storageRoot.empty())
    {
        // The default root builds on the already resolved data directory, then still passes
        // through resolveDirectory, which is what creates the "timelines" subdirectory.
        timelines.storageRoot = _policy.dataDirectory + "/timelines";
    }
    timelines.storageRoot =
        resolveDirectory(timelines.storageRoot, _userIdentity.nodeId, "/com.quilmar.sonvek/engine/timelines");
    LOG_I(TAG, "using '%s' as the timeline persistence root ", timelines.storageRoot.c_str());
}

// Corrects the UDP streaming values only when the feature is enabled; disabled settings stay as
// configured, even if out of range.
void EngineSettings::checkUdpStreaming()
{
    ConfigurationObjects::EngineNetworkingKxUdpStreaming& udp = _policy.networking.kxUdpStreaming;
    if (!udp.enabled)
    {
        return;
    }
    if (udp.port < 0)
    {
        udp.port = 0;
        LOG_W(TAG, "invalid port for UDP streaming, defaulted to %d", udp.port);
    }
    // Both bounds are accepted. A value outside goes to 10 and not to the nearer bound, so 4 and
    // 61 both become 10.
    if (udp.keepaliveIntervalSecs < 5 || udp.keepaliveIntervalSecs > 60)
    {
        udp.keepaliveIntervalSecs = 10;
        LOG_W(TAG, "invalid kepalive time for UDP streaming, defaulted to %d", udp.keepaliveIntervalSecs);
    }
    // An IP time-to-live is an 8-bit field, which gives the upper bound of 255; 0 and 300 both
    // become 64.
    if (udp.ttl < 1 || udp.ttl > 255)
    {
        udp.ttl = 64;
        LOG_W(TAG, "invalid TTL for UDP streaming, defaulted to %d", udp.ttl);
    }
}
