/*
 * Parses and renders JSON documents, keeps raw values within the nesting limit and reduces JSON
 * numbers to 64 bits for the integer readers. Text is measured by a plain scan before the parser
 * sees it, while values already in memory are measured by a walk with its own stack. Refusals come
 * back as false or as a null value, not as exceptions.
 */
#include "ConfigJson.h"

#include "Log.h"

namespace ConfigurationObjects
{
    namespace ConfigJson
    {
        // Needs a non-null text. With a limit of 2, "[[1]]" passes and "[[[1]]]" fails at the
        // third bracket. Malformed text may pass too; refusing it is left to the parser.
        bool textNestsWithin(const char* text, size_t limit)
        {
            // Brackets inside strings do not nest; in a document that parses, every other bracket does.
            size_t depth = 0;
            bool inString = false;
            for (const char* p = text; *p != '\0'; ++p)
            {
                const char c = *p;
                if (inString)
                {
                    // The character after a backslash is skipped, so an escaped quote does not end
                    // the string and expose its brackets to the count. The test of p[1] keeps the
                    // scan from stepping over the terminator.
                    if (c == '\\' && p[1] != '\0')
                        ++p;
                    else if (c == '"')
                        inString = false;
                }
                else if (c == '"')
                {
                    inString = true;
                }
                else if (c == '[' || c == '{')
                {
                    if (++depth > limit)
                        return false;
                }
                else if ((c == ']' || c == '}') && depth > 0)
                {
                    // Reached only above zero, so a stray closing bracket cannot wrap the unsigned
                    // counter.
                    --depth;
                }
            }
            return true;
        }

        bool depthWithin(const json& j, size_t limit)
        {
            // Iterative on purpose: the point is to look at values too deep to walk recursively.
            std::vector<std::pair<const json*, size_t>> pending;
            pending.emplace_back(&j, 1);
            while (!pending.empty())
            {
                const json* v = pending.back().first;
                const size_t level = pending.back().second;
                pending.pop_back();
                // Scalars are passed over before the level test: with a limit of 1, the 5 in "[5]"
                // comes up at level 2 and is ignored, while the inner array of "[[]]" fails.
                if (!v->is_structured())
                    continue;
                if (level > limit)
                    return false;
                for (const auto& child : *v)
                    pending.emplace_back(&child, level + 1);
            }
            return true;
        }

        bool parseDocument(const char* text, json& out)
        {
            if (text == nullptr || *text == '\0')
                return false;
            // Copying, comparing and writing a value recurse once per level: a document from the
            // network nested thousands deep would overrun a thread's stack later on.
            if (!textNestsWithin(text, MAX_NESTING_DEPTH))
            {
                LOG_E("ConfigurationObjects", "document nested deeper than %zu levels refused",
                      MAX_NESTING_DEPTH);
                return false;
            }
            // With exceptions turned off, a failed parse returns a discarded value, which the next
            // test catches.
            json j = json::parse(text, nullptr, false, false);
            if (j.is_discarded())
                return false;
            // Assigned only on success, so out is untouched when the text is refused.
            out = std::move(j);
            return true;
        }

        std::string renderDocument(const json& j, int indent)
        {
            return j.dump(indent < 0 ? -1 : indent, ' ', false, json::error_handler_t::replace);
        }

        bool acceptRawValue(const json& v, const char* what)
        {
            if (depthWithin(v, MAX_NESTING_DEPTH))
                return true;
            LOG_E("ConfigurationObjects", "%s nested deeper than %zu levels dropped", what,
                  MAX_NESTING_DEPTH);
            return false;
        }

        uint64_t lowBitsOfNumber(const json& v)
        {
            // Tested first because is_number_integer() is also true for unsigned values, and the
            // larger ones do not fit an int64_t.
            if (v.is_number_unsigned())
                return v.get<uint64_t>();
            if (v.is_number_integer())
                return static_cast<uint64_t>(v.get<int64_t>());
            // The constant is 2^64, and fmod keeps the sign. For -3.7, r is -3 and the result is
            // 2^64 - 3, which becomes -3 again when cast to a signed type.
            double r = std::fmod(std::trunc(v.get<double>()), 18446744073709551616.0);
            uint64_t u = static_cast<uint64_t>(std::fabs(r));
            return r < 0 ? 0 - u : u;
        }
    }

    void from_json(const json& j, JsonValue& v)
    {
        // Too deep a value turns into null without an exception, so the enclosing object is still
        // read.
        if (ConfigJson::acceptRawValue(j, "raw member"))
            v.json() = j;
        else
            v.setNull();
    }

    void to_json(json& j, const JsonValue& v)
    {
        // Checked again on writing, since json() lets other code assign a value that never went
        // through the reader above.
        if (ConfigJson::acceptRawValue(v.json(), "raw member"))
            j = v.json();
        else
            j = nullptr;
    }
}
