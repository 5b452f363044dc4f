// What rests on the far end's identity: its proof that it holds its certificate's key, the matchers
// the group restrictions run over its certificate, and the stream-id transform for privacy.
#include "Connection.h"

#include "Crypto.h"
#include "CryptoCertificates.h"
#include "CryptoSignatures.h"
#include "Log.h"
#include "Kestrix.h"
#include "OpenSslHolders.h"
#include "routing/Restrictions.h"
#include "ProtocolUtils.h"
#include "ReferencedBuffer.h"
#include "UtilsText.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace
{
    const char* const TAG = "Connection";

    constexpr size_t MAX_SIGNATURE_BYTES = 1024;
    // Looked up by exact text among the subject's elements, so it has to be spelled as the
    // certificate descriptor spells that element's name.
    const char* const ALLOW_TAGS_ELEMENT = "1.3.6.1.4.1.32473.1";
}

// Sends the client authentication material as hex text, not as raw bytes. The far end signs that
// text, and handleIncoming_peerAuth_Response rebuilds the same text to check it, so both must use
// the same conversion. False when there is no owning server or nothing was sent.
bool Connection::sendAuthenticationChallenge()
{
    if (_kx == nullptr)
    {
        return false;
    }
    std::string material = Utils::bytesToHexString(_clientAuthMaterial.data(), _clientAuthMaterial.size());
    ProtocolUtils::OutboundMessage msg(_kx->getBufferPool(), this, ProtocolUtils::peerAuth_Request);
    msg.put("material", material.c_str());
    size_t sent = msg.send(0);
    if (sent == 0)
    {
        return false;
    }
    // Reached only after a send that produced bytes, so a failed challenge is not counted.
    _kx->counters().sent(sent);
    return true;
}

// Checks the answer to the challenge in order: fields present, certificate readable, key
// extractable, same key as in the handshake, signature valid. The first failure returns false and
// leaves the client unauthenticated. The numbers (1) to (4) in the log lines tell which stage
// ended it.
bool Connection::handleIncoming_peerAuth_Response(Frame_t reqBuff)
{
    void* me = this;
    std::string certPem, sigHex;
    {
        // The message works on a borrowed pointer to the frame, so it lives in its own scope and
        // is gone before the frame's reference is dropped below. The certificate and signature
        // survive in strings declared outside.
        ProtocolUtils::InboundMessage msg(reqBuff.get());
        if (!msg.parse())
        {
            LOG_E(TAG, "{%p} handleIncoming_peerAuth_Response - cannot parse payload", me);
            return false;
        }
        msg.get("cert", certPem);
        msg.get("sig", sigHex);
    }
    reqBuff.reset();

    if (certPem.empty() || sigHex.empty())
    {
        LOG_E(TAG, "{%p} handleIncoming_peerAuth_Response - invalid response(1)", me);
        return false;
    }
    OpenSsl::X509Cert cert(Crypto::certificateFromPem(certPem.c_str(), Crypto::poReceived));
    if (!cert)
    {
        LOG_E(TAG, "{%p} handleIncoming_peerAuth_Response - invalid response(2)", me);
        return false;
    }
    // X509_get_pubkey hands out a reference of its own, which the holder must release.
    OpenSsl::PKey pub(X509_get_pubkey(cert.get()));
    if (!pub)
    {
        LOG_E(TAG, "{%p} handleIncoming_peerAuth_Response - invalid response(3)", me);
        return false;
    }

    // The proof counts only for the key of the certificate this session was made with; any other
    // certificate would let a far end prove a key it never showed in its handshake.
    bool sameKey = false;
    // Without a certificate from the handshake sameKey stays false, and no signature can then be
    // accepted.
    if (!_remoteCertificateDescriptor.certificatePem.empty())
    {
        OpenSsl::X509Cert handshakeCert(
            Crypto::certificateFromPem(_remoteCertificateDescriptor.certificatePem.c_str(), Crypto::poReceived));
        OpenSsl::PKey handshakeKey(handshakeCert ? X509_get_pubkey(handshakeCert.get()) : nullptr);
        // EVP_PKEY_eq returns negative values for key types that differ or cannot be compared, so
        // only exactly 1 counts as equal. Keys are compared, not certificates: another certificate
        // over the same key passes.
        sameKey = handshakeKey && EVP_PKEY_eq(handshakeKey.get(), pub.get()) == 1;
    }

    uint8_t sig[MAX_SIGNATURE_BYTES];
    size_t sigLen = 0;
    // The decoder is not told the size of sig, so this check keeps it within bounds: 2048 hex
    // digits make 1024 bytes, which just fit. Longer text leaves sigLen at 0 and fails the proof
    // below.
    if (sigHex.size() <= 2 * MAX_SIGNATURE_BYTES)
    {
        sigLen = Utils::hexStringToBytes(sigHex.c_str(), sig);
    }
    // The signed data is the hex text itself: 32 bytes of material would be verified as 64
    // characters.
    std::string mat = Utils::bytesToHexString(_clientAuthMaterial.data(), _clientAuthMaterial.size());
    std::string err;
    // The signature is verified only once the key has matched and some signature bytes were
    // decoded; a failure of any of the three ends in response(4).
    bool verified = sameKey && sigLen > 0 &&
                    Crypto::verifySignature(reinterpret_cast<const uint8_t*>(mat.data()), mat.size(), pub.get(), sig,
                                            sigLen, err);
    if (!verified)
    {
        LOG_E(TAG, "{%p} handleIncoming_peerAuth_Response - invalid response(4)", me);
        return false;
    }
    _isClientAuthenticated = true;
    LOG_I(TAG, "{%p} handleIncoming_peerAuth_Response - client has been authenticated", me);
    return true;
}

// The first subject element with the allow-tags name decides; a later one of the same name is not
// looked at. A certificate without it does not match, whatever the pattern.
bool Connection::doesFarEndCertificateAllowTagsMatch(const char* regexPattern)
{
    for (const auto& e : _remoteCertificateDescriptor.subjectElements)
    {
        if (e.name == ALLOW_TAGS_ELEMENT)
        {
            return Restrictions::regexContentSearch(e.value.c_str(), regexPattern);
        }
    }
    return false;
}

// Unlike the allow-tags matcher, this one and the three below have no test for a missing value: an
// empty field is still searched, and the search's answer is returned as it is.
bool Connection::doesFarEndCertificateSerialMatch(const char* regexPattern)
{
    return Restrictions::regexContentSearch(_remoteCertificateDescriptor.serial.c_str(), regexPattern);
}

bool Connection::doesFarEndCertificateFingerprintMatch(const char* regexPattern)
{
    return Restrictions::regexContentSearch(_remoteCertificateDescriptor.fingerprint.c_str(), regexPattern);
}

bool Connection::doesFarEndCertificateSubjectMatch(const char* regexPattern)
{
    return Restrictions::regexContentSearch(_remoteCertificateDescriptor.subject.c_str(), regexPattern);
}

bool Connection::doesFarEndCertificateIssuerMatch(const char* regexPattern)
{
    return Restrictions::regexContentSearch(_remoteCertificateDescriptor.issuer.c_str(), regexPattern);
}

// Replaces the id in place with the hex digest of id, salt and the chosen certificate value. Links
// that share salt and value map the same id to the same result; with different values they get
// different streams. The id stays as it came when there is no server or the type is sptDefault.
void Connection::applyStreamIdPrivacy(std::string& id)
{
    if (_kx == nullptr)
    {
        return;
    }
    typedef ConfigurationObjects::KestrixServer K;
    K::StreamIdPrivacyType_t type = _kx->getStreamIdPrivacyType();
    if (type == K::sptDefault)
    {
        return;
    }
    const ConfigurationObjects::CertificateDescriptor& cd = _remoteCertificateDescriptor;
    std::string value;
    switch (type)
    {
        case K::sptCertificate: value = cd.certificatePem; break;
        case K::sptCertPublicKey: value = cd.publicKeyPem; break;
        case K::sptCertSubject: value = cd.subject; break;
        case K::sptCertIssuer: value = cd.issuer; break;
        case K::sptCertFingerprint: value = cd.fingerprint; break;
        case K::sptCertSerial: value = cd.serial; break;
        case K::sptSubjectC: value = Crypto::elementValueOf(cd.subjectElements, "C"); break;
        case K::sptSubjectST: value = Crypto::elementValueOf(cd.subjectElements, "ST"); break;
        case K::sptSubjectL: value = Crypto::elementValueOf(cd.subjectElements, "L"); break;
        case K::sptSubjectO: value = Crypto::elementValueOf(cd.subjectElements, "O"); break;
        case K::sptSubjectOU: value = Crypto::elementValueOf(cd.subjectElements, "OU"); break;
        case K::sptSubjectCN: value = Crypto::elementValueOf(cd.subjectElements, "CN"); break;
        case K::sptIssuerC: value = Crypto::elementValueOf(cd.issuerElements, "C"); break;
        case K::sptIssuerST: value = Crypto::elementValueOf(cd.issuerElements, "ST"); break;
        case K::sptIssuerL: value = Crypto::elementValueOf(cd.issuerElements, "L"); break;
        case K::sptIssuerO: value = Crypto::elementValueOf(cd.issuerElements, "O"); break;
        case K::sptIssuerOU: value = Crypto::elementValueOf(cd.issuerElements, "OU"); break;
        case K::sptIssuerCN: value = Crypto::elementValueOf(cd.issuerElements, "CN"); break;
        // An unknown type is logged but not refused: value stays empty, and the digest covers id
        // and salt alone.
        default:
            LOG_E(TAG, "{%p} Connection::applyStreamIdPrivacy - invalid stream transform privacyType", (void*)this);
            break;
    }
    const std::string& salt = _kx->getStreamIdPrivacySalt();
    Crypto::Digester d;
    // The order is part of the result: id "7", salt "ab" and value "X" are digested as "7abX", so
    // reordering the steps would change the transformed ids. An empty value is skipped, and the
    // first step that fails stops the chain.
    if (!d.open() || !d.add(id.data(), id.size()) || !d.add(salt.data(), salt.size()) ||
        (!value.empty() && !d.add(value.data(), value.size())) || !d.finalize())
    {
        // An id that cannot be transformed must not reach the routing map as sent.
        id.clear();
        return;
    }
    id = d.getDigestHexString();
}
