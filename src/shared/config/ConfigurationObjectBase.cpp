#include "ConfigJson.h"

namespace ConfigurationObjects
{
    const std::string EMPTY_STRING;

    namespace
    {
        const json& nullJson()
        {
            static const json n;
            return n;
        }
    }

    JsonValue::JsonValue() = default;

    JsonValue::JsonValue(const JsonValue& other)
        : _v(other._v ? new nlohmann::json(*other._v) : nullptr)
    {
    }

    JsonValue::JsonValue(JsonValue&& other) noexcept : _v(other._v)
    {
        other._v = nullptr;
    }

    JsonValue& JsonValue::operator=(const JsonValue& other)
    {
        if (this != &other)
        {
            nlohmann::json* copy = other._v ? new nlohmann::json(*other._v) : nullptr;
            delete _v;
            _v = copy;
        }
        return *this;
    }

    JsonValue& JsonValue::operator=(JsonValue&& other) noexcept
    {
        if (this != &other)
        {
            delete _v;
            _v = other._v;
            other._v = nullptr;
        }
        return *this;
    }

    JsonValue::~JsonValue()
    {
        delete _v;
    }

    bool JsonValue::isNull() const
    {
        return _v == nullptr || _v->is_null();
    }

    void JsonValue::setNull()
    {
        delete _v;
        _v = nullptr;
    }

    bool JsonValue::parse(const char* text)
    {
        nlohmann::json j;
        if (!ConfigJson::parseDocument(text, j))
            return false;
        json() = std::move(j);
        return true;
    }

    std::string JsonValue::dump(int indent) const
    {
        try
        {
            return ConfigJson::renderDocument(json(), indent);
        }
        catch (...)
        {
            return "null";
        }
    }

    nlohmann::json& JsonValue::json()
    {
        if (_v == nullptr)
            _v = new nlohmann::json();
        return *_v;
    }

    const nlohmann::json& JsonValue::json() const
    {
        return _v ? *_v : nullJson();
    }

    bool JsonValue::operator==(const JsonValue& other) const
    {
        return json() == other.json();
    }

    ConfigurationObjectBase::~ConfigurationObjectBase() = default;

    void ConfigurationObjectBase::initForDocumenting()
    {
        _documenting = true;
    }

    std::string ConfigurationObjectBase::toString()
    {
        return std::string();
    }

    bool ConfigurationObjectBase::isDocumenting() const
    {
        return _documenting;
    }
}
