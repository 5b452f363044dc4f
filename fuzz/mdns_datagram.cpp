// The mDNS advertiser's reading of received datagrams: the header, the questions with their
// compressed names, the record sections, and the answers the question handler writes for the
// service (into a buffer; nothing is sent), held to one response datagram's worth per input.
#include "host/MdnsCodec.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace
{
    class BufferSink : public IMdnsAnswerSink
    {
    public:
        void onMdnsAnswer(bool /*unicast*/, const uint8_t* data, size_t size) override
        {
            _total += size;
            if (size == 0 || _total > MDNS_ANSWER_CAPACITY)
                __builtin_trap();
            memcpy(_last, data, size);
        }

    private:
        size_t _total = 0;
        uint8_t _last[MDNS_ANSWER_CAPACITY];
    };

    const char SERVICE[] = "_kestrix._tcp.local.";
    const char INSTANCE[] = "relay1._kestrix._tcp.local.";
    const char HOST[] = "relay1.local.";
    const char* const KEYS[] = {"ver", "cfsha1", "domain"};
    const char* const VALUES[] = {"1.2.3", "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01", "alpha"};

    const service_t& service()
    {
        static service_t s = [] {
            service_t v = {};
            v.service = mdns_string_make(SERVICE, sizeof(SERVICE) - 1);
            v.hostname = mdns_string_make(HOST, 6);
            v.service_instance = mdns_string_make(INSTANCE, sizeof(INSTANCE) - 1);
            v.hostname_qualified = mdns_string_make(HOST, sizeof(HOST) - 1);
            v.port = 7443;
            v.address_ipv4.sin_family = AF_INET;
            v.address_ipv4.sin_addr.s_addr = htonl(0x0A000001);
            v.txt_record_count = 3;
            for (size_t i = 0; i < 3; ++i)
            {
                v.txt_record[i].data.txt.key = mdns_string_make(KEYS[i], strlen(KEYS[i]));
                v.txt_record[i].data.txt.value = mdns_string_make(VALUES[i], strlen(VALUES[i]));
            }
            mdns_service_prepare_records(v, 60);
            return v;
        }();
        return s;
    }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The same datagram again within the second and after it, as a sender repeating itself would.
    mdns_answer_limits_t limits = {};
    for (uint64_t nowMs : {1000u, 1500u, 2600u})
    {
        BufferSink sink;
        mdns_datagram_handle(service(), data, size, nowMs, limits, sink);
    }
    return 0;
}
