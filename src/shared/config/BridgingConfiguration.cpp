#include "ConfigJson.h"
#include "ConfigurationObjectsBridgingServer.h"

namespace ConfigurationObjects
{
    namespace
    {
        // A list as the document gives it; false with *fault set when it cannot be taken whole.
        template <class T>
        bool readList(const json& root, const char* key, bool (*readable)(const json&), std::vector<T>& out,
                      std::string* fault)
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
            out.reserve(v->size());
            for (size_t i = 0; i < v->size(); i++)
            {
                T element;
                if (!readable((*v)[i]) || !convert((*v)[i], element))
                {
                    *fault = "element " + std::to_string(i) + " of \"" + key + "\" cannot be read";
                    out.clear();
                    return false;
                }
                out.push_back(std::move(element));
            }
            return true;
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

        // The bridge reader takes anything, defaulting what it does not find: only an object is a
        // bridge the document meant.
        bool bridgeReadable(const json& v)
        {
            return v.is_object();
        }

        // The group reader refuses what it cannot take (no numeric "type", no text "id").
        bool groupReadable(const json&)
        {
            return true;
        }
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
            // The document is read again after every edit: what is still wrong is said again.
            ConfigJson::ReadAudit audit(true, source != nullptr ? source : "");
            readable = readList(j, "bridges", bridgeReadable, readBridges, &why) &&
                       readList(j, "groups", groupReadable, readGroups, &why);
            audit.report(j);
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
