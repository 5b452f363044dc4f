#pragma once

// Common base of every configuration, description, request and report object.
//
// Every configuration class is a plain value in the namespace ConfigurationObjects with public
// members, a default for each member, and these operations:
//   - a default constructor that applies clear();
//   - clear(): every declared member back to its default (_attached and _documenting untouched);
//   - deserialize(const char* text): parses strict JSON and fills the object; false for a null or
//     empty text, for text that is not one JSON document (the object is then untouched) and for a
//     required key that fails at the top level; every other irregularity of the content (missing
//     keys, wrong JSON types, unknown keys) leaves the affected members at their defaults;
//   - serialize(int indent): JSON text with its keys in ascending byte order; a negative indent
//     gives the compact form. Text that is not valid UTF-8 is rendered with U+FFFD in place of
//     the bad bytes; only a failure to render at all yields "{}".
// The JSON readers and writers themselves live inside the configuration library, so including this
// header does not pull in the JSON library.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects
{
    /** The empty string that readers take as the default of optional text keys. */
    extern const std::string EMPTY_STRING;

    /**
     * A raw JSON value held by a configuration object (null by default). Copies are deep.
     * The value itself is reached through json(), which needs the full JSON library header.
     */
    class JsonValue
    {
    public:
        JsonValue();
        JsonValue(const JsonValue& other);
        JsonValue(JsonValue&& other) noexcept;
        JsonValue& operator=(const JsonValue& other);
        JsonValue& operator=(JsonValue&& other) noexcept;
        ~JsonValue();

        bool isNull() const;
        void setNull();

        /** Replaces the value with the parsed text; false (value unchanged) when it does not parse. */
        bool parse(const char* text);

        /** Renders the value; indent as for serialize(). */
        std::string dump(int indent = -1) const;

        nlohmann::json& json();
        const nlohmann::json& json() const;

        bool operator==(const JsonValue& other) const;
        bool operator!=(const JsonValue& other) const { return !(*this == other); }

    private:
        nlohmann::json* _v = nullptr;   // owned; null stands for a JSON null so defaults cost nothing
    };

    class ConfigurationObjectBase
    {
    public:
        /** Free-form JSON that code may attach; no reader fills it and only some writers emit it. */
        JsonValue _attached;

        /** Documenting mode: writers with conditional keys emit them too. */
        bool _documenting = false;

        ConfigurationObjectBase() = default;
        ConfigurationObjectBase(const ConfigurationObjectBase&) = default;
        ConfigurationObjectBase(ConfigurationObjectBase&&) = default;
        ConfigurationObjectBase& operator=(const ConfigurationObjectBase&) = default;
        ConfigurationObjectBase& operator=(ConfigurationObjectBase&&) = default;

        virtual ~ConfigurationObjectBase();
        virtual void initForDocumenting();
        virtual std::string toString();
        virtual bool isDocumenting() const;
    };
}
