#include "ConfigJson.h"
#include "ConfigurationObjectsBridgingServer.h"

namespace ConfigurationObjects
{
    namespace
    {
        // What a reading found wrong in both lists: the first few named, and the entries after them
        // counted, not read.
        struct Faults_t : ConfigJson::NamedFaults
        {
            size_t unread = 0;                  // entries left unread once enough were named

            std::string text() const
            {
                std::string s = NamedFaults::text();
                if (unread != 0)
                    s += (total > named.size() ? ", with " : "; with ") + std::to_string(unread) +
                         (unread == 1 ? " entry" : " entries") + " after them not read";
                return s;
            }
        };

        // A list as the document gives it, every entry read whole: false, with the faults added, when
        // the list is not an array or an entry is not an object, lacks a key its reader needs, holds a
        // value its reader could not take as written (which would otherwise take a default: a
        // bridge's groups given as one text would become no groups, and the live bridge would go), or
        // holds a key no reader knows (a misspelt "txAudio" would leave the group to the engine's
        // defaults). Each entry is audited on its own and its audit forgotten with it, and once the
        // named faults are found the entries after them are only counted: a reading of a document it
        // refuses costs about its parse, however many entries the document lists.
        template <class T>
        bool readList(const json& root, const char* key, std::vector<T>& out, Faults_t& faults)
        {
            out.clear();
            const json* v = findKey(root, key);
            if (v == nullptr)
                return true;
            if (!v->is_array())
            {
                faults.add(std::string("\"") + key + "\" is not an array");
                return false;
            }
            const size_t before = faults.total;
            for (size_t i = 0; i < v->size(); i++)
            {
                if (!faults.naming())
                {
                    faults.unread += v->size() - i;
                    break;
                }
                const json& e = (*v)[i];
                if (!e.is_object())
                {
                    faults.add(std::string("\"") + key + "[" + std::to_string(i) + "]\" has the wrong type (" +
                               e.type_name() + ", expected an object)");
                    continue;
                }
                T element;
                size_t found = 0;
                bool converted = false;
                {
                    ConfigJson::ReadAudit audit(true);
                    converted = convert(e, element);
                    const std::string path = std::string(key) + "[" + std::to_string(i) + "]";
                    for (std::string& f : audit.problemsWithin(e, path, ConfigJson::MAX_NAMED_FAULTS - faults.named.size(),
                                                               &found, true))
                        faults.named.push_back(std::move(f));
                    faults.total += found;
                }
                if (!converted && found == 0)
                    faults.add(std::string("\"") + key + "[" + std::to_string(i) + "]\" cannot be read");
                if (faults.total == before)
                {
                    // Only a list whose first entry reads is taken to be read whole.
                    if (out.empty())
                        out.reserve(v->size());
                    out.push_back(std::move(element));
                }
            }
            if (faults.total == before)
                return true;
            out.clear();
            return false;
        }

        // A key of the root that is no list: not this document's, and no reason to refuse it.
        void warnUnknownRootKeys(const json& root, const char* source)
        {
            if (!root.is_object() || g_logger == nullptr || !g_logger->proceedAtLevel(ILogger::warning))
                return;
            for (auto it = root.begin(); it != root.end(); ++it)
            {
                if (it.key() == "bridges" || it.key() == "groups" || it.key() == "_attached")
                    continue;
                if (source != nullptr && *source != '\0')
                    LOG_W("ConfigurationObjects", "document '%s': unknown key \"%s\" ignored", source, it.key().c_str());
                else
                    LOG_W("ConfigurationObjects", "unknown key \"%s\" ignored", it.key().c_str());
            }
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
        // The document is read again after every edit: what is still wrong is said again.
        warnUnknownRootKeys(j, source);
        std::vector<Bridge> readBridges;
        std::vector<Group> readGroups;
        Faults_t faults;
        const bool bridgesRead = readList(j, "bridges", readBridges, faults);
        const bool groupsRead = readList(j, "groups", readGroups, faults);
        if (!bridgesRead || !groupsRead)
        {
            if (fault != nullptr)
                *fault = faults.text();
            return false;
        }
        bridges = std::move(readBridges);
        groups = std::move(readGroups);
        if (fault != nullptr)
            fault->clear();
        return true;
    }
}
