// Relay and service URLs from configuration and from peers, and gateway URLs split in place.

#include "FuzzSupport.h"
#include "UrlParser.h"
#include "UtilsHttp.h"

#include <cstring>
#include <vector>

namespace
{
    // A component lies inside the text and holds none of the separators it was cut at.
    void checkPart(const std::vector<char>& buf, const char* part, const char* forbidden, const std::string& input)
    {
        if (part == nullptr)
            return;
        if (part < buf.data() || part >= buf.data() + buf.size())
            FuzzSupport::fail("a URL component points outside the text", input, forbidden);
        if (strpbrk(part, forbidden) != nullptr)
            FuzzSupport::fail("a URL component holds a separator", input, part);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = FuzzSupport::text(data, size);
    std::string proto, host, path;
    int port = -1;
    Utils::parseUrl(text, proto, host, port, path);
    Utils::getProtocolFromString(proto);

    // The parser works on C text: a NUL in the input ends it there.
    std::vector<char> buf(text.c_str(), text.c_str() + strlen(text.c_str()) + 1);
    yuarel url;
    if (yuarel_parse(&url, buf.data()) != 0)
        return 0;
    if (url.port < 0 || url.port > 65535)
        FuzzSupport::fail("port out of range", text, std::to_string(url.port));
    if (url.scheme != nullptr && (url.host == nullptr || url.host[0] == 0 || url.scheme[0] == 0))
        FuzzSupport::fail("an absolute URL without scheme or host", text, "");
    checkPart(buf, url.scheme, ":?#", text);
    checkPart(buf, url.username, ":@/?#", text);
    checkPart(buf, url.password, "@/?#", text);
    checkPart(buf, url.host, ":/?#", text);
    checkPart(buf, url.path, "?#", text);
    checkPart(buf, url.query, "#", text);
    checkPart(buf, url.fragment, "", text);
    return 0;
}
