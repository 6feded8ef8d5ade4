// tessvane: asks the online geolocation service where one IP address lies and
// prints the continent and the country, or the failure word.
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cfenv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>
#include <string>

#ifndef TESSVANE_SERVICE_HOST
#error "TESSVANE_SERVICE_HOST must name the geolocation service host"
#endif

static const char request_url_prefix[] = "https://" TESSVANE_SERVICE_HOST "/ip/geo/v1/district?ip=";
static const long exchange_timeout_seconds = 10;
// The first request and nine redirects.
static const int max_requests = 10;
// libcurl's HTTP/2 layer (7.88) hands a head to the transfer in pieces of at
// most the receive buffer and holds back a DATA frame that finds the buffer
// full; what it holds comes only on reads that wait for the socket first. An
// answer larger than the buffer that had come whole thus waited for the time
// limit. That layer takes at most 128 KiB of head, refusing more at once, and
// decodes at most 32 KiB of the connection per read; a buffer above their sum
// takes all that one read brings.
static const long receive_buffer_bytes = 256 * 1024;
// Compared byte for byte with the answer's message, so this source must stay in the encoding that
// the service answers in.
static const char success_word[] = "查询成功";
static const char failure_word_output[] = "查询失败\n";

// Both strings stay empty when their key is absent or null, and main prints them joined with no
// separator.
struct Data {
    std::string Continent;
    std::string Country;
};

struct IPInfo {
    std::string Msg;
    ::Data Data;
};

// Never returns, so callers need no branch after it. The process ends with status 1 and whatever
// the HTTP client still holds is left to process exit.
[[noreturn]] static void fatal(const std::string& message)
{
    // Stays an empty string if the local time cannot be had, in which case the message is still
    // written, with no time before it.
    char stamp[32] = "";
    time_t now = time(nullptr);
    struct tm local;
    // localtime_r need not read the TZ setting by itself, so it is loaded first.
    tzset();
    if (localtime_r(&now, &local) != nullptr)
        strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::string line = std::string(stamp) + " " + message + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
    exit(1);
}

static bool is_decimal(char c) { return c >= '0' && c <= '9'; }

// The value 0..15 of a hex digit in either case, or -1, which is_valid_ipv6 uses as the sign that
// a group has ended.
static int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four decimal fields of 0..255 without leading zeros, and nothing else.
static bool is_valid_ipv4(const char* s, size_t n)
{
    size_t i = 0;
    for (int field = 0; field < 4; ++field) {
        if (field > 0) {
            if (i >= n || s[i] != '.') return false;
            ++i;
        }
        size_t start = i;
        int value = 0;
        // The limit of three digits keeps value at 999 or less. A fourth digit stays unread and
        // then fails the test for a dot or for the end: "1.2.3.2550" stops at 255 with i one short
        // of n.
        while (i < n && is_decimal(s[i]) && i - start < 3) {
            value = value * 10 + (s[i] - '0');
            ++i;
        }
        if (i == start || value > 255) return false;
        // A lone "0" passes, while "00" and "01" do not.
        if (s[start] == '0' && i - start > 1) return false;
    }
    return i == n;
}

// Counts the 16-bit groups in groups and notes in ellipsis whether "::" was seen, -1 meaning not
// yet. Each turn of the loop reads one group and the separator after it, and the count is judged
// at the end.
static bool is_valid_ipv6(const char* s, size_t n)
{
    // A zone suffix, as in "fe80::1%eth0", is refused here.
    if (memchr(s, '%', n) != nullptr) return false;
    int groups = 0;
    int ellipsis = -1;
    size_t i = 0;
    // The loop expects a group first, so a leading "::" has to be consumed before it. For "::"
    // alone the loop then never runs and zero groups pass the last test.
    if (n >= 2 && s[0] == ':' && s[1] == ':') {
        ellipsis = 0;
        i = 2;
    }
    while (i < n) {
        size_t start = i;
        unsigned value = 0;
        while (i < n && hex_value(s[i]) >= 0) {
            value = value * 16 + (unsigned)hex_value(s[i]);
            // Tested after each digit, so value is at most 0xffff before the next multiplication
            // and cannot overflow.
            if (value > 0xffff) return false;
            ++i;
        }
        if (i < n && s[i] == '.') {
            if (ellipsis < 0 && groups != 6) return false;
            if (!is_valid_ipv4(s + start, n - start)) return false;
            groups += 2;
            break;
        }
        if (i == start) return false;
        ++groups;
        if (groups > 8) return false;
        if (i == n) break;
        if (s[i] != ':') return false;
        ++i;
        // A single colon at the end is refused, but "fe80::" passes, since its second colon is
        // taken just below and the loop then ends.
        if (i == n) return false;
        if (s[i] == ':') {
            // A second "::" would leave the length of both gaps undefined.
            if (ellipsis >= 0) return false;
            ellipsis = groups;
            ++i;
        }
    }
    if (ellipsis < 0) return groups == 8;
    // "::" has to stand for at least one group, so no more than seven may be written out.
    return groups <= 7;
}

bool isValidIP(const std::string& text)
{
    const char* s = text.c_str();
    size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == '.') return is_valid_ipv4(s, n);
        if (s[i] == ':') return is_valid_ipv6(s, n);
        if (s[i] == '%') return false;
    }
    return false;
}

// Folds A to Z in the key alone, so field must be given in lower case: "MSG" selects "msg".
static bool key_selects(const std::string& key, const char* field)
{
    size_t n = strlen(field);
    if (key.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = key[i];
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (c != field[i]) return false;
    }
    return true;
}

// The parser's error text quotes the whole token it failed in, which may be a
// string of any length. Only the token's end is kept, where the fault lies.
static const size_t quoted_token_bytes = 200;
static const size_t error_text_bytes = 512;

static std::string bounded_parse_error(const char* text, const std::string& token)
{
    static const char lead[] = "; last read: '";
    size_t n = strlen(text);
    if (n <= error_text_bytes) return text;
    const char* at = strstr(text, lead);
    size_t start = at == nullptr ? n : (size_t)(at - text) + sizeof lead - 1;
    if (token.size() <= quoted_token_bytes || n - start <= token.size() ||
        memcmp(text + start, token.data(), token.size()) != 0 || text[start + token.size()] != '\'') {
        // Not the shape expected; the text is cut wholesale then.
        size_t keep = error_text_bytes;
        while (keep > 0 && (text[keep] & 0xC0) == 0x80) --keep;
        return std::string(text, keep) + "… (cut, " + std::to_string(n) + " bytes in all)";
    }
    size_t from = token.size() - quoted_token_bytes;
    // Not in the middle of a character.
    while (from < token.size() && (token[from] & 0xC0) == 0x80) ++from;
    std::string cut(text, start);
    cut += "…";
    cut.append(token, from, std::string::npos);
    cut += "' (cut to its last " + std::to_string(token.size() - from) + " of " +
           std::to_string(token.size()) + " bytes)";
    cut += text + start + token.size() + 1;
    return cut;
}

// Fills an IPInfo from the parser's events in document order, so that a later
// key overrides an earlier one whatever its letter case.
struct ipinfo_filler : nlohmann::json_sax<nlohmann::json> {
    // The order must match names in fail_kind, which is indexed by these values.
    enum slot_kind { SLOT_NONE, SLOT_MSG, SLOT_DATA, SLOT_CONTINENT, SLOT_COUNTRY };

    // Borrowed: it must outlive the parse, and fields stored before a failure stay in it.
    IPInfo* info;
    std::string error;
    // Nesting below the level where keys select fields; 0 is the level itself.
    int skip_depth = 0;
    int level = 0;  // 0 before the top value, 1 in the top object, 2 in "data"
    bool top_seen = false;
    // The field chosen by the last key. The value that follows takes it and sets it back to
    // SLOT_NONE, so one key governs one value.
    slot_kind slot = SLOT_NONE;

    explicit ipinfo_filler(IPInfo* target) : info(target) {}

    // Reads slot for the message, so a caller that has already cleared slot must put it back
    // first. The result is always false, which callers pass on to stop the parser.
    bool fail_kind(const char* kind)
    {
        static const char* const names[] = {"", "msg", "data", "continent", "country"};
        if (slot == SLOT_DATA)
            error = std::string("cannot decode ") + kind + " into \"data\", which takes an object";
        else
            error = std::string("cannot decode ") + kind + " into \"" + names[slot] + "\", which takes a string";
        return false;
    }

    // Called for every scalar; returns whether decoding goes on.
    bool scalar(const char* kind, const std::string* text, bool is_null)
    {
        if (skip_depth > 0) return true;
        if (!top_seen) {
            top_seen = true;
            // A top-level null is accepted and leaves the target as it was, so main goes on to
            // print the failure word.
            if (is_null) return true;
            error = std::string("cannot decode ") + kind + " at the top level, which takes an object";
            return false;
        }
        slot_kind s = slot;
        slot = SLOT_NONE;
        // A null changes nothing, even for a known key: {"msg":"a","msg":null} keeps "a".
        if (s == SLOT_NONE || is_null) return true;
        if (text == nullptr || s == SLOT_DATA) {
            slot = s;
            return fail_kind(kind);
        }
        if (s == SLOT_MSG) info->Msg = *text;
        else if (s == SLOT_CONTINENT) info->Data.Continent = *text;
        else info->Data.Country = *text;
        return true;
    }

    bool null() override { return scalar("null", nullptr, true); }
    bool boolean(bool) override { return scalar("a boolean", nullptr, false); }
    bool number_integer(number_integer_t) override { return scalar("a number", nullptr, false); }
    bool number_unsigned(number_unsigned_t) override { return scalar("a number", nullptr, false); }
    bool number_float(number_float_t, const string_t&) override { return scalar("a number", nullptr, false); }
    bool string(string_t& val) override { return scalar("a string", &val, false); }
    // JSON text has no binary values; the handler is here because the parser's interface requires
    // it.
    bool binary(binary_t&) override { return scalar("binary data", nullptr, false); }

    // An object is entered at the top or under "data", refused under a string field, and skipped
    // elsewhere. For {"x":{"msg":"a"}} skip_depth becomes 1, the inner key is ignored, and the
    // closing brace brings it back to 0.
    bool start_object(std::size_t) override
    {
        if (skip_depth > 0) { ++skip_depth; return true; }
        if (!top_seen) {
            top_seen = true;
            level = 1;
            return true;
        }
        slot_kind s = slot;
        slot = SLOT_NONE;
        if (s == SLOT_DATA) {
            // Fields from an earlier "data" object are not cleared, so a repeated one adds to or
            // overrides them.
            level = 2;
            return true;
        }
        if (s != SLOT_NONE) {
            slot = s;
            return fail_kind("an object");
        }
        skip_depth = 1;
        return true;
    }

    // Which names count depends on level: "country" in the top object selects nothing, and neither
    // does "msg" inside "data".
    bool key(string_t& val) override
    {
        if (skip_depth > 0) return true;
        if (level == 1) {
            if (key_selects(val, "msg")) slot = SLOT_MSG;
            else if (key_selects(val, "data")) slot = SLOT_DATA;
            else slot = SLOT_NONE;
        } else {
            if (key_selects(val, "continent")) slot = SLOT_CONTINENT;
            else if (key_selects(val, "country")) slot = SLOT_COUNTRY;
            else slot = SLOT_NONE;
        }
        return true;
    }

    bool end_object() override
    {
        if (skip_depth > 0) { --skip_depth; return true; }
        // Leaving "data" goes from 2 to 1, so later keys select top-level fields again.
        --level;
        return true;
    }

    // Arrays share skip_depth with objects. One counter is enough because the parser delivers
    // starts and ends properly nested.
    bool start_array(std::size_t) override
    {
        if (skip_depth > 0) { ++skip_depth; return true; }
        if (!top_seen) {
            top_seen = true;
            error = "cannot decode an array at the top level, which takes an object";
            return false;
        }
        slot_kind s = slot;
        slot = SLOT_NONE;
        if (s != SLOT_NONE) {
            slot = s;
            return fail_kind("an array");
        }
        skip_depth = 1;
        return true;
    }

    bool end_array() override
    {
        // Needs no test: an array that was not refused has raised skip_depth, so it is at least 1
        // here.
        --skip_depth;
        return true;
    }

    bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) override
    {
        error = bounded_parse_error(ex.what(), last_token);
        return false;
    }
};

// The value of the escape \uXXXX at s[at], or -1 when no such escape stands there.
static int u_escape_value(const char* s, size_t n, size_t at)
{
    if (n < 6 || at > n - 6 || s[at] != '\\' || s[at + 1] != 'u') return -1;
    int value = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
        int digit = hex_value(s[i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Turns every escape of a surrogate that is not half of a pair into \uFFFD,
// which the parser then decodes to U+FFFD; the parser itself refuses such
// escapes. Nothing moves, so the parser's error texts and positions stay.
//
// Strings need not be told apart from the rest: a backslash outside a string
// ends the parse where it stands, and what follows it is never read. Inside a
// string a run of backslashes is read in pairs, so only the last one of an odd
// run starts an escape; the others stand for backslashes.
static void replace_unpaired_surrogate_escapes(char* s, size_t n)
{
    size_t at = 0;
    while (at < n) {
        const char* found = static_cast<const char*>(memchr(s + at, '\\', n - at));
        if (found == nullptr) return;
        size_t run = (size_t)(found - s);
        at = run;
        while (at < n && s[at] == '\\') ++at;
        if ((at - run) % 2 == 0) continue;
        size_t escape = at - 1;
        int value = u_escape_value(s, n, escape);
        if (value < 0xD800 || value > 0xDFFF) continue;
        if (value <= 0xDBFF && escape + 7 < n && s[escape + 6] == '\\' && s[escape + 7] == 'u') {
            int next = u_escape_value(s, n, escape + 6);
            // A broken escape after the high half keeps the parser's own error.
            if (next < 0) continue;
            if (next >= 0xDC00 && next <= 0xDFFF) {
                at = escape + 12;
                continue;
            }
        }
        memcpy(s + escape + 2, "FFFD", 4);
        at = escape + 6;
    }
}

// Puts the floating-point rounding mode back however the decode ends.
struct rounding_mode_guard {
    int saved;
    explicit rounding_mode_guard(int mode) : saved(fegetround()) { fesetround(mode); }
    ~rounding_mode_guard() { fesetround(saved); }
    rounding_mode_guard(const rounding_mode_guard&) = delete;
    rounding_mode_guard& operator=(const rounding_mode_guard&) = delete;
};

// Returns "" on success, else the decoder's error text. The body's escapes of
// unpaired surrogates are rewritten in place.
static std::string decode_ipinfo(std::string* body, IPInfo* info)
{
    // The parser would skip a byte order mark, which is not white space.
    if (body->compare(0, 3, "\xEF\xBB\xBF") == 0)
        return "invalid character: byte order mark before the value";
    replace_unpaired_surrogate_escapes(&(*body)[0], body->size());
    ipinfo_filler filler(info);
    bool ok = false;
    try {
        // The parser refuses a number whose conversion gives infinity. Toward
        // zero the conversion stops at the largest double instead, so a number
        // of any size passes where it is skipped; no number's value is used.
        rounding_mode_guard toward_zero(FE_TOWARDZERO);
        ok = nlohmann::json::sax_parse(body->begin(), body->end(), &filler,
                                       nlohmann::json::input_format_t::json, true, false);
    } catch (const std::bad_alloc&) {
        return "out of memory while decoding the body of " + std::to_string(body->size()) + " bytes";
    }
    // The parser also takes a NUL byte for the end of the input. Within the
    // value one fails the parse anyway, so one here lies after the value.
    if (ok && body->find('\0') != std::string::npos)
        return "invalid character: NUL byte after the value";
    if (ok) return "";
    return filler.error.empty() ? std::string("invalid JSON") : filler.error;
}

struct exchange {
    CURL* curl = nullptr;
    std::string body;
    // Set once the head of an answer that is not interim is complete.
    bool final_head = false;
    std::string location;  // the target of a redirect answer
    // Set when a callback could not get memory; it then fails the transfer,
    // since no exception may unwind through the client's frames.
    bool head_out_of_memory = false;
    bool body_out_of_memory = false;
};

static bool is_followed_status(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

static size_t on_header(char* buffer, size_t size, size_t count, void* userdata)
{
    exchange* ex = static_cast<exchange*>(userdata);
    size_t n = size * count;
    bool head_end = (n == 2 && buffer[0] == '\r' && buffer[1] == '\n') || (n == 1 && buffer[0] == '\n');
    if (ex->final_head || !head_end) return n;
    long status = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return n;
    ex->final_head = true;
    if (status == 200) {
        // A body grown as it comes holds its old copy beside the new one at
        // each doubling of its room; room for the announced length saves that.
        curl_off_t length = -1;
        if (curl_easy_getinfo(ex->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
            // An announced length that does not fit is no error of its own.
            try {
                ex->body.reserve((size_t)length);
            } catch (const std::exception&) {
            }
        }
        return n;
    }
    curl_header* location = nullptr;
    if (is_followed_status(status) &&
        curl_easy_header(ex->curl, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK) {
        try {
            // An empty value comes back as its line end.
            std::string value = location->value;
            size_t first = value.find_first_not_of(" \t\r\n");
            size_t last = value.find_last_not_of(" \t\r\n");
            if (first != std::string::npos) ex->location = value.substr(first, last + 1 - first);
        } catch (const std::exception&) {
            ex->head_out_of_memory = true;
        }
    }
    // The body of any other answer is never read.
    return 0;
}

// Resolves a redirect target against the URL that gave it, as the client's
// own following would.
static CURLUcode resolve_target(const std::string& base, const std::string& target, std::string* out)
{
    CURLU* u = curl_url();
    if (u == nullptr) return CURLUE_OUT_OF_MEMORY;
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, base.c_str(), 0);
    if (uc == CURLUE_OK) uc = curl_url_set(u, CURLUPART_URL, target.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
    char* text = nullptr;
    if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_URL, &text, 0);
    if (uc == CURLUE_OK) *out = text;
    curl_free(text);
    curl_url_cleanup(u);
    return uc;
}

static size_t on_body(char* buffer, size_t size, size_t count, void* userdata)
{
    exchange* ex = static_cast<exchange*>(userdata);
    try {
        ex->body.append(buffer, size * count);
    } catch (const std::exception&) {
        ex->body_out_of_memory = true;
        return 0;
    }
    return size * count;
}

// Prefers the detailed text that the client left in the error buffer, and falls back to the
// general text for the code when the buffer is empty.
static std::string client_error_text(CURLcode code, const char* detail)
{
    std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// What a request that ended without a complete final head failed of.
static std::string request_error_text(CURLcode code, const char* detail)
{
    // The client counts a connection closed in the middle of a head as an
    // answer, or as a body cut short when the head announced its length.
    if (code == CURLE_OK || code == CURLE_PARTIAL_FILE)
        return "the connection closed before the answer's head was complete";
    return client_error_text(code, detail);
}

static void set_trusted_roots(CURL* curl)
{
    // libcurl reads these only through the TLS library's built-in paths.
    const char* file = getenv("SSL_CERT_FILE");
    const char* dir = getenv("SSL_CERT_DIR");
    // An unset or empty variable leaves the client's default in place.
    if (file != nullptr && file[0] != '\0') curl_easy_setopt(curl, CURLOPT_CAINFO, file);
    if (dir != nullptr && dir[0] != '\0') curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
}

int main(int argc, char** argv)
{
    if (argc < 2) fatal(std::string("用法: ") + (argc > 0 && argv[0] ? argv[0] : "tessvane") + " <IP>");

    std::string ip = argv[1];
    if (!isValidIP(ip)) fatal("无效的 IP 地址: " + ip);

    std::string url = request_url_prefix + ip;

    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("发送 GET 请求时出错: cannot initialise the HTTP client");
    CURL* curl = curl_easy_init();
    if (curl == nullptr) fatal("发送 GET 请求时出错: cannot initialise the HTTP client");

    exchange ex;
    ex.curl = curl;
    char detail[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Redirects are followed here, so that only the usual five codes are.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
    set_trusted_roots(curl);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(exchange_timeout_seconds);
    CURLcode rc = CURLE_OK;
    for (int request = 1;; ++request) {
        long left_ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now()).count();
        // A limit of 0 would be no limit at all.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, left_ms > 0 ? left_ms : 1L);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        ex.final_head = false;
        ex.location.clear();
        detail[0] = '\0';
        rc = curl_easy_perform(curl);
        if (!ex.final_head) fatal("发送 GET 请求时出错: " + request_error_text(rc, detail));
        if (ex.head_out_of_memory)
            fatal(std::string("发送 GET 请求时出错: ") + curl_easy_strerror(CURLE_OUT_OF_MEMORY));

        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status == 200) break;
        if (ex.location.empty()) fatal("HTTP 请求失败，状态码: " + std::to_string(status));
        if (request == max_requests)
            fatal(std::string("发送 GET 请求时出错: ") + curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
        CURLUcode uc = resolve_target(url, ex.location, &url);
        if (uc != CURLUE_OK) fatal(std::string("发送 GET 请求时出错: ") + curl_url_strerror(uc));
    }

    if (ex.body_out_of_memory) {
        size_t kept = ex.body.size();
        // The message itself needs a little memory.
        std::string().swap(ex.body);
        fatal("读取响应体时出错: out of memory after " + std::to_string(kept) + " bytes of the body");
    }
    if (rc != CURLE_OK) fatal("读取响应体时出错: " + client_error_text(rc, detail));

    IPInfo info;
    std::string decode_error = decode_ipinfo(&ex.body, &info);
    if (!decode_error.empty()) fatal("解析 JSON 时出错: " + decode_error);

    if (info.Msg == success_word) {
        // Written piece by piece: joining two long texts could run out of memory.
        fwrite(info.Data.Continent.data(), 1, info.Data.Continent.size(), stdout);
        fwrite(info.Data.Country.data(), 1, info.Data.Country.size(), stdout);
        fputc('\n', stdout);
    } else {
        fputs(failure_word_output, stdout);
    }
    fflush(stdout);

    curl_easy_cleanup(curl);
    curl_global_cleanup();
    return 0;
}
