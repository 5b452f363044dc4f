/*
 * Finds where a JSON text stops being readable by running the library's SAX parser over it with a
 * handler that accepts each value and remembers only the error's position.
 */
#include "ApiDocuments.h"

#include <nlohmann/json.hpp>

#include <string>

namespace
{
    // Reads without building anything and stops at the first error, keeping its position.
    class ErrorPosition
    {
    public:
        using json = nlohmann::json;

        bool null() { return true; }
        bool boolean(bool) { return true; }
        bool number_integer(json::number_integer_t) { return true; }
        bool number_unsigned(json::number_unsigned_t) { return true; }
        bool number_float(json::number_float_t, const json::string_t&) { return true; }
        bool string(json::string_t&) { return true; }
        bool binary(json::binary_t&) { return true; }
        bool start_object(std::size_t) { return true; }
        bool key(json::string_t&) { return true; }
        bool end_object() { return true; }
        bool start_array(std::size_t) { return true; }
        bool end_array() { return true; }

        // Positions count from 1, which leaves 0 free to mean no error: {"a":x} gives 6, and an
        // empty text gives 1.
        bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&)
        {
            _position = position;
            return false;
        }

        size_t position() const { return _position; }

    private:
        size_t _position = 0;
    };
}

namespace SonvekApi
{
    size_t parseErrorPosition(const char* text)
    {
        ErrorPosition reader;
        // The parser's own result can be ignored because the handler holds the answer. Text after
        // a complete value counts as an error too.
        nlohmann::json::sax_parse(std::string(text != nullptr ? text : ""), &reader);
        return reader.position();
    }
}
