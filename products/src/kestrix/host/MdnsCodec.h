#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// The DNS message work of the mDNS advertiser: names with compression, records, the prepared
// announcement, the reading of received datagrams and the answers to their questions. It touches no
// socket: answers go to a sink, so the advertiser sends them and the tests and the fuzz target look
// at them. Every reader is bounded by the datagram's length and never reads past it.

typedef enum
{
    MDNS_RECORDTYPE_IGNORE = 0,
    MDNS_RECORDTYPE_A = 1,
    MDNS_RECORDTYPE_PTR = 12,
    MDNS_RECORDTYPE_TXT = 16,
    MDNS_RECORDTYPE_AAAA = 28,
    MDNS_RECORDTYPE_SRV = 33,
    MDNS_RECORDTYPE_ANY = 255
} mdns_record_type;

typedef enum
{
    MDNS_ENTRYTYPE_QUESTION = 0,
    MDNS_ENTRYTYPE_ANSWER = 1,
    MDNS_ENTRYTYPE_AUTHORITY = 2,
    MDNS_ENTRYTYPE_ADDITIONAL = 3
} mdns_entry_type;

typedef enum
{
    MDNS_CLASS_IN = 1,
    MDNS_CLASS_ANY = 255
} mdns_class;

constexpr uint16_t MDNS_UNICAST_RESPONSE = 0x8000;    // in a question; the cache-flush bit in a record
constexpr uint16_t MDNS_CACHE_FLUSH_IN = 0x8001;
constexpr size_t MDNS_HEADER_SIZE = 12;
constexpr size_t MDNS_MAX_NAME_TEXT = 256;
constexpr size_t MDNS_MAX_LABELS = 64;
constexpr size_t MDNS_MAX_POINTERS = 16;
constexpr size_t MDNS_STRING_TABLE_SLOTS = 16;
constexpr size_t MAX_TXT_RECORDS = 16;
constexpr size_t MAX_ADDITIONAL_RECORDS = 19;
constexpr size_t MDNS_ANNOUNCEMENT_CAPACITY = 2048;
constexpr size_t MDNS_ANSWER_CAPACITY = 1024;
constexpr uint32_t MDNS_UNICAST_TTL = 10;
constexpr uint32_t MDNS_MULTICAST_TTL = 60;
constexpr size_t MDNS_MAX_TXT_STRING = 255;             // one TXT character string: a length byte's worth
constexpr size_t MDNS_ANSWER_KINDS = 4;                 // enumeration, service, instance, host
constexpr uint64_t MDNS_MULTICAST_INTERVAL_MS = 1000;   // a record is multicast at most once a second

extern const char* const MDNS_SERVICES_ENUMERATION_NAME;   // "_services._dns-sd._udp.local."

typedef struct
{
    const char* str;
    size_t length;
} mdns_string_t;

typedef struct
{
    uint16_t query_id;
    uint16_t flags;
    uint16_t questions;
    uint16_t answer_rrs;
    uint16_t authority_rrs;
    uint16_t additional_rrs;
} mdns_header_t;

typedef struct
{
    mdns_string_t name;
    mdns_record_type type;
    union
    {
        struct
        {
            mdns_string_t name;
        } ptr;
        struct
        {
            uint16_t priority;
            uint16_t weight;
            uint16_t port;
            mdns_string_t name;
        } srv;
        struct
        {
            sockaddr_in addr;
        } a;
        struct
        {
            sockaddr_in6 addr;
        } aaaa;
        struct
        {
            mdns_string_t key;
            mdns_string_t value;
        } txt;
    } data;
    uint16_t rclass;        // 0: the message's default
    uint32_t ttl;           // 0: the message's default
} mdns_record_t;

typedef struct
{
    size_t offset[MDNS_STRING_TABLE_SLOTS];
    size_t count;
    size_t next;
} mdns_string_table_t;

// The records of the advertised service. The strings point into the advertiser's own buffers.
typedef struct
{
    mdns_string_t service;
    mdns_string_t hostname;
    mdns_string_t service_instance;
    mdns_string_t hostname_qualified;
    sockaddr_in address_ipv4;
    sockaddr_in6 address_ipv6;
    int port;
    mdns_record_t record_ptr;
    mdns_record_t record_srv;
    mdns_record_t record_a;
    mdns_record_t record_aaaa;
    mdns_record_t txt_record[MAX_TXT_RECORDS];
    size_t txt_record_count;
} service_t;

inline mdns_string_t mdns_string_make(const char* s, size_t length) { return mdns_string_t{s, length}; }

// Writers: each writes at pos of a buffer of capacity bytes and advances pos; false (pos then
// unspecified) when the write does not fit.
bool mdns_string_write(uint8_t* buffer, size_t capacity, size_t& pos, mdns_string_t name, mdns_string_table_t* table);
bool mdns_header_write(uint8_t* buffer, size_t capacity, size_t& pos, const mdns_header_t& header);
bool mdns_record_write(uint8_t* buffer, size_t capacity, size_t& pos, const mdns_record_t& record, uint16_t rclass,
                       uint32_t ttl, mdns_string_table_t* table);
// All entries as one TXT record owned by the first entry's name; rclass and ttl are the message's
// defaults for entries that carry none.
bool mdns_txt_write(uint8_t* buffer, size_t capacity, size_t& pos, const mdns_record_t* records, size_t count,
                    uint16_t rclass, uint32_t ttl, mdns_string_table_t* table);

// Readers. mdns_string_extract writes the dotted name (ending in '.', cut to capacity - 1 characters,
// always terminated) and moves offset past the name where it starts; false for an invalid name.
bool mdns_string_extract(const uint8_t* data, size_t size, size_t& offset, char* text, size_t capacity,
                         size_t& length);
bool mdns_string_skip(const uint8_t* data, size_t size, size_t& offset);
bool mdns_header_read(const uint8_t* data, size_t size, mdns_header_t& header);

// The service's records from its names, port, lifetime and address (0.0.0.0: no A record). The names
// and TXT strings of the service must be set before; txt_record_count entries are taken.
void mdns_service_prepare_records(service_t& service, uint32_t ttl);

// The announcement: the PTR answer, then SRV, A and the TXT entries as additional records. Returns
// the size written, 0 when it does not fit.
size_t mdns_announcement_build(const service_t& service, uint8_t* buffer, size_t capacity);

// Receives each answer to a datagram's questions: unicast ones go to the question's sender.
class IMdnsAnswerSink
{
public:
    virtual ~IMdnsAnswerSink() = default;
    virtual void onMdnsAnswer(bool unicast, const uint8_t* data, size_t size) = 0;
};

// What the answers of one interface are held to across datagrams, and what was held back. A hostile
// host on the link must not turn one query into many answers, nor make the relay flood the link.
typedef struct
{
    bool multicastSent[MDNS_ANSWER_KINDS];
    uint64_t lastMulticastMs[MDNS_ANSWER_KINDS];   // monotonic, of the last multicast of each answer
    uint64_t repeatedQuestions;     // questions whose answer their message had asked for already
    uint64_t rateLimited;           // multicast answers within a second of the same answer
    uint64_t overBudget;            // answers past what one response datagram holds
} mdns_answer_limits_t;

// Reads one datagram and answers its questions about the service through the sink. A malformed
// question ends the questions; a malformed record ends the walk of its section. Each answer goes out
// once per message and way (unicast or multicast); all answers to one message together stay within
// one answer buffer (MDNS_ANSWER_CAPACITY); a multicast answer goes out at most once a second
// (nowMs is the monotonic clock).
void mdns_datagram_handle(const service_t& service, const uint8_t* data, size_t size, uint64_t nowMs,
                          mdns_answer_limits_t& limits, IMdnsAnswerSink& sink);
// The same for one datagram alone, with no multicast answer before it.
void mdns_datagram_handle(const service_t& service, const uint8_t* data, size_t size, IMdnsAnswerSink& sink);
