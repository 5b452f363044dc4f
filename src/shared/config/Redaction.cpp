#include "ConfigJson.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace ConfigurationObjects
{
    namespace ConfigJson
    {
        bool isSecretKeyName(std::string name)
        {
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });

            static const char* const needles[] = {"password", "passwd", "pwd", "passphrase", "secret", "privatekey", "salt"};
            for (const char* n : needles)
            {
                if (name.find(n) != std::string::npos)
                    return true;
            }
            // "key", "comsec_key", "certificateKey", "internalKey"...
            return name.size() >= 3 && name.compare(name.size() - 3, 3, "key") == 0;
        }
    }

    namespace
    {
        const char* const REDACTED = "***";

        // A flag or an absent value says only that a secret exists or not; keep it for diagnosis.
        bool disclosesNothing(const json& v)
        {
            return v.is_null() || v.is_boolean() || (v.is_string() && v.get_ref<const std::string&>().empty());
        }

        bool holdsPrivateKeyPem(const std::string& s)
        {
            return s.find("PRIVATE KEY-----") != std::string::npos;
        }

        // A key/value pair ({"key": "password", "value": "hunter2"}) names its secret in a member of
        // its own, so the member name alone does not show that "value" is one.
        bool isPairNamingSecret(const json& v)
        {
            auto k = v.find("key");
            return k != v.end() && k->is_string() && v.contains("value") && ConfigJson::isSecretKeyName(k->get<std::string>());
        }

        // Walks the document with a stack of its own, so no nesting depth can overrun the thread's.
        void redact(json& root)
        {
            std::vector<json*> pending{&root};
            while (!pending.empty())
            {
                json& v = *pending.back();
                pending.pop_back();
                if (v.is_object())
                {
                    const bool pairNamesSecret = isPairNamingSecret(v);
                    for (auto it = v.begin(); it != v.end(); ++it)
                    {
                        const bool secret = ConfigJson::isSecretKeyName(it.key()) || (pairNamesSecret && it.key() == "value");
                        if (secret && !disclosesNothing(it.value()))
                            it.value() = REDACTED;
                        else
                            pending.push_back(&it.value());
                    }
                }
                else if (v.is_array())
                {
                    for (auto& e : v)
                        pending.push_back(&e);
                }
                else if (v.is_string() && holdsPrivateKeyPem(v.get_ref<const std::string&>()))
                {
                    v = REDACTED;
                }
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
