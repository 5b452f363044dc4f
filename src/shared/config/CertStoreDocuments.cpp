/*
 * Converts the certificate store between JSON text and objects, and writes a separate descriptor
 * form that can only be written. Reading starts at CertStore::deserialize(), whose reader runs the
 * element readers for the certificate and key/value lists; serialize() takes the same path
 * backwards through the writers. The two forms treat private keys differently: the store holds the
 * key text, the certificate element only a flag.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    // ---- KvPair -----------------------------------------------------------------------------------

    KvPair::KvPair()
    {
        clear();
    }

    void KvPair::clear()
    {
        key.clear();
        value.clear();
    }

    void from_json(const json& j, KvPair& c)
    {
        c.clear();
        getOptional("key", c.key, j, EMPTY_STRING);
        getOptional("value", c.value, j, EMPTY_STRING);
    }

    void to_json(json& j, const KvPair& c)
    {
        // Starting from an empty object drops whatever j held before; setting a key on, say, an
        // array would throw.
        j = json::object();
        j["key"] = c.key;
        j["value"] = c.value;
    }

    // ---- CertStoreCertificate ---------------------------------------------------------------------

    CertStoreCertificate::CertStoreCertificate()
    {
        clear();
    }

    void CertStoreCertificate::clear()
    {
        id.clear();
        certificatePem.clear();
        privateKeyPem.clear();
        // No JSON key carries this member, so it is null after each reading until other code sets
        // it.
        internalData = nullptr;
        tags.clear();
    }

    void from_json(const json& j, CertStoreCertificate& c)
    {
        c.clear();
        // An absent key or a value that is not a string throws and ends this certificate's
        // reading; an empty string is accepted.
        getRequired("id", c.id, j);
        getRequired("certificatePem", c.certificatePem, j);
        getOptional("privateKeyPem", c.privateKeyPem, j, EMPTY_STRING);
        getOptional("tags", c.tags, j, EMPTY_STRING);
    }

    void to_json(json& j, const CertStoreCertificate& c)
    {
        j = json::object();
        j["id"] = c.id;
        j["certificatePem"] = c.certificatePem;
        j["privateKeyPem"] = c.privateKeyPem;
        j["tags"] = c.tags;
    }

    // ---- CertStore --------------------------------------------------------------------------------

    CertStore::CertStore()
    {
        clear();
    }

    void CertStore::clear()
    {
        id.clear();
        certificates.clear();
        kvp.clear();
    }

    bool CertStore::deserialize(const char* text)
    {
        // Text that does not parse returns false before the reader runs, so the store keeps its
        // previous content.
        return ConfigJson::deserializeObject(*this, text);
    }

    std::string CertStore::serialize(int indent) const
    {
        // Unlike the other documents, bad UTF-8 is not patched over here: this text becomes the
        // store file, and "{}" lets the store refuse to save rather than keep altered keys or PEM.
        try
        {
            json j;
            to_json(j, *this);
            // Any negative indent becomes -1, the library's form on a single line; 0 still breaks
            // lines, but without indenting them.
            return j.dump(indent < 0 ? -1 : indent, ' ', false, json::error_handler_t::strict);
        }
        catch (...)
        {
            return "{}";
        }
    }

    void from_json(const json& j, CertStore& c)
    {
        c.clear();
        getOptional("id", c.id, j, EMPTY_STRING);
        // The list is taken whole or not at all. If the second of three certificates lacks its id,
        // convert() fails and the list ends up empty, yet this reader still completes.
        getOptional("certificates", c.certificates, j);
        // Both keys of a pair are optional, so an entry without them becomes an empty pair and
        // does not cost the rest of the list.
        getOptional("kvp", c.kvp, j);
    }

    void to_json(json& j, const CertStore& c)
    {
        j = json::object();
        j["id"] = c.id;
        j["certificates"] = c.certificates;
        j["kvp"] = c.kvp;
    }

    // ---- CertStoreCertificateElement --------------------------------------------------------------

    CertStoreCertificateElement::CertStoreCertificateElement()
    {
        clear();
    }

    void CertStoreCertificateElement::clear()
    {
        id.clear();
        hasPrivateKey = false;
        certificatePem.clear();
        tags.clear();
    }

    void to_json(json& j, const CertStoreCertificateElement& c)
    {
        j = json::object();
        j["id"] = c.id;
        j["hasPrivateKey"] = c.hasPrivateKey;
        // The key is left out when there is no PEM text, so whoever reads this output must allow
        // for its absence; the other keys are written even when empty.
        if (!c.certificatePem.empty())
            j["certificatePem"] = c.certificatePem;
        j["tags"] = c.tags;
    }

    // ---- CertStoreDescriptor ----------------------------------------------------------------------

    CertStoreDescriptor::CertStoreDescriptor()
    {
        clear();
    }

    void CertStoreDescriptor::clear()
    {
        id.clear();
        fileName.clear();
        version = 0;
        flags = 0;
        certificates.clear();
        kvp.clear();
    }

    std::string CertStoreDescriptor::serialize(int indent) const
    {
        // Unlike CertStore::serialize(), this replaces invalid UTF-8 and goes on, so "{}" is left
        // for other failures.
        return ConfigJson::serializeObject(*this, indent);
    }

    void to_json(json& j, const CertStoreDescriptor& c)
    {
        j = json::object();
        j["id"] = c.id;
        j["fileName"] = c.fileName;
        j["version"] = c.version;
        j["flags"] = c.flags;
        j["certificates"] = c.certificates;
        j["kvp"] = c.kvp;
    }
}
