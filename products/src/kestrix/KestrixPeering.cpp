// The peering document: where the outbound peers come from (a watched file or command), how a new
// document is checked, and how it is applied to the set of outbound peer trackers.
#include "Kestrix.h"

#include "Connection.h"
#include "Crypto.h"
#include "CryptoCertificates.h"
#include "CryptoTls.h"
#include "Log.h"
#include "UtilsFiles.h"

#include <nlohmann/json.hpp>
#include <openssl/err.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace
{
    const char* const TAG = "Kestrix";

    // Everything of an entry that its link is made from; a change means a new link.
    std::string entrySignature(const ConfigurationObjects::KestrixPeer& p)
    {
        nlohmann::json j = {{"a", p.host.address},
                            {"p", p.host.port},
                            {"c", p.certificate.certificate},
                            {"k", p.certificate.key},
                            {"t", p.connectionTimeoutSecs},
                            {"l", p.forceIsMeshLeaf},
                            {"o", static_cast<int>(p.outboundLeafPolicy)},
                            {"r", static_cast<int>(p.protocol)},
                            {"h", p.path}};
        return j.dump();
    }

    // The number of entries the text's peer list holds, or -1 when it has none to read.
    long peerEntriesInText(const std::string& text)
    {
        try
        {
            nlohmann::json j = nlohmann::json::parse(text);
            if (!j.is_object()) return -1;
            auto it = j.find("peers");
            if (it == j.end()) return -1;
            if (!it->is_array()) return -2;
            return static_cast<long>(it->size());
        }
        catch (...)
        {
            return -1;
        }
    }
}

bool Kestrix::loadPeeringConfigurationFromFile(const char* fn, ConfigurationObjects::PeeringConfiguration* pMC)
{
    std::string text = Utils::readTextFile(fn);
    if (text.empty())
    {
        LOG_F(TAG, "could not read peering configuration from '%s' err=%d", fn, errno);
        return false;
    }
    return loadPeeringConfigurationFromJson(text, pMC);
}

bool Kestrix::loadPeeringConfigurationFromJson(const std::string& jsonContent,
                                               ConfigurationObjects::PeeringConfiguration* pMC)
{
    if (jsonContent.empty())
    {
        return false;
    }
    std::lock_guard<std::mutex> g(_peeringJsonLock);
    if (jsonContent == _peeringJson)
    {
        LOG_D(TAG, "loaded peering configuration but no change");
        return false;
    }
    ConfigurationObjects::PeeringConfiguration doc;
    if (!doc.deserialize(jsonContent.c_str()))
    {
        LOG_E(TAG, "failed to deserialize peering configuration");
        return false;
    }
    // A peer list that did not read whole would remove every peer: the document in force stays.
    long entries = peerEntriesInText(jsonContent);
    if (entries == -2 || (entries >= 0 && static_cast<size_t>(entries) != doc.peers.size()))
    {
        LOG_E(TAG, "failed to deserialize peering configuration");
        return false;
    }
    for (const auto& p : doc.peers)
    {
        if (p.id.empty())
        {
            LOG_E(TAG, "peer '%s' has no id", p.id.c_str());
            return false;
        }
        if (p.host.address.empty())
        {
            LOG_E(TAG, "peer '%s' has no address", p.id.c_str());
            return false;
        }
        if (p.host.port < 1 || p.host.port > 65535)
        {
            LOG_E(TAG, "peer '%s' has invalid port %d", p.id.c_str(), (int)p.host.port);
            return false;
        }
        // This server dials peers over TLS only; a WebSocket entry could never link.
        if (p.protocol == ConfigurationObjects::Kestrix::kxpTlsWs)
        {
            LOG_E(TAG, "peer '%s' asks for WebSocket, which outbound peer links do not speak", p.id.c_str());
            return false;
        }
        if (p.protocol != ConfigurationObjects::Kestrix::kxpTlsTcp)
        {
            LOG_E(TAG, "peer '%s' has invalid protocol %d", p.id.c_str(), (int)p.protocol);
            return false;
        }
    }
    std::vector<ConfigurationObjects::KestrixPeer> kept;
    for (const auto& p : doc.peers)
    {
        if (p.enabled) kept.push_back(p);
    }
    doc.peers.swap(kept);
    *pMC = doc;
    _peeringJson = jsonContent;
    LOG_D(TAG, "loaded new peering configuration");
    return true;
}

void Kestrix::submitPeeringDocument(const char* taskName, ConfigurationObjects::PeeringConfiguration* doc)
{
    std::shared_ptr<ConfigurationObjects::PeeringConfiguration> owned(doc);
    if (!_te.submit(taskName, [this, owned]() {
            _te.addToCounter(qocPeeringFileChanges, 1);
            processPeeringConfiguration(*owned);
            _configuration.peeringConfiguration = *owned;
        }))
    {
        LOG_E(TAG, "TaskExecutor enqueue failure for %s()", taskName);
        // Not applied, so not in force: the same text is tried again when it comes next.
        std::lock_guard<std::mutex> g(_peeringJsonLock);
        _peeringJson.clear();
    }
}

void Kestrix::processPeeringFileChange(const char* fn)
{
    if (!_running)
    {
        return;
    }
    LOG_D(TAG, "processPeeringFileChange '%s'", fn);
    auto* doc = new ConfigurationObjects::PeeringConfiguration();
    if (!loadPeeringConfigurationFromFile(fn, doc))
    {
        delete doc;
        return;
    }
    submitPeeringDocument("processPeeringFileChange", doc);
}

void Kestrix::processPeeringContentChange(const unsigned char* buff, size_t buffSize)
{
    if (!_running || buff == nullptr || buffSize == 0 || buff[0] == '0')
    {
        return;
    }
    LOG_D(TAG, "processPeeringContentChange");
    size_t n = strnlen(reinterpret_cast<const char*>(buff), buffSize);
    std::string text(reinterpret_cast<const char*>(buff), n);
    auto* doc = new ConfigurationObjects::PeeringConfiguration();
    if (!loadPeeringConfigurationFromJson(text, doc))
    {
        delete doc;
        return;
    }
    submitPeeringDocument("processPeeringContentChange", doc);
}

void Kestrix::startPeeringSource(const std::string& source, int checkSecs)
{
    _peeringConfigurationContentWatcher = new ContentWatcher();
    const bool isCommand = !source.empty() && source[0] == '@';
    if (isCommand)
    {
        _peeringConfigurationContentWatcher->start(
            source.c_str(), checkSecs, this,
            [](ContentWatcher*, ContentWatcher::NotificationType_t, void* ctx, unsigned char const* data,
               unsigned int size) { static_cast<Kestrix*>(ctx)->processPeeringContentChange(data, size); });
    }
    else
    {
        _peeringConfigurationContentWatcher->start(
            source.c_str(), checkSecs, this,
            [](ContentWatcher*, ContentWatcher::NotificationType_t, void* ctx, unsigned char const*, unsigned int) {
                Kestrix* kx = static_cast<Kestrix*>(ctx);
                kx->processPeeringFileChange(kx->_configuration.peeringConfigurationFileName.c_str());
            });
    }
}

bool Kestrix::processPeeringConfiguration(ConfigurationObjects::PeeringConfiguration& pc)
{
    for (auto& kv : _peerConnectionsMap)
    {
        if (kv.second->_outboundConnection != nullptr)
        {
            kv.second->_needsRemoval = true;
        }
    }

    auto removeTracker = [this](PeerConnectionTracker* t) {
        IConnection* o = t->_outboundConnection;
        if (o != nullptr)
        {
            unwindPeerConnectionRegistrations(o);
            auto cit = _connections.find(o->getId());
            if (cit != _connections.end() && cit->second == o)
            {
                _connections.erase(cit);
                o->__release_a_reference();
            }
        }
        _peerConnectionsMap.erase(t->_id);
        if (o != nullptr)
        {
            o->close();
            o->cleanup();
        }
        LOG_D(TAG, "removed peer connection to [%s]", t->_id.c_str());
        delete t;
    };

    for (auto& p : pc.peers)
    {
        if (!p.enabled || p.id == _configuration.id)
        {
            continue;
        }
        auto it = _peerConnectionsMap.find(p.id);
        if (it != _peerConnectionsMap.end())
        {
            PeerConnectionTracker* t = it->second;
            if (t->_outboundConnection == nullptr)
            {
                continue;
            }
            // An entry whose address, port, identity or manner changed is a new link.
            if (t->_entrySignature == entrySignature(p))
            {
                t->_needsRemoval = false;
                continue;
            }
            removeTracker(t);
        }
        const std::string signature = entrySignature(p);
        if (p.certificate.certificate.empty() || p.certificate.key.empty())
        {
            p.certificate.certificate = _configuration.certificate.certificate;
            p.certificate.key = _configuration.certificate.key;
        }
        SSL_CTX* ctx = Crypto::createSslCtx(_tlsPeerMethod);
        if (ctx == nullptr)
        {
            LOG_E(TAG, "createSslCtx() failed for outbound connection to [%s @ '%s':%d]", p.id.c_str(),
                  p.host.address.c_str(), (int)p.host.port);
            continue;
        }
        if (_tls12Only)
        {
            SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
            SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        }
        if (_configuration.tls.verifyPeers)
        {
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                               cb_certificateVerifierHelper);
            // The configured authorities are trusted on outbound links as on inbound ones.
            X509_STORE* store = SSL_CTX_get_cert_store(ctx);
            if (store != nullptr)
            {
                for (X509* ca : _caCertificates)
                {
                    if (ca != nullptr) X509_STORE_add_cert(store, ca);
                }
                Crypto::appendCachedCaCertificates(store);
                ERR_clear_error();
            }
        }
        std::string err;
        if (!Crypto::loadTlsCtxCertificateFromBuffers(ctx, p.certificate.certificate.c_str(), p.certificate.key.c_str(),
                                                      err))
        {
            LOG_E(TAG, "loadTlsCtxCertificateFromBuffers() failed for outbound connection to [%s @ '%s':%d]",
                  p.id.c_str(), p.host.address.c_str(), (int)p.host.port);
            SSL_CTX_free(ctx);
            continue;
        }
        // The descriptor is made only for the line that shows it.
        if (g_logger != nullptr && g_logger->proceedAtLevel(ILogger::info))
        {
            X509* cert = Crypto::certificateFromPem(p.certificate.certificate.c_str(), Crypto::poLocal);
            LOG_I(TAG, "adding peer connection [%s @ '%s':%d] with certificate\n%s", p.id.c_str(),
                  p.host.address.c_str(), (int)p.host.port, Crypto::getCertificateDescriptor(cert).c_str());
            Crypto::freeX509(cert);
        }
        _totalConnections++;
        uint64_t id = ++_nextConnectionId;
        auto* t = new PeerConnectionTracker();
        t->_id = p.id;
        t->_entrySignature = signature;
        Connection* c = new Connection(ctx, id, -1, this, nullptr);
        c->setPeerId(p.id.c_str());
        c->setPeerAddress(p.host.address.c_str());
        c->setPeerPort(p.host.port);
        c->setType(IConnection::ctPeerOutbound);
        c->setNextOutboundConnectionTime(0);
        c->setOutboundConnectionAttemptDelayMsDelta(0);
        c->setVerifyPeer(_configuration.tls.verifyPeers);
        c->setConnectionTimeoutSecs(p.connectionTimeoutSecs);
        c->setForcePeerIsDomainLeaf(p.forceIsMeshLeaf);
        c->setOutboundLeafPolicy(p.outboundLeafPolicy);
        c->setAllowTraffic(false);
        c->setConnected(false);
        t->_outboundConnection = c;
        _peerConnectionsMap[p.id] = t;
    }

    std::vector<PeerConnectionTracker*> gone;
    for (auto& kv : _peerConnectionsMap)
    {
        if (kv.second->_needsRemoval) gone.push_back(kv.second);
    }
    for (PeerConnectionTracker* t : gone)
    {
        removeTracker(t);
    }
    _linkGraphNeedsUpdating = true;
    _routeMapNeedsUpdating = true;
    return true;
}
