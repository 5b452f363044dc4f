/*
 * Keeps the relay links that groups share and decides when each one starts, stops and is freed.
 * Attaching completes a group's relay list with cluster and policy defaults before it looks for a
 * link to share, so groups that differ only in what they left out can meet on one link. The holder
 * count decides when a link is freed; the count of joined users starts it on the first and sets a
 * stop time after the last. That stop is carried out by housekeeping, so it depends on the
 * periodic call. Each method that touches the list asserts the main queue, which is why there is
 * no lock.
 */
#include "RelayLinks.h"

#include "ConfigurationObjects.h"
#include "Crypto.h"
#include "CryptoTls.h"
#include "OpenSslHolders.h"
#include "EngineSettings.h"
#include "Leaf.h"
#include "Log.h"
#include "QueueAssert.h"
#include "UtilsClock.h"

#include <openssl/err.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{
    constexpr const char* TAG = "Engine";

    // A relay link's stop comes this long after its last joined group has left.
    constexpr uint64_t LEAF_STOP_DELAY_MS = 5000;
    constexpr auto LEAF_TEARDOWN_PAUSE = std::chrono::milliseconds(100);

    constexpr int DEFAULT_CLUSTER_CONNECTION_TIMEOUT_SECS = 5;
    constexpr int DEFAULT_CLUSTER_TRANSACTION_TIMEOUT_MS = 10000;

    // The application's descriptor and policy may name certificates by reference.
    void resolveLocalCertificates(ConfigurationObjects::Kestrix& kx)
    {
        Crypto::finalizeCertPem(kx.certificate, Crypto::poLocal);
        Crypto::finalizeKeyPem(kx.certificateKey, Crypto::poLocal);
        for (std::string& ca : kx.caCertificates)
        {
            Crypto::finalizeCertPem(ca, Crypto::poLocal);
        }
    }

    // Why a link to this relay has no certificate of its own to present, naming the setting the
    // material came from; empty when it has one. Asked before the references are resolved, while
    // they still name what could not be read.
    std::string whyOwnCertificateUnusable(const ConfigurationObjects::Kestrix& kx, bool fromPolicy)
    {
        // The defaults replace certificate and key together, so one flag is enough to name the
        // source of both.
        const std::string certSetting = fromPolicy ? "security.certificate.certificate" : "the relay entry's certificate";
        const std::string keySetting = fromPolicy ? "security.certificate.key" : "the relay entry's certificateKey";
        std::string why = Crypto::whyLocalCertificateUnusable(kx.certificate.c_str());
        if (!why.empty())
        {
            return certSetting + " cannot be used: " + why;
        }
        why = Crypto::whyLocalPrivateKeyUnusable(kx.certificateKey.c_str());
        if (!why.empty())
        {
            return keySetting + " cannot be used: " + why;
        }
        // Each readable on its own, the two must still be one pair.
        OpenSsl::SslCtx ctx(Crypto::createSslCtx(TLS_client_method()));
        // Without a context the pair cannot be tried, and the answer stays empty as for a usable
        // pair.
        std::string err;
        if (ctx && !Crypto::loadTlsCtxCertificateFromBuffers(ctx.get(), kx.certificate.c_str(),
                                                             kx.certificateKey.c_str(), err))
        {
            // OpenSSL keeps failures in a queue per thread. Left there, this one could be taken
            // for the error of a later, unrelated call; the text needed here is already in err.
            ERR_clear_error();
            return keySetting + " does not go with " + certSetting + ": " + err;
        }
        return std::string();
    }

    // The group's cluster, or one made of its relay list with the policy's strategy.
    ConfigurationObjects::KestrixCluster clusterOf(const ConfigurationObjects::Group& document,
                                                   const ConfigurationObjects::EnginePolicy& policy)
    {
        // A copy, so the defaults filled in later do not change the group's own document.
        ConfigurationObjects::KestrixCluster cluster;
        if (!document.kestrixCluster.kestrixs.empty())
        {
            cluster = document.kestrixCluster;
        }
        else
        {
            // The two fixed timeouts are above 0, so the checks below leave them alone. The
            // policy's timeouts reach only a cluster the group brought itself with a timeout of 0
            // or less.
            cluster.connectionStrategy = policy.internals.kxClusterStrategy;
            cluster.rolloverSecs = policy.internals.kxClusterRolloverSecs;
            cluster.connectionTimeoutSecs = DEFAULT_CLUSTER_CONNECTION_TIMEOUT_SECS;
            cluster.transactionTimeoutMs = DEFAULT_CLUSTER_TRANSACTION_TIMEOUT_MS;
            cluster.kestrixs = document.kestrixs;
        }

        if (cluster.connectionTimeoutSecs <= 0)
        {
            cluster.connectionTimeoutSecs = policy.internals.kxConnectionTimeoutSecs;
        }
        if (cluster.transactionTimeoutMs <= 0)
        {
            cluster.transactionTimeoutMs = policy.internals.kxTransactionTimeoutMs;
        }
        return cluster;
    }

    // Every relay of the cluster gets what it leaves out from the policy and the cluster; unusable
    // gets, relay by relay, why its own certificate cannot be used (empty when it can).
    void applyRelayDefaults(ConfigurationObjects::KestrixCluster& cluster, const char* gid,
                            const ConfigurationObjects::EnginePolicy& policy, std::vector<std::string>& unusable)
    {
        unusable.clear();
        for (ConfigurationObjects::Kestrix& kx : cluster.kestrixs)
        {
            const char* host = kx.host.address.c_str();
            const int port = kx.host.port;
            // One missing half replaces both: a relay with its own certificate but no key gets the
            // policy's certificate and key, since halves from two sources would not make a pair.
            const bool fromPolicy = kx.certificate.empty() || kx.certificateKey.empty();
            if (fromPolicy)
            {
                LOG_D(TAG, "assigning default certificate for %s kestrix connection to '%s:%d'", gid, host, port);
                kx.certificate = policy.security.certificate.certificate;
                kx.certificateKey = policy.security.certificate.key;
            }
            if (kx.caCertificates.empty())
            {
                LOG_D(TAG, "assigning default CA certificates for %s kestrix connection to '%s:%d'", gid, host, port);
                for (const std::string& ca : policy.security.caCertificates)
                {
                    kx.caCertificates.push_back(ca);
                }
            }
            // Pushed for every relay, empty reasons included, so that entry i belongs to relay i
            // when the reasons are handed to the link.
            unusable.push_back(whyOwnCertificateUnusable(kx, fromPolicy));
            // After the defaults: the policy's references are as much the application's own.
            resolveLocalCertificates(kx);
            // The relay's own value wins, then the cluster's, which clusterOf has already
            // completed. With 0 at the relay, 0 at the cluster and 8 in the policy, the relay ends
            // with 8.
            if (kx.connectionTimeoutSecs <= 0)
            {
                LOG_D(TAG, "assigning cluster connectionTimeoutSecs of %d for %s kestrix connection to '%s:%d'",
                      cluster.connectionTimeoutSecs, gid, host, port);
                kx.connectionTimeoutSecs = cluster.connectionTimeoutSecs;
            }
            if (kx.transactionTimeoutMs <= 0)
            {
                LOG_D(TAG, "assigning cluster transactionTimeoutMs of %d for %s kestrix connection to '%s:%d'",
                      cluster.transactionTimeoutMs, gid, host, port);
                kx.transactionTimeoutMs = cluster.transactionTimeoutMs;
            }
        }
    }
}

RelayLinks::RelayLinks(TaskExecutor& mainQueue, const EngineSettings& settings, ILeafNotifications& notifications)
    : _te(mainQueue), _settings(settings), _notifications(notifications)
{
}

// Defined here because the header only declares Leaf, and deleting through the list's unique_ptr
// needs the whole type.
RelayLinks::~RelayLinks() = default;

// The pointer is borrowed: it lasts until the last holder is released or stopAll runs, so each
// attach needs its release. A new link is configured here but started only by connectLeaf.
Leaf* RelayLinks::attachLeafForGroup(const ConfigurationObjects::Group& document)
{
    SV_ASSERT_ON_QUEUE(&_te);
    const ConfigurationObjects::EnginePolicy& policy = _settings.policy();
    ConfigurationObjects::KestrixCluster cluster = clusterOf(document, policy);
    std::vector<std::string> unusableOwnCertificates;
    applyRelayDefaults(cluster, document.id.c_str(), policy, unusableOwnCertificates);

    for (const std::unique_ptr<Leaf>& l : _leaves)
    {
        // A shared link keeps the settings and certificate reasons it got when it was made; those
        // just worked out for this group are dropped.
        if (l->matchesConfiguration(&cluster))
        {
            LOG_D(TAG, "createGroup/incrementing use count for unicast leaf");
            l->refCount++;
            return l.get();
        }
    }

    LOG_D(TAG, "createGroup/creating unicast leaf");
    const std::string& nodeId = _settings.identity().nodeId;
    std::unique_ptr<Leaf> leaf(new Leaf(&_notifications, nullptr, nodeId.c_str(), nodeId.c_str()));
    leaf->setIpAddressResolutionPolicy(policy.networking.addressResolutionPolicy);
    leaf->setMaxBufferPoolSize(policy.internals.tuning.maxPooledBufferObjects);
    leaf->setMaxActiveBuffers(policy.internals.tuning.maxActiveBufferObjects);
    leaf->configure(&cluster);
    for (size_t i = 0; i < unusableOwnCertificates.size(); i++)
    {
        if (!unusableOwnCertificates[i].empty())
        {
            leaf->setUnusableOwnCertificateReason(i, unusableOwnCertificates[i]);
        }
    }
    leaf->setUdpStreamingParams(policy.networking.kxUdpStreaming);
    leaf->refCount = 1;
    _leaves.push_back(std::move(leaf));
    // The local pointer is empty after the move, so the address comes from the list, which now
    // owns the link.
    return _leaves.back().get();
}

void RelayLinks::releaseLeavesOfGroup(const std::list<Leaf*>& groupLeaves)
{
    SV_ASSERT_ON_QUEUE(&_te);
    for (Leaf* l : groupLeaves)
    {
        auto it = _leaves.begin();
        while (it != _leaves.end() && it->get() != l)
        {
            ++it;
        }
        // Links are found by comparing addresses, so a pointer whose link is already gone, for
        // instance after stopAll, is skipped without being followed.
        if (it == _leaves.end())
        {
            continue;
        }
        const int before = l->refCount;
        l->refCount--;
        // With two holders, before is 2 and the link stays with a count of 1. With one holder,
        // before is 1 and it goes at once, whatever its useCount or pending stop time. After the
        // erase l must not be touched.
        if (before <= 1)
        {
            LOG_D(TAG, "deleteGroup/deleting unicast leaf");
            l->stop();
            _leaves.erase(it);
        }
    }
}

void RelayLinks::connectLeaf(Leaf* l)
{
    SV_ASSERT_ON_QUEUE(&_te);
    const int before = l->useCount;
    l->useCount++;
    // Only the step from 0 to 1 starts the link; further joined groups are just counted.
    if (before == 0)
    {
        // Cancels a stop still pending from the last leave. Without this, housekeeping would stop
        // the link under the group that has just rejoined. In that case start() is called on a
        // link that was not stopped in between.
        l->timestampWhenToStop = 0;
        l->start();
    }
}

void RelayLinks::disconnectLeaf(Leaf* l)
{
    SV_ASSERT_ON_QUEUE(&_te);
    const int before = l->useCount;
    l->useCount--;
    if (before <= 1)
    {
        // A disconnect without its connect would leave -1, and the next connect would then not see
        // 0 and would not start the link.
        l->useCount = 0;
        // Only a time is noted here: a last leave at tick 20000 gives 25000, and the first
        // housekeeping pass at or after that stops the link.
        l->timestampWhenToStop = Utils::getTickMs() + LEAF_STOP_DELAY_MS;
    }
}

void RelayLinks::performHousekeeping(uint64_t nowMs, int64_t roundTripIntervalMs)
{
    SV_ASSERT_ON_QUEUE(&_te);
    bool probe = false;
    // An interval of 0 probes on each pass. A negative one turns into a huge unsigned number,
    // which in practice means no probes.
    if ((nowMs - _lastLeafRtCheck) >= static_cast<uint64_t>(roundTripIntervalMs))
    {
        _lastLeafRtCheck = nowMs;
        probe = true;
    }

    for (const std::unique_ptr<Leaf>& leaf : _leaves)
    {
        // 0 means that no stop is pending. A link waiting for its stop gets neither housekeeping
        // nor probes.
        if (leaf->timestampWhenToStop != 0)
        {
            if (nowMs >= leaf->timestampWhenToStop)
            {
                LOG_D(TAG, "housekeeper stopping unicast link");
                // Cleared so that the link is stopped once. It stays in the list for its holders,
                // and later passes treat it like the others.
                leaf->timestampWhenToStop = 0;
                leaf->stop();
            }
            continue;
        }
        leaf->performHouseKeeping();
        if (probe)
        {
            leaf->sendRoundtripRequest();
        }
    }
}

void RelayLinks::networkConnected(bool online)
{
    SV_ASSERT_ON_QUEUE(&_te);
    for (const std::unique_ptr<Leaf>& leaf : _leaves)
    {
        leaf->networkConnected(online);
    }
}

void RelayLinks::stopAll()
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (_leaves.empty())
    {
        return;
    }
    // This blocks the main queue, here and again after the loop: 200 ms in total however many
    // links there are, and nothing when there are none.
    std::this_thread::sleep_for(LEAF_TEARDOWN_PAUSE);
    while (!_leaves.empty())
    {
        // Both counts are ignored, so every pointer handed out by attachLeafForGroup is dead once
        // the loop ends.
        _leaves.front()->stop();
        _leaves.pop_front();
    }
    std::this_thread::sleep_for(LEAF_TEARDOWN_PAUSE);
}
