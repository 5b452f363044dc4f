#include "ConfigJson.h"

#include <algorithm>
#include <cctype>

namespace ConfigurationObjects
{
    namespace
    {
        const char* const REDACTED = "***";

        bool isSecretName(std::string name)
        {
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });

            static const char* const needles[] = {"password", "passwd", "pwd", "passphrase", "secret", "privatekey"};
            for (const char* n : needles)
            {
                if (name.find(n) != std::string::npos)
                    return true;
            }
            // "key", "comsec_key", "certificateKey", "internalKey"...
            return name.size() >= 3 && name.compare(name.size() - 3, 3, "key") == 0;
        }

        // A flag or an absent value says only that a secret exists or not; keep it for diagnosis.
        bool disclosesNothing(const json& v)
        {
            return v.is_null() || v.is_boolean() || (v.is_string() && v.get_ref<const std::string&>().empty());
        }

        bool holdsPrivateKeyPem(const std::string& s)
        {
            return s.find("PRIVATE KEY-----") != std::string::npos;
        }

        void redact(json& v)
        {
            if (v.is_object())
            {
                for (auto it = v.begin(); it != v.end(); ++it)
                {
                    if (isSecretName(it.key()) && !disclosesNothing(it.value()))
                        it.value() = REDACTED;
                    else
                        redact(it.value());
                }
            }
            else if (v.is_array())
            {
                for (auto& e : v)
                    redact(e);
            }
            else if (v.is_string() && holdsPrivateKeyPem(v.get_ref<const std::string&>()))
            {
                v = REDACTED;
            }
        }
    }

    std::string redactSecrets(const std::string& jsonText, int indent)
    {
        try
        {
            json j;
            if (!ConfigJson::parseDocument(jsonText.c_str(), j))
                return REDACTED;
            redact(j);
            return ConfigJson::renderDocument(j, indent);
        }
        catch (...)
        {
            return REDACTED;
        }
    }
}
