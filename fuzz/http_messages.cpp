// HTTP requests and responses as a WebSocket upgrade exchanges them: the same bytes are read as a
// request and as a response, and the response is checked against the key the request carried.
// The same bytes go to the allocation-free head parsers (gateway responses, SSDP fields), whole and
// resumed after a cut, and to the chunked body decoder, whole and cut into pieces several ways.

#include "FuzzSupport.h"
#include "HttpChunkedDecoder.h"
#include "HttpHeadParser.h"
#include "UtilsHttp.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace
{
    bool isBlank(char c)
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }

    // Stored header names are lower case and values have no spaces, tabs or line ends at either end.
    void checkHeaders(const std::map<std::string, std::string>& headers)
    {
        for (const auto& h : headers)
        {
            for (char c : h.first)
                if (isupper(static_cast<unsigned char>(c)))
                    FuzzSupport::fail("a header name is not lower case", h.first, h.second);
            if (!h.second.empty() && (isBlank(h.second.front()) || isBlank(h.second.back())))
                FuzzSupport::fail("a header value is not trimmed", h.first, h.second);
        }
    }
}

namespace
{
    struct Head
    {
        int rc = 0;
        int minor = 0;
        int status = 0;
        std::vector<phr_header> fields;
    };

    Head parseHead(bool response, const char* buf, size_t len, size_t lastLen)
    {
        Head h;
        h.fields.resize(64);
        size_t num = h.fields.size();
        const char* msg = nullptr;
        size_t msgLen = 0;
        h.rc = response ? phr_parse_response(buf, len, &h.minor, &h.status, &msg, &msgLen, h.fields.data(), &num,
                                             lastLen)
                        : phr_parse_headers(buf, len, h.fields.data(), &num, lastLen);
        h.fields.resize(num);
        if (h.rc >= 0 && response && (h.minor < 0 || h.minor > 9 || h.status < 0 || h.status > 999 ||
                                      msg < buf || msg + msgLen > buf + h.rc))
            FuzzSupport::fail("status line outputs out of range", std::string(buf, len), "");
        return h;
    }

    bool isToken(unsigned char c)
    {
        return isalnum(c) || (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
    }

    // An accepted head: results inside the head, names of token characters, values free of
    // control bytes, plain values trimmed, a continuation only after a field.
    void checkAcceptedHead(const char* buf, const Head& h)
    {
        const std::string text(buf, static_cast<size_t>(h.rc));
        for (size_t i = 0; i < h.fields.size(); ++i)
        {
            const phr_header& f = h.fields[i];
            if (f.value < buf || f.value + f.value_len > buf + h.rc)
                FuzzSupport::fail("a value points outside the head", text, "");
            const std::string value(f.value, f.value_len);
            for (unsigned char c : value)
                if ((c < 0x20 && c != '\t') || c == 0x7f)
                    FuzzSupport::fail("a control byte in a value", text, value);
            if (f.name == nullptr)
            {
                if (i == 0 || f.name_len != 0)
                    FuzzSupport::fail("a continuation line without a field before it", text, value);
                continue;
            }
            if (f.name < buf || f.name + f.name_len > buf + h.rc || f.name_len == 0)
                FuzzSupport::fail("a name points outside the head or is empty", text, "");
            for (size_t k = 0; k < f.name_len; ++k)
                if (!isToken(static_cast<unsigned char>(f.name[k])))
                    FuzzSupport::fail("a name holds a byte that is no token character", text, std::string(f.name, f.name_len));
            if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                                   value.back() == '\t'))
                FuzzSupport::fail("a value is not trimmed", text, value);
        }
    }

    bool sameFields(const Head& a, const Head& b)
    {
        if (a.fields.size() != b.fields.size())
            return false;
        for (size_t i = 0; i < a.fields.size(); ++i)
        {
            const phr_header& x = a.fields[i];
            const phr_header& y = b.fields[i];
            if (x.name != y.name || x.name_len != y.name_len || x.value != y.value || x.value_len != y.value_len)
                return false;
        }
        return true;
    }

    // Whole, then cut at a point: a cut that leaves the head incomplete, resumed with last_len,
    // must agree with the whole reading (an early refusal may wait for the empty line).
    void checkHeadParser(bool response, const std::string& text, size_t cut)
    {
        const char* buf = text.data();
        const Head whole = parseHead(response, buf, text.size(), 0);
        if (whole.rc < -2 || whole.rc == 0 || whole.rc > static_cast<int>(text.size()))
            FuzzSupport::fail("head parser result out of range", text, std::to_string(whole.rc));
        if (whole.rc > 0)
            checkAcceptedHead(buf, whole);

        const Head prefix = parseHead(response, buf, cut, 0);
        if (prefix.rc >= 0 && (prefix.rc != whole.rc || !sameFields(prefix, whole)))
            FuzzSupport::fail("a prefix was accepted differently from the whole", text, std::to_string(cut));
        if (prefix.rc != -2)
            return;
        const Head resumed = parseHead(response, buf, text.size(), cut);
        const bool agrees = (whole.rc >= 0) ? (resumed.rc == whole.rc && sameFields(resumed, whole))
                          : (whole.rc == -2) ? (resumed.rc == -2)
                          : (resumed.rc == -1 || resumed.rc == -2);
        if (!agrees)
            FuzzSupport::fail("a resumed parse disagrees with the whole", text,
                              std::to_string(cut) + ": " + std::to_string(resumed.rc) + " vs " + std::to_string(whole.rc));
    }

    struct Decoded
    {
        HttpChunkedDecoder::Result_t rc = HttpChunkedDecoder::crMore;
        std::string body;
        std::string failure;

        bool operator==(const Decoded& o) const { return rc == o.rc && body == o.body && failure == o.failure; }
    };

    // The bytes fed from the start up to cut in one piece, then the rest in pieces of at most step.
    // The line limit is small, so that lines of about the limit come up often.
    Decoded decodeChunked(const std::string& text, size_t cut, size_t step)
    {
        constexpr size_t kMaxBody = 4096;
        HttpChunkedDecoder d(kMaxBody, 24);
        Decoded out;
        std::string pending;
        for (size_t fed = 0; out.rc == HttpChunkedDecoder::crMore && fed < text.size();)
        {
            const size_t n = (fed == 0 && cut > 0) ? cut : std::min(step, text.size() - fed);
            pending.append(text, fed, n);
            fed += n;
            size_t used = 0;
            out.rc = d.consume(pending.data(), pending.size(), &used, out.body);
            if (used > pending.size() || out.body.size() > kMaxBody)
                FuzzSupport::fail("the chunked decoder overran", text, out.body);
            pending.erase(0, used);
        }
        out.failure = d.failure();
        return out;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = FuzzSupport::text(data, size);
    std::string err;

    Utils::HttpRequest req = Utils::HttpRequest::parseHttpRequest(text);
    checkHeaders(req.headers());
    req.isWebSocketUpgradeRequest(err);
    const std::string key = req.headerValue("sec-websocket-key");

    Utils::HttpResponse resp = Utils::HttpResponse::parseHttpResponse(text);
    checkHeaders(resp.headers());
    if (resp.isWebSocketUpgradeResponse(key.c_str(), err) &&
        resp.headerValue("sec-websocket-accept") != Utils::webSocketAcceptValue(key.c_str()))
        FuzzSupport::fail("an upgrade was accepted with the wrong accept value", key,
                          resp.headerValue("sec-websocket-accept"));

    const size_t cut = (size > 0) ? data[0] % (size + 1) : 0;
    checkHeadParser(true, text, cut);
    checkHeadParser(false, text, cut);
    checkHeadParser(true, text, size / 2);

    // How the bytes arrive makes no difference to the verdict, its reason or the body.
    const Decoded whole = decodeChunked(text, size, size);
    const size_t steps[] = {size - cut, 8, 1};
    for (size_t step : steps)
    {
        const Decoded pieces = decodeChunked(text, cut, step == 0 ? 1 : step);
        if (!(pieces == whole))
            FuzzSupport::fail("the chunked body depends on how its bytes arrive", text,
                              std::to_string(cut) + "+" + std::to_string(step) + ": " + pieces.failure + " vs " +
                                  whole.failure);
    }
    return 0;
}
