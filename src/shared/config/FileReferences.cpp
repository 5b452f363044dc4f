#include "ConfigJson.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace ConfigurationObjects
{
    namespace ConfigJson
    {
        namespace
        {
            constexpr char FILE_PREFIX[] = "@file://";
            constexpr size_t FILE_PREFIX_LEN = sizeof(FILE_PREFIX) - 1;

            // The folder of the document as an absolute path, taken now: a service may change its
            // working directory before the references are read.
            std::filesystem::path folderOf(const char* documentPath)
            {
                std::error_code ec;
                std::filesystem::path p = std::filesystem::absolute(documentPath, ec);
                if (ec)
                    p = documentPath;
                return p.parent_path();
            }
        }

        void anchorFileReferences(json& document, const char* documentPath)
        {
            if (documentPath == nullptr || documentPath[0] == 0)
                return;
            const std::filesystem::path folder = folderOf(documentPath);

            // Depth is bounded by parseDocument; an explicit stack keeps the walk off the call stack.
            std::vector<json*> pending{&document};
            while (!pending.empty())
            {
                json* v = pending.back();
                pending.pop_back();
                if (v->is_structured())
                {
                    for (auto& child : *v)
                        pending.push_back(&child);
                    continue;
                }
                if (!v->is_string())
                    continue;
                std::string& s = v->get_ref<std::string&>();
                if (s.size() <= FILE_PREFIX_LEN || s.compare(0, FILE_PREFIX_LEN, FILE_PREFIX) != 0)
                    continue;
                std::filesystem::path ref(s.substr(FILE_PREFIX_LEN));
                if (ref.is_absolute())
                    continue;
                s = FILE_PREFIX + (folder / ref).lexically_normal().string();
            }
        }

        bool resolveFileSetting(std::string& value)
        {
            if (value.empty() || value[0] != '@')
                return true;
            std::string path;
            if (value.compare(0, FILE_PREFIX_LEN, FILE_PREFIX) == 0)
                path = value.substr(FILE_PREFIX_LEN);
            else if (value.find("://") == std::string::npos)
                path = value.substr(1);
            else
                return false;
            if (path.empty() || path[0] == '@')
                return false;
            value = path;
            return true;
        }
    }
}
