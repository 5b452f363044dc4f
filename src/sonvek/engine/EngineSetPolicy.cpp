/*
 * Turns the policy JSON into the settings the engine runs on. setPolicy() parses into _policy,
 * then fills gaps and corrects values there section by section: pools, certificates, timeouts,
 * timelines, network, audio, storage and RTP map. Later sections build on earlier ones, such as
 * timeline signing on the default certificate and the database path on the data directory, so
 * their order matters. Only JSON that does not parse or a missing default certificate makes it
 * fail; other bad values are replaced.
 */
#include "Engine.h"

#include "CertStore.h"
#include "CryptoCertificates.h"
#include "EngineHostHooks.h"
#include "ILogger.h"
#include "RtpPayloadManager.h"
#include "UtilsFiles.h"
#include "UtilsText.h"

namespace
{
    constexpr const char* TAG = "Engine";
    // Goes in front of a certificate store id; the result stands in the policy where a certificate
    // or key would.
    constexpr const char* CERTSTORE_PREFIX = "@certstore://";
    constexpr const char* NODE_ID_PLACEHOLDER = "${node_id}";

    // Asked before certificates are described, so the descriptors are not built when info lines
    // would be dropped.
    bool infoLogging()
    {
        return g_logger != nullptr && g_logger->proceedAtLevel(ILogger::info);
    }

    // "${node_id}" and the environment placeholders, then the directory is made (owner only) or
    // replaced by the fallback under the temporary directory.
    std::string resolveDirectory(const std::string& configured, const std::string& nodeId, const char* fallback)
    {
        // The node id goes in first, so environment placeholders are looked for in text that
        // already holds it.
        std::string dir = Utils::replaceString(configured, NODE_ID_PLACEHOLDER, nodeId);
        dir = Utils::replaceEnvPlaceHolders(dir.c_str());
        Utils::ensureDirectoryIsAvailable(dir, fallback);
        return dir;
    }

    // One row of the range table in setPolicy(). The test is a plain function pointer, so a lambda
    // used for it cannot capture and its bound must be a constant. The replacement need not equal
    // the bound.
    struct RangeCheck_t
    {
        int32_t* value;
        bool (*violates)(int32_t);
        const char* message;
        int32_t replacement;
    };
}

// Replaces exactly one value, the one that stands for "not set". With 0 as that value and 4 as the
// default, 0 becomes 4 while 1 stays 1; there is no range check.
void Engine::checkAndDefaultTuningValue(const char* nm, uint32_t* var, uint32_t invalidValue, uint32_t defaultValue)
{
    if (*var == invalidValue)
    {
        *var = defaultValue;
        if (g_logger) g_logger->d(TAG, "assigning default %u to %s", defaultValue, nm);
    }
}

// Works in place on _policy with no copy to fall back on, so after a false return _policy must not
// be taken for the former policy.
bool Engine::setPolicy(const char* pszJson)
{
    // The policy may carry private keys inline: the argument logger sees the redacted rendering only.
    {
        // Parsed into an object of its own, so logging does not touch _policy. Text that does not
        // parse still goes through redactSecrets() before it is logged, and null is shown as an
        // empty string.
        ConfigurationObjects::EnginePolicy shown;
        std::string redacted = shown.deserialize(pszJson) ? ConfigurationObjects::serializeRedacted(shown)
                                                          : ConfigurationObjects::redactSecrets(pszJson ? pszJson : "");
        logArguments("bool Engine::setPolicy(const char *)", "EnginePolicy", redacted.c_str());
    }

    if (!_policy.deserialize(pszJson))
    {
        if (g_logger) g_logger->f(TAG, "setPolicy failed to deserialize!");
        return false;
    }

    ConfigurationObjects::TuningSettings& tuning = _policy.internals.tuning;
    checkAndDefaultTuningValue("maxPooledRtpMb", &tuning.maxPooledRtpMb, 0, 4);
    // The object counts of the three pool kinds are set to 0 whatever the policy says, so
    // configuring them has no effect; the megabyte and active-object limits are the ones that can
    // be tuned.
    tuning.maxPooledRtpObjects = 0;
    checkAndDefaultTuningValue("maxActiveRtpObjects", &tuning.maxActiveRtpObjects, 0, 4096);
    checkAndDefaultTuningValue("maxPooledBlobMb", &tuning.maxPooledBlobMb, 0, 4);
    tuning.maxPooledBlobObjects = 0;
    checkAndDefaultTuningValue("maxActiveBlobObjects", &tuning.maxActiveBlobObjects, 0, 4096);
    checkAndDefaultTuningValue("maxPooledBufferMb", &tuning.maxPooledBufferMb, 0, 4);
    tuning.maxPooledBufferObjects = 0;
    checkAndDefaultTuningValue("maxActiveBufferObjects", &tuning.maxActiveBufferObjects, 0, 4096);

    // Certificates and keys of the policy are local configuration: references resolve here.
    ConfigurationObjects::SecurityCertificate& cert = _policy.security.certificate;
    // If either half is missing, both are taken from the store, because a key only fits its own
    // certificate. A certificate given without its key is therefore replaced as well.
    if ((cert.certificate.empty() || cert.key.empty()) && _pCertStore != nullptr)
    {
        std::string id;
        if (_pCertStore->getIdOfElementWithTag("-enginedefault", id) && !id.empty())
        {
            cert.certificate = CERTSTORE_PREFIX + id;
            cert.key = CERTSTORE_PREFIX + id;
            if (g_logger) g_logger->i(TAG, "using certstore -enginedefault '%s'", id.c_str());
        }
    }
    // Tested again because there may be no store, or no element in it with that tag. This is the
    // one missing setting that has no default and ends the call.
    if (cert.certificate.empty() || cert.key.empty())
    {
        if (g_logger) g_logger->f(TAG, "no default security certificate and/or key provided");
        return false;
    }
    if (infoLogging())
    {
        g_logger->i(TAG, "default security certificate:\n%s",
                    Crypto::getCertificateDescriptor(cert.certificate.c_str(), Crypto::poLocal).c_str());
    }

    std::vector<std::string>& cas = _policy.security.caCertificates;
    // The store is asked only when the policy lists no CA at all; one configured entry is enough
    // to keep the store's default out. Unlike the certificate above, an empty list is accepted.
    if (cas.empty() && _pCertStore != nullptr)
    {
        std::string id;
        if (_pCertStore->getIdOfElementWithTag("-cadefault", id) && !id.empty())
        {
            cas.push_back(CERTSTORE_PREFIX + id);
            if (g_logger) g_logger->i(TAG, "using certstore -cadefault '%s'", id.c_str());
        }
    }
    if (infoLogging())
    {
        for (const std::string& ca : cas)
        {
            g_logger->i(TAG, "ca certificate:\n%s", Crypto::getCertificateDescriptor(ca.c_str(), Crypto::poLocal).c_str());
        }
    }

    ConfigurationObjects::EnginePolicyInternals& internals = _policy.internals;
    // Zero and negative values both count as not set, here and in the timeline limits below.
    if (internals.kxConnectionTimeoutSecs <= 0)
    {
        internals.kxConnectionTimeoutSecs = 5;
        if (g_logger) g_logger->d(TAG, "assigning default kxConnectionTimeoutSecs to %d seconds", internals.kxConnectionTimeoutSecs);
    }
    if (internals.kxTransactionTimeoutMs <= 0)
    {
        internals.kxTransactionTimeoutMs = 10000;
        if (g_logger) g_logger->d(TAG, "assigning default kxTransactionTimeoutMs to %d ms", internals.kxTransactionTimeoutMs);
    }
    if (internals.stickyTidHangSecs <= 0)
    {
        internals.stickyTidHangSecs = 10;
        if (g_logger) g_logger->d(TAG, "assigning default stickyTidHangSecs to %d seconds", internals.stickyTidHangSecs);
    }

    ConfigurationObjects::EnginePolicyTimelines& timelines = _policy.timelines;
    if (timelines.maxEventAgeSecs <= 0)
    {
        // 30 days of 86400 seconds.
        timelines.maxEventAgeSecs = 2592000;
        if (g_logger) g_logger->d(TAG, "assigning default timeline event age to 30 days");
    }
    if (timelines.maxEvents <= 0)
    {
        timelines.maxEvents = 1000;
    }
    if (timelines.groomingIntervalSecs <= 0)
    {
        timelines.groomingIntervalSecs = 1800;
        if (g_logger) g_logger->d(TAG, "assigning default timeline grooming interval to 30 minutes");
    }
    // Has to follow the default certificate's lookup, or empty values would be copied. As there,
    // one missing half replaces the pair.
    if (timelines.security.certificate.empty() || timelines.security.key.empty())
    {
        timelines.security.certificate = cert.certificate;
        timelines.security.key = cert.key;
        if (g_logger) g_logger->d(TAG, "assigning default certificate for timeline signing");
    }
    if (infoLogging())
    {
        g_logger->i(TAG, "timeline signing certificate:\n%s",
                    Crypto::getCertificateDescriptor(timelines.security.certificate.c_str(), Crypto::poLocal).c_str());
    }

    ConfigurationObjects::EnginePolicyNetworking& net = _policy.networking;
    ConfigurationObjects::RtpProfile& rtp = net.rtpProfile;
    // The rows point into _policy, so the loop below corrects the settings directly. A jitterMinMs
    // of 10 becomes 20, its lower bound, while a jitterTrimPercentage of -5 becomes 10 although 0
    // would be allowed. Values that pass their test are left alone, and these tests set no upper
    // limit.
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
        {&internals.housekeeperIntervalMs, [](int32_t v) { return v <= 0; },
         "internals.housekeeperIntervalMs cannot be less than or equal to 0", 1000},
    };
    for (const RangeCheck_t& c : checks)
    {
        if (c.violates(*c.value))
        {
            if (g_logger) g_logger->e(TAG, "%s", c.message);
            *c.value = c.replacement;
        }
    }

    ConfigurationObjects::EnginePolicyAudio& audio = _policy.audio;
    // Two rates are accepted; anything else, 44100 or 0 for instance, becomes 16000 without a log
    // line of its own. Channels work the same way and fall back to 2.
    if (audio.internalRate != 8000 && audio.internalRate != 16000)
    {
        audio.internalRate = 16000;
    }
    if (audio.internalChannels != 1 && audio.internalChannels != 2)
    {
        audio.internalChannels = 2;
    }
    if (g_logger) g_logger->i(TAG, "all audio set to rate of %dKhz %s", audio.internalRate / 1000,
                              (audio.internalChannels == 2) ? "stereo" : "mono");

    // Must be settled before the database and timeline paths below, which are built from it.
    _policy.dataDirectory = resolveDirectory(_policy.dataDirectory, _userIdentity.nodeId, "/com.quilmar.sonvek/engine");
    if (g_logger) g_logger->i(TAG, "using '%s' as the engine root data directory", _policy.dataDirectory.c_str());

    switch (_policy.database.type)
    {
        case ConfigurationObjects::EnginePolicyDatabase::dbtPagedMemory:
            _databaseFilename = ":pagedmemory:";
            break;

        case ConfigurationObjects::EnginePolicyDatabase::dbtFixedFile:
            _databaseFilename = _policy.database.fixedFileName.empty() ? std::string("sonvek-engine.sqlite")
                                                                       : _policy.database.fixedFileName;
            // A bare name such as "calls.db" is placed in the data directory. A name with a slash
            // or backslash, such as "db/calls.db", counts as a path and is used as given.
            if (_databaseFilename.find_first_of("/\\") == std::string::npos)
            {
                _databaseFilename = _policy.dataDirectory + "/" + _databaseFilename;
            }
            break;

        default:
            // SQLite's name for a database in memory: it leaves no file and is gone when its
            // connection closes.
            _databaseFilename = ":memory:";
            break;
    }

    if (timelines.enabled)
    {
        // The default root already lies in the resolved data directory. It still goes through
        // resolveDirectory() like a configured one, since that call also makes the directory. With
        // timelines disabled the root stays as configured and nothing is created.
        if (timelines.storageRoot.empty())
        {
            timelines.storageRoot = _policy.dataDirectory + "/timelines";
        }
        timelines.storageRoot =
            resolveDirectory(timelines.storageRoot, _userIdentity.nodeId, "/com.quilmar.sonvek/engine/timelines");
        if (g_logger) g_logger->i(TAG, "using '%s' as the timeline persistence root ", timelines.storageRoot.c_str());
    }

    ConfigurationObjects::EngineNetworkingKxUdpStreaming& udp = net.kxUdpStreaming;
    if (udp.enabled)
    {
        // Only negative ports are corrected; 0 is kept as a valid setting.
        if (udp.port < 0)
        {
            udp.port = 0;
            if (g_logger) g_logger->w(TAG, "invalid port for UDP streaming, defaulted to %d", udp.port);
        }
        // 5 and 60 are themselves valid. 3 and 90 both become 10, not the nearer bound.
        if (udp.keepaliveIntervalSecs < 5 || udp.keepaliveIntervalSecs > 60)
        {
            udp.keepaliveIntervalSecs = 10;
            if (g_logger) g_logger->w(TAG, "invalid kepalive time for UDP streaming, defaulted to %d", udp.keepaliveIntervalSecs);
        }
        // The IP header holds the TTL in eight bits, hence the limit of 255; a packet sent with 0
        // would not leave the host.
        if (udp.ttl < 1 || udp.ttl > 255)
        {
            udp.ttl = 64;
            if (g_logger) g_logger->w(TAG, "invalid TTL for UDP streaming, defaulted to %d", udp.ttl);
        }
    }

    _maxTxSecs = internals.maxTxSecs;

    buildAudioDeviceRegistry(true);

    // The default map is used whole or not at all: a policy with a single entry gets that entry
    // alone, with no defaults merged in.
    if (_policy.rtpMap.empty())
    {
        _policy.rtpMap = RtpPayloadManager::defaultRtpMap();
    }
    if (_rtpPayloadManager != nullptr)
    {
        // Comes after the default has been filled in, so the manager is never handed an empty
        // configured map in its place.
        _rtpPayloadManager->updateMap(&_policy.rtpMap);
    }

    return true;
}
