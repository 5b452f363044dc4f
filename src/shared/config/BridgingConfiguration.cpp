#include "ConfigJson.h"
#include "ConfigurationObjectsBridgingServer.h"

namespace ConfigurationObjects
{
    namespace
    {
        // How many of the values that could not be taken a refusal names; the rest are counted.
        constexpr size_t MAX_NAMED_PROBLEMS = 8;

        // A list as the document gives it, every entry read whole: false with *fault set when the list
        // is not an array or an entry is not an object, lacks a key its reader needs, or holds a value
        // its reader could not take (which would otherwise take its default: a bridge's groups given
        // as one text would become no groups, and the live bridge would go).
        template <class T>
        bool readList(const json& root, const char* key, std::vector<T>& out, std::string* fault)
        {
            out.clear();
            const json* v = findKey(root, key);
            if (v == nullptr)
                return true;
            if (!v->is_array())
            {
                *fault = std::string("\"") + key + "\" is not an array";
                return false;
            }
            ConfigJson::ReadAudit* audit = ConfigJson::ReadAudit::current();
            bool whole = true;
            out.reserve(v->size());
            for (size_t i = 0; i < v->size(); i++)
            {
                const json& e = (*v)[i];
                T element;
                if (!e.is_object())
                {
                    if (audit != nullptr)
                        audit->noteProblem(e, std::string("has the wrong type (") + e.type_name() +
                                                  ", expected an object)");
                    whole = false;
                }
                else if (!convert(e, element))
                    whole = false;
                else if (whole)
                    out.push_back(std::move(element));
            }
            size_t total = 0;
            std::vector<std::string> problems;
            if (audit != nullptr)
                problems = audit->problemsWithin(*v, key, MAX_NAMED_PROBLEMS, &total);
            if (whole && total == 0)
                return true;
            out.clear();
            fault->clear();
            for (const std::string& p : problems)
                *fault += (fault->empty() ? "" : "; ") + p;
            if (total > problems.size())
                *fault += "; and " + std::to_string(total - problems.size()) + " more";
            if (fault->empty())
                *fault = std::string("an entry of \"") + key + "\" cannot be read";
            return false;
        }

        // Counts the entries of the two lists as the text is parsed, without building the document:
        // a dense text of a few megabytes would otherwise become hundreds of megabytes of values
        // before its lists' lengths could be known. A key given twice counts as the document reads
        // it: its last value.
        class ListEntryCounter : public nlohmann::json_sax<json>
        {
        public:
            // Entries of "bridges" (0) and "groups" (1).
            size_t count(int list) const { return _counts[list]; }

            bool null() override { return entry(); }
            bool boolean(bool) override { return entry(); }
            bool number_integer(number_integer_t) override { return entry(); }
            bool number_unsigned(number_unsigned_t) override { return entry(); }
            bool number_float(number_float_t, const string_t&) override { return entry(); }
            bool string(string_t&) override { return entry(); }
            bool binary(binary_t&) override { return entry(); }
            bool start_object(std::size_t) override
            {
                entry();
                _rootIsObject = _rootIsObject || _depth == 0;
                ++_depth;
                return true;
            }
            bool key(string_t& k) override
            {
                if (_depth == 1 && _rootIsObject)
                {
                    _list = (k == "bridges") ? 0 : (k == "groups") ? 1 : NO_LIST;
                    _inList = false;
                    if (_list != NO_LIST)
                        _counts[_list] = 0;
                }
                return true;
            }
            bool end_object() override
            {
                --_depth;
                return true;
            }
            bool start_array(std::size_t) override
            {
                entry();
                _inList = _inList || (_depth == 1 && _list != NO_LIST);
                ++_depth;
                return true;
            }
            bool end_array() override
            {
                --_depth;
                if (_depth == 1)
                    _inList = false;
                return true;
            }
            bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override
            {
                return false;
            }

        private:
            static constexpr int NO_LIST = -1;

            // Every value and every container start: one entry when it stands directly in a list.
            bool entry()
            {
                if (_inList && _depth == 2)
                    _counts[_list]++;
                return true;
            }

            size_t _depth = 0;
            bool _rootIsObject = false;
            int _list = NO_LIST;                // the list the current root key names
            bool _inList = false;               // inside that key's value, an array
            size_t _counts[2] = {0, 0};
        };
    }

    BridgingConfiguration::BridgingConfiguration()
    {
        clear();
    }

    void BridgingConfiguration::clear()
    {
        bridges.clear();
        groups.clear();
    }

    bool BridgingConfiguration::deserialize(const char* text, std::string* fault, const char* source, size_t maxEntries)
    {
        std::string why;
        if (maxEntries != 0 && text != nullptr)
        {
            ListEntryCounter counter;
            bool parsed = false;
            try
            {
                parsed = json::sax_parse(text, &counter);
            }
            catch (...)
            {
            }
            for (int list = 0; parsed && list < 2; list++)
            {
                if (counter.count(list) > maxEntries)
                {
                    if (fault != nullptr)
                        *fault = std::string(list == 0 ? "\"bridges\"" : "\"groups\"") + " lists " +
                                 std::to_string(counter.count(list)) + " entries, more than " +
                                 "bridgingConfigurationFileMaxEntries (" + std::to_string(maxEntries) + ")";
                    return false;
                }
            }
        }
        json j;
        if (!ConfigJson::parseDocument(text, j))
        {
            if (fault != nullptr)
                fault->clear();
            return false;
        }
        std::vector<Bridge> readBridges;
        std::vector<Group> readGroups;
        bool readable = false;
        {
            // The document is read again after every edit: what is still wrong is said again. A
            // refusal names the values it could not take itself; its unknown keys are still warned.
            ConfigJson::ReadAudit audit(true, source != nullptr ? source : "");
            std::string groupsWhy;
            const bool bridgesRead = readList(j, "bridges", readBridges, &why);
            const bool groupsRead = readList(j, "groups", readGroups, &groupsWhy);
            readable = bridgesRead && groupsRead;
            if (!groupsRead)
                why += (why.empty() ? "" : "; ") + groupsWhy;
            if (readable)
                audit.report(j);
            else
                audit.reportUnknownKeys(j);
        }
        if (!readable)
        {
            if (fault != nullptr)
                *fault = why;
            return false;
        }
        bridges = std::move(readBridges);
        groups = std::move(readGroups);
        if (fault != nullptr)
            fault->clear();
        return true;
    }
}
