// The peer side of a link: dialling a peer server, and whose certificate the far end presented.
#include "Connection.h"

#include "Log.h"
#include "Kestrix.h"
#include "OpenSslHolders.h"

#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/dns.h>

#include <arpa/inet.h>
#include <openssl/x509v3.h>
#include <strings.h>

namespace
{
    const char* const TAG = "Connection";

    bool isNumericAddress(const std::string& host)
    {
        unsigned char buf[sizeof(in6_addr)];
        return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
    }

    std::string asn1Text(const ASN1_STRING* s)
    {
        unsigned char* text = nullptr;
        int n = ASN1_STRING_to_UTF8(&text, s);
        // OpenSSL allocates the text for its caller, so the holder takes it before the checks and
        // covers both returns.
        OpenSsl::Bytes utf8(text);
        if (n < 0 || !utf8)
        {
            return "";
        }
        // Built from the length n, not as a C string, so that an embedded NUL survives into the
        // copy and the check below can find it.
        std::string out(reinterpret_cast<char*>(utf8.get()), static_cast<size_t>(n));
        // A name with a NUL inside would compare equal to its first part only.
        return out.find('\0') == std::string::npos ? out : "";
    }
}

std::vector<std::string> Connection::certificateNames(X509* cert)
{
    std::vector<std::string> names;
    if (cert == nullptr)
    {
        return names;
    }
    X509_NAME* subject = X509_get_subject_name(cert);
    // OpenSSL searches after the index it is given, so -1 includes entry 0 and each hit becomes
    // the next starting point. A subject may hold several common names.
    for (int i = -1; subject != nullptr;)
    {
        i = X509_NAME_get_index_by_NID(subject, NID_commonName, i);
        if (i < 0) break;
        X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
        std::string t = asn1Text(X509_NAME_ENTRY_get_data(e));
        if (!t.empty()) names.push_back(t);
    }
    // Null when the certificate has no such extension; the loop tests for that before it asks for
    // a count.
    OpenSsl::GeneralNames alt(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt.get()); i++)
    {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt.get(), i);
        if (g->type == GEN_DNS)
        {
            std::string t = asn1Text(g->d.dNSName);
            if (!t.empty()) names.push_back(t);
        }
    }
    return names;
}

// Compares whole names without regard to case: "RELAY-1" matches "relay-1" but not "relay-10", and
// a wildcard name is not expanded.
bool Connection::doesFarEndCertificateNameId(const char* id)
{
    if (id == nullptr || id[0] == 0)
    {
        return false;
    }
    std::lock_guard<std::mutex> g(_remoteNamesLock);
    for (const std::string& n : _remoteCertificateNames)
    {
        if (strcasecmp(n.c_str(), id) == 0)
        {
            return true;
        }
    }
    return false;
}

// An empty _peerId is never confirmed, since the lookup refuses empty ids. The link is not closed
// here; false leaves that to the caller.
bool Connection::isOutboundPeerIdentityConfirmed()
{
    if (doesFarEndCertificateNameId(_peerId.c_str()))
    {
        return true;
    }
    LOG_E(TAG, "{%p} the certificate of [%s @ %s:%d] does not name '%s' - dropping", (void*)this,
          _peerId.c_str(), _activeHostInfo._host.c_str(), _activeHostInfo._port, _peerId.c_str());
    return false;
}

bool Connection::connectOutbound()
{
    const std::string& host = _activeHostInfo._host;
    if (host.empty() || _activeHostInfo._port <= 0 || _activeHostInfo._port > 65535 || _bev == nullptr)
    {
        return false;
    }
    SSL* ssl = bufferevent_openssl_get_ssl(_bev);
    // SNI carries host names, not IP literals, and must be set before the handshake starts.
    if (ssl != nullptr && !isNumericAddress(host))
    {
        SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    LOG_D(TAG, "{%p} connecting to [%s @ %s:%d]", (void*)this, _peerId.c_str(), host.c_str(),
          _activeHostInfo._port);
    // Names resolve on the server's resolver, so a slow lookup holds up no queue.
    evdns_base* resolver = (_kx != nullptr) ? _kx->getDnsBase() : nullptr;
    // Zero means only that the attempt was launched; its outcome arrives later as a bufferevent
    // event.
    return bufferevent_socket_connect_hostname(_bev, resolver, AF_UNSPEC, host.c_str(), _activeHostInfo._port) == 0;
}
