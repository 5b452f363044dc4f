#include "ConfigJson.h"

#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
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

            // The keys whose text is a certificate or a key, where "@" and a path is a file reference
            // by definition; anywhere else an "@" may begin an id or a name.
            bool holdsCertificateText(const char* key)
            {
                return key != nullptr && (strcmp(key, "certificate") == 0 || strcmp(key, "key") == 0 ||
                                          strcmp(key, "certificateKey") == 0 || strcmp(key, "caCertificates") == 0);
            }

            // s with its relative path under folder; the reference form it was given in is kept.
            void anchor(std::string& s, size_t prefixLen, const std::filesystem::path& folder)
            {
                std::filesystem::path ref(s.substr(prefixLen));
                if (ref.empty() || ref.is_absolute())
                    return;
                s = s.substr(0, prefixLen) + (folder / ref).lexically_normal().string();
            }

            // "@" and a path: no other scheme, and a path that is not itself another "@" form.
            bool isBareFileReference(const std::string& s)
            {
                return s.size() > 1 && s[0] == '@' && s[1] != '@' && s.find("://") == std::string::npos;
            }
        }

        void anchorFileReferences(json& document, const char* documentPath)
        {
            if (documentPath == nullptr || documentPath[0] == 0)
                return;
            const std::filesystem::path folder = folderOf(documentPath);

            // Depth is bounded by parseDocument; an explicit stack keeps the walk off the call stack.
            // Each value goes with the key it stands under (an array's elements with the array's key).
            std::vector<std::pair<json*, const char*>> pending{{&document, nullptr}};
            while (!pending.empty())
            {
                json* v = pending.back().first;
                const char* key = pending.back().second;
                pending.pop_back();
                if (v->is_object())
                {
                    for (auto it = v->begin(); it != v->end(); ++it)
                        pending.emplace_back(&it.value(), it.key().c_str());
                    continue;
                }
                if (v->is_array())
                {
                    for (auto& child : *v)
                        pending.emplace_back(&child, key);
                    continue;
                }
                if (!v->is_string())
                    continue;
                std::string& s = v->get_ref<std::string&>();
                if (s.size() > FILE_PREFIX_LEN && s.compare(0, FILE_PREFIX_LEN, FILE_PREFIX) == 0)
                    anchor(s, FILE_PREFIX_LEN, folder);
                else if (holdsCertificateText(key) && isBareFileReference(s))
                    anchor(s, 1, folder);
            }
        }

        bool resolveFileSetting(std::string& value, const char* documentPath)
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
            // Both reference forms read a relative path from the document's folder ("@file://" ones
            // were anchored with the document); a value from the command line, from where it was given.
            if (documentPath != nullptr && documentPath[0] != 0 && std::filesystem::path(path).is_relative())
                path = (folderOf(documentPath) / path).lexically_normal().string();
            value = path;
            return true;
        }
    }
}
