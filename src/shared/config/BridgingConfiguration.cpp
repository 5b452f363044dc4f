#include "ConfigJson.h"
#include "ConfigurationObjectsBridgingServer.h"

namespace ConfigurationObjects
{
    namespace
    {
        // A list as the document gives it; false with *fault set when it cannot be taken whole.
        template <class T>
        bool readList(const json& root, const char* key, bool (*readable)(const json&), size_t maxEntries,
                      std::vector<T>& out, std::string* fault)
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
            if (maxEntries != 0 && v->size() > maxEntries)
            {
                *fault = std::string("\"") + key + "\" lists " + std::to_string(v->size()) +
                         " entries, more than bridgingConfigurationFileMaxEntries (" + std::to_string(maxEntries) + ")";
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
            readable = readList(j, "bridges", bridgeReadable, maxEntries, readBridges, &why) &&
                       readList(j, "groups", groupReadable, maxEntries, readGroups, &why);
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
