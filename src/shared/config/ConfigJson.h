#pragma once

// JSON reading and writing of the configuration classes; internal to the configuration library and
// to code that embeds configuration objects in its own JSON. Includes the full JSON library.
//
// Reader pattern (every class):
//     void from_json(const json& j, C& c)
//     {
//         c.clear();
//         getOptional("someInt", c.someInt, j, 42);      // absent or not convertible -> 42
//         getNested("child", c.child, j);                 // child reader; absent -> keeps reset state
//         getRequired("id", c.id, j);                     // throws RequiredKeyError
//     }
// Writer pattern: j = json::object(); j["someInt"] = c.someInt; j["mode"] = enumValue(c.mode); ...
// The text entry points are one line each: SV_CONFIG_DEFINE_TEXT_IO(C).

#include "ConfigurationObjects.h"
#include "ConfigurationObjectsKestrixServer.h"
#include "ConfigurationObjectsServices.h"
#include "ILogger.h"
#include "Log.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace ConfigurationObjects
{
    using json = nlohmann::json;

    // A required key that is absent or not convertible. Readers throw it; deserialize and the
    // nested/element helpers below catch it, so it never leaves the configuration library.
    class RequiredKeyError : public std::exception
    {
    public:
        explicit RequiredKeyError(const char* key) : _key(key) {}
        const char* what() const noexcept override { return _key; }

    private:
        const char* _key;   // a literal of the reader
    };

    void from_json(const json& j, JsonValue& v);
    void to_json(json& j, const JsonValue& v);

    namespace ConfigJson
    {
        // What one reading of a document looked up and refused. The key helpers below note into the
        // audit of their thread; once the reader has run, report() walks the document and warns
        // about every key no reader asked for and every value a reader could not take, each named
        // by its path in the document, with the value and the default taken in its place where the
        // reader knows them. Raw members are never looked into, so they raise nothing.
        class ReadAudit
        {
        public:
            // everyRead: each reading warns about all it found (a watched document is read again
            // after each edit, and a complaint still true must show again); otherwise each complaint
            // is written once per process. source, when given, names the document in every line.
            explicit ReadAudit(bool everyRead = false, std::string source = std::string());
            ~ReadAudit();
            ReadAudit(const ReadAudit&) = delete;
            ReadAudit& operator=(const ReadAudit&) = delete;

            // The audit of the running reading, or null outside deserialize().
            static ReadAudit* current();

            // What was wrong with a value. A document that must be taken as written refuses the
            // numbers it cannot take as written, where another reading only warns of them.
            typedef enum
            {
                pkOther = 0,        // an object that could not be read (a required key)
                pkWrongType,
                pkOutOfRange,       // a number beyond what its member takes
                pkNotWhole          // a fraction where a whole number is asked for
            } ProblemKind_t;

            void noteLookup(const json& object, const char* key);
            // defaultText, when given, is what the member took instead of the value.
            void noteProblem(const json& value, std::string what, std::string defaultText = std::string(),
                             const char* outcome = "the default applies", ProblemKind_t kind = pkOther);
            // The reader gave up on object at a required key: the keys it had not looked at yet are
            // unread, not unknown.
            void noteAbandoned(const json& object);

            // skipNumberFaults: for a caller that names the numbers it refuses itself.
            void report(const json& document, bool skipNumberFaults = false) const;
            // As report(), saying only which keys are unknown: for a caller that names the values
            // that could not be taken itself.
            void reportUnknownKeys(const json& document) const;

            // Each value under v (whose own path is path) that the reading could not take, as
            // '"<path>" <what was wrong>' (a number followed by ": " and the number), in the order
            // report() walks them; with unknownKeys, each key under v that no reader asked for too,
            // as 'unknown key "<path>"'. At most max of them, with *total counting all.
            std::vector<std::string> problemsWithin(const json& v, const std::string& path, size_t max,
                                                    size_t* total, bool unknownKeys = false) const;
            // Each number of the document that its member cannot take as written (out of range, or
            // a fraction for a whole number), named as problemsWithin names it; at most max, with
            // *total counting all.
            std::vector<std::string> numberFaults(const json& document, size_t max, size_t* total) const;

        private:
            void reportFindings(const json& document, bool unknownKeysOnly, bool skipNumberFaults) const;

            struct Problem_t
            {
                std::string what;
                std::string defaultText;
                const char* outcome;
                ProblemKind_t kind;
            };

            // One thing a walk found: a key no reader asked for, or a value that was not taken.
            struct Finding_t
            {
                bool unknownKey;
                ProblemKind_t kind;
                std::string line;               // as a warning says it
                std::string what;               // a value's path and what was wrong with it, no more
            };

            static bool isNumberFault(ProblemKind_t kind) { return kind == pkOutOfRange || kind == pkNotWhole; }
            void walk(const json& v, std::string& path, const std::string& key, std::vector<Finding_t>& found) const;
            // The "what" of the findings wanted, at most max of them, with the count of all wanted.
            template <typename Wanted>
            static std::vector<std::string> firstNamed(const std::vector<Finding_t>& found, size_t max, size_t* total,
                                                       Wanted wanted);
            void warn(const std::string& line) const;

            std::unordered_map<const json*, std::unordered_set<std::string>> _looked;  // object -> keys read
            std::unordered_map<const json*, Problem_t> _problems;                      // value -> what was wrong
            std::unordered_set<const json*> _abandoned;                                // objects read in part
            ReadAudit* _outer;                  // a reader may deserialize an embedded document
            bool _everyRead;
            std::string _source;
        };

        // What becomes of an object that lacks a key it cannot do without.
        constexpr const char* REQUIRED_KEY_OUTCOME = "it cannot be read";

        // Whether a key names a secret (a password, a key...), whose value is never written out.
        bool isSecretKeyName(std::string name);

        // A default as a warning shows it.
        template <class D>
        std::string defaultText(const D& def)
        {
            try
            {
                return json(def).dump();
            }
            catch (...)
            {
                return std::string();
            }
        }

        // How a member type is described in a wrong-type warning.
        template <class T>
        const char* expectedKind(const T*)
        {
            if (std::is_same<T, bool>::value)
                return "true or false";
            if (std::is_same<T, std::string>::value)
                return "a string";
            if (std::is_floating_point<T>::value || std::is_enum<T>::value)
                return "a number";
            if (std::is_integral<T>::value)
                return "an integer";
            if (std::is_base_of<ConfigurationObjectBase, T>::value)
                return "an object";
            return "another type";
        }

        template <class T>
        const char* expectedKind(const std::vector<T>*)
        {
            return "an array";
        }

        template <class T>
        void noteWrongType(const json& v, std::string defaultText = std::string(),
                           const char* outcome = "the default applies")
        {
            if (ReadAudit* a = ReadAudit::current())
                a->noteProblem(v, std::string("has the wrong type (") + v.type_name() + ", expected " +
                                      expectedKind(static_cast<const T*>(nullptr)) + ")",
                               std::move(defaultText), outcome, ReadAudit::pkWrongType);
        }

        // The parser's reason and position for a text that parseDocument() refused.
        std::string describeParseFailure(const char* text);

        // Rewrites every "@file://" reference with a relative path, and every "@" and a relative path
        // given as a certificate or key text ("certificate", "key", "certificateKey",
        // "caCertificates"), into one under the folder of the document file, so that a document and
        // the certificates beside it move together, whatever the working directory of the process
        // reading it. Absolute paths stay as they are; elsewhere an "@" may begin a name, not a path.
        void anchorFileReferences(json& document, const char* documentPath);

        // A file setting's value made the path it names: a path stays as it is, "@file://" and a
        // path, or "@" and a path, give that path, a relative one taken from the folder of
        // documentPath when given (a value of the command line has none: it stays relative to the
        // working directory). False, value unchanged, for a reference of any other kind, one with no
        // path, or one whose path begins with '@' again: a file setting is never taken for a command
        // or a store element.
        bool resolveFileSetting(std::string& value, const char* documentPath);
    }

    namespace ConfigJson
    {
        // The deepest nesting of arrays and objects any document or raw member may have.
        constexpr size_t MAX_NESTING_DEPTH = 256;

        // Strict parse: no comments, nothing after the value, valid UTF-8; a leading BOM is skipped.
        // A document nested deeper than MAX_NESTING_DEPTH is refused with a log line.
        bool parseDocument(const char* text, json& out);

        // Whether the arrays and objects of a JSON text nest no deeper than limit levels.
        bool textNestsWithin(const char* text, size_t limit);

        // Whether j nests no deeper than limit levels (a scalar is level 0, "[]" level 1); walks the
        // value without recursion.
        bool depthWithin(const json& j, size_t limit);

        // Whether a raw value may be copied or written; a deeper one is logged under what.
        bool acceptRawValue(const json& v, const char* what);

        // Renders with the serialize() rules; invalid UTF-8 in strings becomes U+FFFD.
        std::string renderDocument(const json& j, int indent);

        // Low-order 64 bits of a JSON number; floating numbers are truncated toward zero first, and
        // values beyond 64 bits wrap rather than hitting the undefined float-to-int conversion.
        uint64_t lowBitsOfNumber(const json& v);

        // How many faults a refusal names; the rest it counts.
        constexpr size_t MAX_NAMED_FAULTS = 8;

        // What a check found wrong in a document: the first few named, every one counted, so the
        // refusal of a document with a fault in every entry stays one short line.
        struct NamedFaults
        {
            std::vector<std::string> named;
            size_t total = 0;                   // found, named or not

            bool naming() const { return named.size() < MAX_NAMED_FAULTS; }
            void add(std::string what);
            // The named ones, then how many more: "a; b; and 3 more".
            std::string text() const { return text(named, total); }
            static std::string text(const std::vector<std::string>& named, size_t total);
        };
    }

    // ---- numbers that must fit the member ---------------------------------------------------------

    namespace ConfigJson
    {
        // A port number: what a socket takes, with 0 for "none" or "any".
        constexpr int32_t MIN_PORT = 0;
        constexpr int32_t MAX_PORT = 65535;

        // A number that does not fit the member it was meant for (lo to hi): named by its path in the
        // reading's warnings, or logged at once outside a reading.
        inline void noteOutOfRange(const char* key, const json& v, int64_t lo, uint64_t hi,
                                   std::string defaultText = std::string(), const char* outcome = "the default is kept")
        {
            const std::string what = "is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")";
            if (ReadAudit* a = ReadAudit::current())
                a->noteProblem(v, what, std::move(defaultText), outcome, ReadAudit::pkOutOfRange);
            else
                LOG_W("ConfigurationObjects", "value %s of \"%s\" %s; %s", v.dump().c_str(), key, what.c_str(), outcome);
        }

        // Whether a JSON number (a fraction truncated toward zero) fits the integer type T.
        template <class T>
        bool numberFits(const json& v)
        {
            typedef std::numeric_limits<T> L;
            if (v.is_number_unsigned())
                return v.get<uint64_t>() <= static_cast<uint64_t>(L::max());
            if (v.is_number_integer())
            {
                int64_t x = v.get<int64_t>();
                return x < 0 ? x >= static_cast<int64_t>(L::min()) : static_cast<uint64_t>(x) <= static_cast<uint64_t>(L::max());
            }
            // Compared in long double, where the limits of 64-bit types are exact.
            long double d = std::trunc(static_cast<long double>(v.get<double>()));
            return d >= static_cast<long double>(L::min()) && d <= static_cast<long double>(L::max());
        }

        template <class T, bool = std::is_enum<T>::value>
        struct IntegerOf { typedef T type; };

        template <class T>
        struct IntegerOf<T, true> { typedef typename std::underlying_type<T>::type type; };

        // A number meant for an integer or enumeration member that it does not fit; false for every
        // other member type and value.
        template <class T>
        typename std::enable_if<(std::is_integral<T>::value || std::is_enum<T>::value) && !std::is_same<T, bool>::value,
                                bool>::type
        outOfRange(const json& v)
        {
            return v.is_number() && !numberFits<typename IntegerOf<T>::type>(v);
        }

        template <class T>
        typename std::enable_if<!((std::is_integral<T>::value || std::is_enum<T>::value) && !std::is_same<T, bool>::value),
                                bool>::type
        outOfRange(const json&)
        {
            return false;
        }

        // A number out of the range of the integer or enumeration member T, noted with T's bounds.
        template <class T>
        typename std::enable_if<(std::is_integral<T>::value || std::is_enum<T>::value) && !std::is_same<T, bool>::value>::type
        noteOutOfTypeRange(const char* key, const json& v, std::string defaultText = std::string(),
                           const char* outcome = "the default is kept")
        {
            typedef std::numeric_limits<typename IntegerOf<T>::type> L;
            noteOutOfRange(key, v, static_cast<int64_t>(L::min()), static_cast<uint64_t>(L::max()),
                           std::move(defaultText), outcome);
        }

        template <class T>
        typename std::enable_if<!((std::is_integral<T>::value || std::is_enum<T>::value) && !std::is_same<T, bool>::value)>::type
        noteOutOfTypeRange(const char*, const json&, std::string = std::string(), const char* = nullptr)
        {
        }

        // Whether a JSON number meant for an integer or enumeration member has a fraction, which the
        // member cannot hold: read, it is cut toward zero.
        template <class T>
        bool notWhole(const json& v)
        {
            if (!(std::is_integral<T>::value || std::is_enum<T>::value) || std::is_same<T, bool>::value ||
                !v.is_number_float())
                return false;
            const double d = v.get<double>();
            return std::trunc(d) != d;
        }

        inline void noteNotWhole(const json& v, std::string takenText)
        {
            if (ReadAudit* a = ReadAudit::current())
                a->noteProblem(v, "is not a whole number", std::move(takenText), "it is cut toward zero",
                               ReadAudit::pkNotWhole);
        }
    }

    // ---- conversion of one JSON value into a member; false leaves the member untouched ----------

    inline bool convert(const json& v, std::string& out)
    {
        if (!v.is_string())
            return false;
        out = v.get_ref<const std::string&>();
        return true;
    }

    inline bool convert(const json& v, bool& out)
    {
        if (!v.is_boolean())
            return false;
        out = v.get<bool>();
        return true;
    }

    inline bool convert(const json& v, double& out)
    {
        if (!v.is_number())
            return false;
        out = v.get<double>();
        return true;
    }

    // Integers up to 32 bits also take true and false; 64-bit integers take numbers only. A number
    // the member cannot hold does not convert: wrapped, it could become another valid value.
    template <class T>
    typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value, bool>::type
    convert(const json& v, T& out)
    {
        if (v.is_boolean() && sizeof(T) <= 4)
        {
            out = v.get<bool>() ? 1 : 0;
            return true;
        }
        if (!v.is_number() || ConfigJson::outOfRange<T>(v))
            return false;
        out = static_cast<T>(ConfigJson::lowBitsOfNumber(v));
        return true;
    }

    // Enumerations take numbers only and keep values that name no enumerator. Every enumeration of
    // the configuration classes has a fixed underlying type, so any value that fits it is kept.
    template <class E>
    typename std::enable_if<std::is_enum<E>::value, bool>::type convert(const json& v, E& out)
    {
        if (!v.is_number() || ConfigJson::outOfRange<E>(v))
            return false;
        out = static_cast<E>(static_cast<typename std::underlying_type<E>::type>(ConfigJson::lowBitsOfNumber(v)));
        return true;
    }

    inline bool convert(const json& v, JsonValue& out)
    {
        out.json() = v;
        return true;
    }

    // A class element converts unless a required key of its class fails.
    template <class T>
    typename std::enable_if<std::is_base_of<ConfigurationObjectBase, T>::value, bool>::type
    convert(const json& v, T& out)
    {
        try
        {
            from_json(v, out);
            return true;
        }
        catch (...)
        {
            return false;
        }
    }

    // A vector converts from an array whose every element converts; otherwise it is left as it was.
    template <class T>
    bool convert(const json& v, std::vector<T>& out)
    {
        if (!v.is_array())
            return false;
        std::vector<T> tmp;
        tmp.reserve(v.size());
        for (const auto& e : v)
        {
            T t;
            if (!convert(e, t))
                return false;
            tmp.push_back(std::move(t));
        }
        out = std::move(tmp);
        return true;
    }

    // ---- reading keys -----------------------------------------------------------------------------

    inline const json* findKey(const json& j, const char* key)
    {
        if (ConfigJson::ReadAudit* a = ConfigJson::ReadAudit::current())
        {
            if (j.is_object())
                a->noteLookup(j, key);
            else if (!j.is_null())
                a->noteProblem(j, std::string("has the wrong type (") + j.type_name() + ", expected an object)");
        }
        if (!j.is_object())
            return nullptr;
        auto it = j.find(key);
        return it == j.end() ? nullptr : &*it;
    }

    // Optional key: takes the value when present and convertible, otherwise the default. A number
    // outside an integer member's range keeps the default, and a fraction is cut toward zero; both are
    // noted.
    template <class T, class D>
    void getOptional(const char* key, T& member, const json& j, const D& def)
    {
        const json* v = findKey(j, key);
        if (v && ConfigJson::outOfRange<T>(*v))
            ConfigJson::noteOutOfTypeRange<T>(key, *v, ConfigJson::defaultText(static_cast<T>(def)));
        else if (v)
        {
            T tmp;
            if (convert(*v, tmp))
            {
                if (ConfigJson::notWhole<T>(*v))
                    ConfigJson::noteNotWhole(*v, ConfigJson::defaultText(tmp));
                member = std::move(tmp);
                return;
            }
            if (!v->is_null())
                ConfigJson::noteWrongType<T>(*v, ConfigJson::defaultText(static_cast<T>(def)));
        }
        member = static_cast<T>(def);
    }

    // As getOptional, for a number whose meaning ends at lo and hi: a value beyond them keeps the
    // default and is named in the reading's warnings.
    template <class T, class D>
    void getOptionalWithin(const char* key, T& member, const json& j, const D& def, T lo, T hi)
    {
        const json* v = findKey(j, key);
        bool within = true;
        if (v != nullptr && v->is_number())
        {
            T whole{};
            within = !ConfigJson::outOfRange<T>(*v) && convert(*v, whole) && whole >= lo && whole <= hi;
        }
        if (within)
        {
            getOptional(key, member, j, def);
            if (member >= lo && member <= hi)
                return;
        }
        member = static_cast<T>(def);
        if (v != nullptr)
            ConfigJson::noteOutOfRange(key, *v, static_cast<int64_t>(lo), static_cast<uint64_t>(hi),
                                       ConfigJson::defaultText(member));
    }

    // As getOptional, for a number whose meaning ends at lo and hi in a member that others read as
    // written (a group's port, which gateway readers judge and name themselves): a value beyond them
    // is noted as out of range and left in the member.
    template <class T, class D>
    void getOptionalNoted(const char* key, T& member, const json& j, const D& def, T lo, T hi)
    {
        getOptional(key, member, j, def);
        auto it = j.is_object() ? j.find(key) : j.end();
        if (it != j.end() && it->is_number() && (member < lo || member > hi))
            ConfigJson::noteOutOfRange(key, *it, static_cast<int64_t>(lo), static_cast<uint64_t>(hi), std::string(),
                                       "it is left as written");
    }

    // Optional vector key: absent or not convertible leaves it empty; so does one element outside an
    // integer element type's range, which is noted, as is an element with a fraction (cut).
    template <class T>
    void getOptional(const char* key, std::vector<T>& member, const json& j)
    {
        const json* v = findKey(j, key);
        if (v && v->is_array())
        {
            bool fits = true;
            for (const auto& e : *v)
            {
                if (ConfigJson::outOfRange<T>(e))
                {
                    ConfigJson::noteOutOfTypeRange<T>(key, e, std::string(), "the list is left empty");
                    fits = false;
                }
            }
            if (!fits)
            {
                member.clear();
                return;
            }
        }
        if (v && convert(*v, member))
        {
            for (const auto& e : *v)
            {
                if (ConfigJson::notWhole<T>(e))
                    ConfigJson::noteNotWhole(e, std::string());
            }
            return;
        }
        if (v && v->is_array())
        {
            if (ConfigJson::ReadAudit* a = ConfigJson::ReadAudit::current())
                a->noteProblem(*v, std::string("holds an element that is not ") +
                                       ConfigJson::expectedKind(static_cast<const T*>(nullptr)),
                               std::string(), "the default applies", ConfigJson::ReadAudit::pkWrongType);
        }
        else if (v && !v->is_null())
            ConfigJson::noteWrongType<std::vector<T>>(*v);
        member.clear();
    }

    // Nested object key: the child's reader runs on the value when the key is present; a required
    // key failing inside the child ends the child's reading only. Absent, the child keeps its state.
    // Returns true when the key was present and the child's reader completed.
    template <class T>
    bool getNested(const char* key, T& child, const json& j)
    {
        const json* v = findKey(j, key);
        if (!v)
            return false;
        try
        {
            from_json(*v, child);
            return true;
        }
        catch (...)
        {
            return false;
        }
    }

    // Required key: absent or not convertible (a number out of range included) ends the reading of
    // the enclosing object; a fraction is cut toward zero and noted.
    template <class T>
    void getRequired(const char* key, T& member, const json& j)
    {
        const json* v = findKey(j, key);
        ConfigJson::ReadAudit* a = ConfigJson::ReadAudit::current();
        const bool outOfRange = v != nullptr && ConfigJson::outOfRange<T>(*v);
        if (outOfRange)
            ConfigJson::noteOutOfTypeRange<T>(key, *v, std::string(), ConfigJson::REQUIRED_KEY_OUTCOME);
        if (!v || outOfRange || !convert(*v, member))
        {
            if (a != nullptr)
            {
                if (v && !outOfRange)
                    ConfigJson::noteWrongType<T>(*v, std::string(), ConfigJson::REQUIRED_KEY_OUTCOME);
                else if (!v && j.is_object())
                    a->noteProblem(j, std::string("lacks the required key \"") + key + "\"", std::string(),
                                   ConfigJson::REQUIRED_KEY_OUTCOME);
                a->noteAbandoned(j);
            }
            throw RequiredKeyError(key);
        }
        if (ConfigJson::notWhole<T>(*v))
            ConfigJson::noteNotWhole(*v, ConfigJson::defaultText(member));
    }

    // ---- writing ----------------------------------------------------------------------------------

    template <class E>
    typename std::underlying_type<E>::type enumValue(E e)
    {
        return static_cast<typename std::underlying_type<E>::type>(e);
    }

    // For writers whose class emits "_attached" when it holds anything.
    inline void writeAttached(json& j, const ConfigurationObjectBase& o)
    {
        if (!o._attached.isNull())
            to_json(j["_attached"], o._attached);
    }

    // ---- text entry points ------------------------------------------------------------------------

    namespace ConfigJson
    {
        // Reads a whole document into obj; source, when given, is the file the text came from: the
        // line that refuses it names the file, and its relative "@file://" references are taken
        // from the file's folder (anchorFileReferences). numbersMustFit: a number its member cannot
        // take as written (out of range, or a fraction for a whole number) refuses the document,
        // each named by its path, instead of leaving a default or a cut value in its place: a
        // service's own settings are taken as written or not at all.
        template <class T>
        bool deserializeObject(T& obj, const char* text, const char* source = nullptr, bool numbersMustFit = false)
        {
            json j;
            if (!parseDocument(text, j))
            {
                if (source != nullptr)
                    LOG_W("ConfigurationObjects", "document '%s' refused: %s", source, describeParseFailure(text).c_str());
                else
                    LOG_W("ConfigurationObjects", "document refused: %s", describeParseFailure(text).c_str());
                return false;
            }
            if (source != nullptr)
                anchorFileReferences(j, source);
            ReadAudit audit(false, source != nullptr ? source : "");
            bool ok = true;
            try
            {
                from_json(j, obj);
            }
            catch (...)
            {
                ok = false;
            }
            size_t total = 0;
            const std::vector<std::string> faults =
                numbersMustFit ? audit.numberFaults(j, MAX_NAMED_FAULTS, &total) : std::vector<std::string>();
            audit.report(j, !faults.empty());
            if (faults.empty())
                return ok;
            LOG_E("ConfigurationObjects", "document '%s' refused: %s", source != nullptr ? source : "",
                  NamedFaults::text(faults, total).c_str());
            return false;
        }

        template <class T>
        std::string serializeObject(const T& obj, int indent)
        {
            try
            {
                json j;
                to_json(j, obj);
                return renderDocument(j, indent);
            }
            catch (...)
            {
                return "{}";
            }
        }
    }

#define SV_CONFIG_DEFINE_TEXT_IO(C)                                                                \
    bool C::deserialize(const char* text) { return ConfigJson::deserializeObject(*this, text); }   \
    std::string C::serialize(int indent) const { return ConfigJson::serializeObject(*this, indent); }

    // ---- readers and writers of the configuration classes -----------------------------------------

#define SV_CONFIG_DECLARE_JSON_HOOKS(C)                                                            \
    void from_json(const json& j, C& c);                                                           \
    void to_json(json& j, const C& c);

    // Base conventions and small shared types
    SV_CONFIG_DECLARE_JSON_HOOKS(NetworkAddress)
    SV_CONFIG_DECLARE_JSON_HOOKS(RtpProfile)

    // Group and bridge descriptors
    SV_CONFIG_DECLARE_JSON_HOOKS(NetworkTxOptions)
    SV_CONFIG_DECLARE_JSON_HOOKS(TcpNetworkTxOptions)
    SV_CONFIG_DECLARE_JSON_HOOKS(GroupAppTransport)
    SV_CONFIG_DECLARE_JSON_HOOKS(PacketCapturer)
    SV_CONFIG_DECLARE_JSON_HOOKS(TransportImpairment)
    SV_CONFIG_DECLARE_JSON_HOOKS(RangerPackets)
    SV_CONFIG_DECLARE_JSON_HOOKS(Kestrix)
    SV_CONFIG_DECLARE_JSON_HOOKS(KestrixCluster)
    SV_CONFIG_DECLARE_JSON_HOOKS(TxAudioUri)
    SV_CONFIG_DECLARE_JSON_HOOKS(AdvancedTxParams)
    SV_CONFIG_DECLARE_JSON_HOOKS(Presence)
    SV_CONFIG_DECLARE_JSON_HOOKS(GroupTimeline)
    SV_CONFIG_DECLARE_JSON_HOOKS(Source)
    SV_CONFIG_DECLARE_JSON_HOOKS(GroupBridgeTargetOutputDetail)
    SV_CONFIG_DECLARE_JSON_HOOKS(TxAudio)
    SV_CONFIG_DECLARE_JSON_HOOKS(Audio)
    SV_CONFIG_DECLARE_JSON_HOOKS(AudioGate)
    SV_CONFIG_DECLARE_JSON_HOOKS(GroupDefaultAudioPriority)
    SV_CONFIG_DECLARE_JSON_HOOKS(GroupPriorityTranslation)
    SV_CONFIG_DECLARE_JSON_HOOKS(RtpPayloadTypeTranslation)
    SV_CONFIG_DECLARE_JSON_HOOKS(Group)
    SV_CONFIG_DECLARE_JSON_HOOKS(Bridge)

    // Engine policy sections
    SV_CONFIG_DECLARE_JSON_HOOKS(EngineNetworkingKxUdpStreaming)
    SV_CONFIG_DECLARE_JSON_HOOKS(EnginePolicyNetworking)
    SV_CONFIG_DECLARE_JSON_HOOKS(EnginePolicyLogging)
    SV_CONFIG_DECLARE_JSON_HOOKS(WatchdogSettings)
    SV_CONFIG_DECLARE_JSON_HOOKS(TuningSettings)
    SV_CONFIG_DECLARE_JSON_HOOKS(EnginePolicyInternals)
    SV_CONFIG_DECLARE_JSON_HOOKS(Identity)
    SV_CONFIG_DECLARE_JSON_HOOKS(AudioRegistryDevice)
    SV_CONFIG_DECLARE_JSON_HOOKS(AudioRegistry)
    SV_CONFIG_DECLARE_JSON_HOOKS(NamedAudioDevice)
    SV_CONFIG_DECLARE_JSON_HOOKS(EnginePolicyNamedAudioDevices)
    SV_CONFIG_DECLARE_JSON_HOOKS(Aec)
    SV_CONFIG_DECLARE_JSON_HOOKS(Vad)
    SV_CONFIG_DECLARE_JSON_HOOKS(AndroidAudio)
    SV_CONFIG_DECLARE_JSON_HOOKS(Agc)
    SV_CONFIG_DECLARE_JSON_HOOKS(EnginePolicyAudio)
    SV_CONFIG_DECLARE_JSON_HOOKS(ExternalModule)
    SV_CONFIG_DECLARE_JSON_HOOKS(RtpMapEntry)
    SV_CONFIG_DECLARE_JSON_HOOKS(EnginePolicyTimelines)

    // Events and device descriptors
    SV_CONFIG_DECLARE_JSON_HOOKS(NetworkInterfaceDevice)
    SV_CONFIG_DECLARE_JSON_HOOKS(ListOfNetworkInterfaceDevice)

    // Certificates, security material, TLS, discovery and certificate store documents
    void to_json(json& j, const CertificateSubjectElement& c);
    void to_json(json& j, const CertificateDescriptor& c);
    SV_CONFIG_DECLARE_JSON_HOOKS(SecurityCertificate)
    void from_json(const json& j, FipsCryptoSettings& c);
    SV_CONFIG_DECLARE_JSON_HOOKS(SecureSignature)
    void to_json(json& j, const RiffDescriptor& c);
    SV_CONFIG_DECLARE_JSON_HOOKS(StringRestrictionList)
    SV_CONFIG_DECLARE_JSON_HOOKS(Tls)
    SV_CONFIG_DECLARE_JSON_HOOKS(Advertising)
    SV_CONFIG_DECLARE_JSON_HOOKS(DiscoveryCorvane)
    SV_CONFIG_DECLARE_JSON_HOOKS(DiscoverySsdp)
    SV_CONFIG_DECLARE_JSON_HOOKS(DiscoverySap)
    SV_CONFIG_DECLARE_JSON_HOOKS(DiscoveryCistech)
    SV_CONFIG_DECLARE_JSON_HOOKS(DiscoveryTrellisware)
    SV_CONFIG_DECLARE_JSON_HOOKS(DiscoveryLimits)
    SV_CONFIG_DECLARE_JSON_HOOKS(DiscoveryConfiguration)
    SV_CONFIG_DECLARE_JSON_HOOKS(KvPair)
    SV_CONFIG_DECLARE_JSON_HOOKS(CertStoreCertificate)
    SV_CONFIG_DECLARE_JSON_HOOKS(CertStore)
    void to_json(json& j, const CertStoreCertificateElement& c);
    void to_json(json& j, const CertStoreDescriptor& c);

    // The engine policy as a whole and its own sections
    SV_CONFIG_DECLARE_JSON_HOOKS(EnginePolicySecurity)
    SV_CONFIG_DECLARE_JSON_HOOKS(EnginePolicyDatabase)
    SV_CONFIG_DECLARE_JSON_HOOKS(EngineStatusReportConfiguration)
    SV_CONFIG_DECLARE_JSON_HOOKS(EnginePolicy)

    // Settings shared by the two services (readers only)
    void from_json(const json& j, ExternalHealthCheckResponder& c);
    void from_json(const json& j, NsmNetworking& c);
    void from_json(const json& j, NsmConfiguration& c);

    // The relay server's configuration and peering documents (readers only, one writer)
    void from_json(const json& j, KestrixServerStatusReportConfiguration& c);
    void from_json(const json& j, KestrixServerLinkGraph& c);
    void from_json(const json& j, KestrixServerRouteMap& c);
    void from_json(const json& j, KestrixServerStreamStatsExport& c);
    void from_json(const json& j, KestrixServerLimits& c);
    void from_json(const json& j, NetworkAddressRxTx& c);
    void from_json(const json& j, NetworkAddressRestrictionList& c);
    void from_json(const json& j, IgmpSnooping& c);
    void from_json(const json& j, KestrixExtendedGroupRestriction& c);
    SV_CONFIG_DECLARE_JSON_HOOKS(KestrixKxRtTimingBehavior)
    void from_json(const json& j, KestrixUdpStreamingIpvX& c);
    void from_json(const json& j, KestrixUdpStreaming& c);
    void from_json(const json& j, KestrixWebsocketSettings& c);
    void from_json(const json& j, KestrixAdvertisingSettings& c);
    void from_json(const json& j, KestrixReflector& c);
    void from_json(const json& j, NamedIdentity& c);
    void from_json(const json& j, KestrixPeer& c);
    void from_json(const json& j, PeeringConfiguration& c);
    void from_json(const json& j, KestrixServer& c);
}
