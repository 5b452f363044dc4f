#include "ConfigJson.h"

namespace ConfigurationObjects
{
    namespace ConfigJson
    {
        bool parseDocument(const char* text, json& out)
        {
            if (text == nullptr || *text == '\0')
                return false;
            json j = json::parse(text, nullptr, false, false);
            if (j.is_discarded())
                return false;
            out = std::move(j);
            return true;
        }

        std::string renderDocument(const json& j, int indent)
        {
            return j.dump(indent < 0 ? -1 : indent, ' ', false, json::error_handler_t::replace);
        }

        uint64_t lowBitsOfNumber(const json& v)
        {
            if (v.is_number_unsigned())
                return v.get<uint64_t>();
            if (v.is_number_integer())
                return static_cast<uint64_t>(v.get<int64_t>());
            double r = std::fmod(std::trunc(v.get<double>()), 18446744073709551616.0);
            uint64_t u = static_cast<uint64_t>(std::fabs(r));
            return r < 0 ? 0 - u : u;
        }
    }

    void from_json(const json& j, JsonValue& v)
    {
        v.json() = j;
    }

    void to_json(json& j, const JsonValue& v)
    {
        j = v.json();
    }
}
