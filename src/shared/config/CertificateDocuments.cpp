/*
 * Resets, reads and writes the documents about certificates, signatures, FIPS crypto settings and
 * RIFF files. The direction depends on the type: descriptors are only written, the crypto settings
 * are only read, and the certificate with its key and the signature have both a reader and a
 * writer. The text methods pass the object to the ConfigJson templates, which pick from_json or
 * to_json by its type. A new field therefore needs a line in clear() and in each reader or writer
 * its type has.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    // ---- CertificateSubjectElement ----------------------------------------------------------------

    CertificateSubjectElement::CertificateSubjectElement()
    {
        clear();
    }

    // The base has to be named here: a copy constructor written by hand would otherwise
    // default-construct it and lose its state. For the same reason, a new member must be added to
    // this list or copies will not carry it.
    CertificateSubjectElement::CertificateSubjectElement(const CertificateSubjectElement& other)
        : ConfigurationObjectBase(other), name(other.name), value(other.value)
    {
    }

    void CertificateSubjectElement::clear()
    {
        name.clear();
        value.clear();
    }

    void to_json(json& j, const CertificateSubjectElement& c)
    {
        // Name and value are written as two members and not as one key with its value. In a list
        // of such objects, a subject with two OU entries keeps both, while an object keyed by name
        // could hold only one.
        j = json::object();
        j["name"] = c.name;
        j["value"] = c.value;
    }

    // ---- CertificateDescriptor --------------------------------------------------------------------

    CertificateDescriptor::CertificateDescriptor()
    {
        clear();
    }

    void CertificateDescriptor::clear()
    {
        subject.clear();
        issuer.clear();
        selfSigned = false;
        version = 0;
        notBefore.clear();
        notAfter.clear();
        serial.clear();
        fingerprint.clear();
        subjectElements.clear();
        issuerElements.clear();
        certificatePem.clear();
        publicKeyPem.clear();
    }

    std::string CertificateDescriptor::serialize(int indent) const
    {
        // A subject with invalid UTF-8 is still written, with U+FFFD in place of the bad bytes; if
        // writing throws, the result is "{}".
        return ConfigJson::serializeObject(*this, indent);
    }

    void to_json(json& j, const CertificateDescriptor& c)
    {
        j = json::object();
        j["subject"] = c.subject;
        j["issuer"] = c.issuer;
        j["selfSigned"] = c.selfSigned;
        j["version"] = c.version;
        j["notBefore"] = c.notBefore;
        j["notAfter"] = c.notAfter;
        j["serial"] = c.serial;
        j["fingerprint"] = c.fingerprint;
        j["subjectElements"] = c.subjectElements;
        j["issuerElements"] = c.issuerElements;
        j["certificatePem"] = c.certificatePem;
        j["publicKeyPem"] = c.publicKeyPem;
    }

    // ---- SecurityCertificate ----------------------------------------------------------------------

    SecurityCertificate::SecurityCertificate()
    {
        clear();
    }

    void SecurityCertificate::clear()
    {
        certificate.clear();
        key.clear();
    }

    bool SecurityCertificate::deserialize(const char* text)
    {
        return ConfigJson::deserializeObject(*this, text);
    }

    void from_json(const json& j, SecurityCertificate& c)
    {
        c.clear();
        // Neither key is required, so "{}" reads successfully and leaves both members empty; a
        // caller that needs them has to check.
        getOptional("certificate", c.certificate, j, EMPTY_STRING);
        getOptional("key", c.key, j, EMPTY_STRING);
    }

    void to_json(json& j, const SecurityCertificate& c)
    {
        j = json::object();
        j["certificate"] = c.certificate;
        j["key"] = c.key;
    }

    // ---- FipsCryptoSettings -----------------------------------------------------------------------

    FipsCryptoSettings::FipsCryptoSettings()
    {
        clear();
    }

    void FipsCryptoSettings::clear()
    {
        enabled = false;
        path.clear();
        debug = false;
        curves.clear();
        ciphers.clear();
    }

    bool FipsCryptoSettings::deserialize(const char* text)
    {
        // With every key optional, true says that the text parsed, not that each value was usable:
        // one of the wrong type is noted and its member takes the default.
        return ConfigJson::deserializeObject(*this, text);
    }

    void FipsCryptoSettings::initForDocumenting()
    {
        // Leaves the object just as the constructor does, without sample values.
        clear();
    }

    void from_json(const json& j, FipsCryptoSettings& c)
    {
        c.clear();
        // Only true and false convert to a bool. "enabled": 1 is noted as a wrong type and leaves
        // the setting at false.
        getOptional("enabled", c.enabled, j, false);
        getOptional("path", c.path, j, EMPTY_STRING);
        getOptional("debug", c.debug, j, false);
        getOptional("curves", c.curves, j, EMPTY_STRING);
        getOptional("ciphers", c.ciphers, j, EMPTY_STRING);
    }

    // ---- SecureSignature --------------------------------------------------------------------------

    SecureSignature::SecureSignature()
    {
        clear();
    }

    void SecureSignature::clear()
    {
        certificate.clear();
        signature.clear();
    }

    // Defines both deserialize() and serialize() of the class. It expands to whole function
    // bodies, hence no semicolon.
    SV_CONFIG_DEFINE_TEXT_IO(SecureSignature)

    void from_json(const json& j, SecureSignature& c)
    {
        c.clear();
        getOptional("certificate", c.certificate, j, EMPTY_STRING);
        getOptional("signature", c.signature, j, EMPTY_STRING);
    }

    void to_json(json& j, const SecureSignature& c)
    {
        j = json::object();
        j["certificate"] = c.certificate;
        j["signature"] = c.signature;
    }

    // ---- RiffDescriptor ---------------------------------------------------------------------------

    RiffDescriptor::RiffDescriptor()
    {
        clear();
    }

    void RiffDescriptor::clear()
    {
        file.clear();
        verified = false;
        channels = 0;
        sampleCount = 0;
        meta.clear();
        certPem.clear();
        certDescriptor.clear();
        signature.clear();
    }

    std::string RiffDescriptor::serialize(int indent) const
    {
        return ConfigJson::serializeObject(*this, indent);
    }

    void to_json(json& j, const RiffDescriptor& c)
    {
        j = json::object();
        j["file"] = c.file;
        // Written as the caller set it; nothing is checked while writing.
        j["verified"] = c.verified;
        j["channels"] = c.channels;
        j["sampleCount"] = c.sampleCount;
        j["meta"] = c.meta;
        j["certPem"] = c.certPem;
        // Written whatever verified says, so the output has the same keys for each file and a
        // consumer must look at verified before relying on the certificate or the signature.
        j["certDescriptor"] = c.certDescriptor;
        j["signature"] = c.signature;
    }
}
