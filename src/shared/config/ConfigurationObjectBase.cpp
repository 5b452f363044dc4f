/*
 * Keeps an arbitrary JSON value on the heap behind one owning pointer, and supplies the default
 * behaviour of the configuration base class. Copies are deep and moves hand over the pointer, so
 * two JsonValue objects do not share a node. A null pointer and a stored JSON null read alike
 * through the const accessor. Copying, dumping and comparing test the nesting depth before they
 * walk the value.
 */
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

        // A deep copy of a raw value, or null for one too deep to copy without overrunning the stack.
        nlohmann::json* copyOf(const nlohmann::json* v)
        {
            if (v == nullptr || !ConfigJson::acceptRawValue(*v, "raw value"))
                return nullptr;
            return new nlohmann::json(*v);
        }
    }

    JsonValue::JsonValue() = default;

    JsonValue::JsonValue(const JsonValue& other) : _v(copyOf(other._v))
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
            // Copied before the delete, so an allocation that throws leaves the old value in
            // place.
            nlohmann::json* copy = copyOf(other._v);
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
        // Parsed into a local first: text that is refused leaves the held value untouched.
        if (!ConfigJson::parseDocument(text, j))
            return false;
        json() = std::move(j);
        return true;
    }

    std::string JsonValue::dump(int indent) const
    {
        try
        {
            if (!ConfigJson::acceptRawValue(json(), "raw value"))
                return "null";
            return ConfigJson::renderDocument(json(), indent);
        }
        catch (...)
        {
            return "null";
        }
    }

    // Allocates on first use, so even a read through a non-const object creates a node. The
    // reference dies with setNull, assignment or destruction.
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
        // A value nested too deeply still equals itself, though not its own copy, which became
        // null.
        if (this == &other)
            return true;
        if (!ConfigJson::depthWithin(json(), ConfigJson::MAX_NESTING_DEPTH) ||
            !ConfigJson::depthWithin(other.json(), ConfigJson::MAX_NESTING_DEPTH))
            return false;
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
