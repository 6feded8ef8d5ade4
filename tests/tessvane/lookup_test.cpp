// The tool against the scripted HTTPS stub: answers, decoding, status codes,
// trust, redirects, time-outs and the command line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include "namespaces.h"
#include "tessvane_support.h"

using nlohmann::json;

namespace {

// Prints as 亚洲中国: continent and country joined without a separator.
const std::string good_body = R"({"msg":"查询成功","data":{"continent":"亚洲","country":"中国"}})";
// Goes to standard output with exit status 0; a well-formed answer without success in msg is not a
// fatal error.
const std::string failure_word = "查询失败\n";

class lookup : public ::testing::Test {
protected:
    tls_files files;
    https_stub stub;

    void SetUp() override
    {
        REQUIRE_PRIVATE_NAMESPACES();
        ASSERT_EQ(make_tls_files(&files), "");
    }
    void TearDown() override
    {
        stop_stub(&stub);
        remove_tls_files(files);
    }
    std::string serve(const json& responses, bool http2 = false)
    {
        return serve_with(responses, files.cert, files.key, http2);
    }
    std::string serve_with(const json& responses, const std::string& cert, const std::string& key,
                           bool http2 = false)
    {
        stop_stub(&stub);
        return start_stub(&stub, files, responses, cert, key, http2);
    }
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct body_case {
    const char* name;
    std::string body;
    std::string out;  // expected standard output
};

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

std::string repeated(const std::string& piece, size_t times)
{
    std::string text;
    text.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Each case is served under an address of its own, so one stub serves them
// all. Bodies go as hexadecimal, since some are not UTF-8.
template <typename Case>
json responses_by_address(const std::vector<Case>& cases)
{
    json responses = json::object();
    for (size_t i = 0; i < cases.size(); ++i)
        responses[lookup_target("10.0.0." + std::to_string(i))] = {{"body_hex", hex(cases[i].body)}};
    return responses;
}

}  // namespace

TEST_F(lookup, answer_follows_msg_and_data)
{
    const std::vector<body_case> cases = {
        {"good answer", good_body, "亚洲中国\n"},
        {"white space around the value", " \t\r\n" + good_body + "\n ", "亚洲中国\n"},
        {"data missing", R"({"msg":"查询成功"})", "\n"},
        {"data null", R"({"msg":"查询成功","data":null})", "\n"},
        {"data empty", R"({"msg":"查询成功","data":{}})", "\n"},
        {"msg missing", R"({"data":{"continent":"亚洲","country":"中国"}})", failure_word},
        {"msg null", R"({"msg":null,"data":{"continent":"亚洲","country":"中国"}})", failure_word},
        {"msg another text", R"({"msg":"查询失败","data":{"country":"中国"}})", failure_word},
        {"msg with a blank before", R"({"msg":" 查询成功","data":{"country":"中国"}})", failure_word},
        {"msg with a blank after", R"({"msg":"查询成功 ","data":{"country":"中国"}})", failure_word},
        {"top-level null", "null", failure_word},
        {"empty object", "{}", failure_word},
        {"keys in capitals", R"({"MSG":"查询成功","DATA":{"CONTINENT":"欧洲","COUNTRY":"法国"}})", "欧洲法国\n"},
        {"keys in mixed case", R"({"Msg":"查询成功","dAtA":{"Continent":"欧洲","cOUNTRY":"法国"}})", "欧洲法国\n"},
        {"later duplicate overrides",
         R"({"msg":"查询失败","data":{"country":"日本"},"msg":"查询成功","data":{"country":"中国"}})", "中国\n"},
        {"later key in capitals overrides", R"({"msg":"查询成功","MSG":"查询失败"})", failure_word},
        {"null keeps the earlier value",
         R"({"msg":"查询成功","msg":null,"data":{"continent":"亚洲","continent":null}})", "亚洲\n"},
        {"second data fills further fields",
         R"({"msg":"查询成功","data":{"continent":"亚洲"},"data":{"country":"中国"}})", "亚洲中国\n"},
        {"unknown keys skipped whatever their value",
         R"({"code":200,"extra":{"msg":"查询失败","data":[1,{"x":null}]},"list":[[],{}],"ok":true,)"
         R"("n":-1.5e3,"msg":"查询成功","data":{"isp":{"a":[1]},"continent":"亚洲","n":[],"country":"中国"}})",
         "亚洲中国\n"},
        {"escapes decoded to UTF-8",
         R"({"m\u0073g":"\u67e5\u8be2\u6210\u529f","data":{"continent":"A\"\\\/\t","country":"\u4e2d\u56fd\ud83c\udf0f"}})",
         "A\"\\/\t中国\xF0\x9F\x8C\x8F\n"},
        {"unpaired surrogate escape under a key that selects no field",
         R"({"isp":"\ud83c","msg":"查询成功","data":{"continent":"亚洲","country":"中国"}})", "亚洲中国\n"},
        {"unpaired surrogate escapes in skipped names and nested values",
         R"({"\udc00":1,"x":["\udfff",{"y":"\ud800\ud800"}],"msg":"查询成功","data":{"isp":"a\ud83c","country":"中国"}})",
         "中国\n"},
        {"unpaired surrogate escapes decode to U+FFFD",
         R"({"msg":"查询成功","data":{"continent":"\udc00亚洲","country":"中国\ud83c"}})",
         "\xEF\xBF\xBD亚洲中国\xEF\xBF\xBD\n"},
        {"a high half before a pair, and an escaped backslash before u",
         R"({"msg":"查询成功","data":{"continent":"\ud83c\ud83c\udf0f","country":"\\ud83c"}})",
         "\xEF\xBF\xBD\xF0\x9F\x8C\x8F\\ud83c\n"},
        {"success word followed by an unpaired surrogate escape",
         R"({"msg":"查询成功\ud83c","data":{"country":"中国"}})", failure_word},
        {"NUL byte printed as it is", R"({"msg":"查询成功","data":{"continent":"a\u0000b"}})",
         std::string("a\0b\n", 4)},
        {"numbers beyond any range skipped at the top level",
         R"({"a":1e400,"b":-1e400,"c":1e309,"d":1E+99999999999999999999,"msg":"查询成功"})", "\n"},
        {"numbers beyond any range skipped inside data",
         R"({"msg":"查询成功","data":{"n":1e400,"continent":"亚洲","m":-1e309,"country":"中国"}})", "亚洲中国\n"},
        {"numbers beyond any range skipped in nested arrays",
         R"({"x":[[1e400,{"y":[-1e400,[1e309]]}]],"msg":"查询成功","data":{"z":[[-1e309]]}})", "\n"},
        {"integer of 400 digits and a vanishing number skipped",
         R"({"i":-1)" + std::string(400, '0') + R"(,"u":1e-400,"msg":"查询成功"})", "\n"},
        {"deeply nested unknown value",
         R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"msg":"查询成功"})", "\n"},
        {"large body read whole",
         R"({"pad":")" + std::string(3 << 20, 'x') + R"(","msg":"查询成功","data":{"country":"中国"}})", "中国\n"},
    };
    ASSERT_EQ(serve(responses_by_address(cases)), "");
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        run_result r = run_lookup({"10.0.0." + std::to_string(i)}, files);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, cases[i].out);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(lookup, body_that_does_not_decode_is_fatal)
{
    const std::vector<body_case> cases = {
        {"empty body", "", ""},
        {"white space only", " \n", ""},
        {"text after the object", good_body + " x", ""},
        {"a second object", good_body + good_body, ""},
        {"NUL byte and text after the object", good_body + std::string("\0x", 2), ""},
        {"NUL byte after the object", good_body + std::string(1, '\0'), ""},
        {"byte order mark", "\xEF\xBB\xBF" + good_body, ""},
        {"top-level array", "[" + good_body + "]", ""},
        {"top-level string", R"("查询成功")", ""},
        {"top-level number", "200", ""},
        {"top-level boolean", "true", ""},
        {"number in msg", R"({"msg":200,"data":{"country":"中国"}})", ""},
        {"boolean in msg", R"({"msg":true})", ""},
        {"object in msg", R"({"msg":{}})", ""},
        {"array in MSG", R"({"MSG":["查询成功"]})", ""},
        {"string in data", R"({"msg":"查询成功","data":"亚洲中国"})", ""},
        {"array in data", R"({"msg":"查询成功","data":[]})", ""},
        {"number in country", R"({"msg":"查询成功","data":{"country":86}})", ""},
        {"number beyond any range in msg", R"({"msg":1e400})", ""},
        {"number beyond any range in continent", R"({"msg":"查询成功","data":{"continent":-1e400}})", ""},
        {"number beyond any range in country", R"({"msg":"查询成功","data":{"country":1e309}})", ""},
        {"leading zero under a skipped key", R"({"x":01,"msg":"查询成功"})", ""},
        {"no digit after the point under a skipped key", R"({"x":1.,"msg":"查询成功"})", ""},
        {"no digit before the point inside data", R"({"msg":"查询成功","data":{"n":.5}})", ""},
        {"lone minus in a skipped array", R"({"x":[-],"msg":"查询成功"})", ""},
        {"plus sign under a skipped key", R"({"x":+1,"msg":"查询成功"})", ""},
        {"bytes that are not UTF-8", "{\"msg\":\"查询成功\",\"data\":{\"country\":\"\xFF\"}}", ""},
        {"a surrogate half as raw bytes", "{\"msg\":\"查询成功\",\"data\":{\"country\":\"\xED\xA0\xBC\"}}", ""},
        {"bytes that are not UTF-8 under a skipped key", "{\"isp\":\"\xC0\x80\",\"msg\":\"查询成功\"}", ""},
        {"a high surrogate escape before a broken escape", R"({"msg":"\ud83c\u12"})", ""},
        {"cut off", R"({"msg":"查询成功","data":{)", ""},
        {"trailing comma", R"({"msg":"查询成功",})", ""},
        {"single quotes", R"({'msg':'查询成功'})", ""},
    };
    ASSERT_EQ(serve(responses_by_address(cases)), "");
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(is_fatal_prefix(run_lookup({"10.0.0." + std::to_string(i)}, files), "解析 JSON 时出错: "));
    }
}

TEST_F(lookup, decode_error_quotes_a_bounded_piece_of_the_input)
{
    // The parser quotes the whole string it failed in; the line keeps its end.
    struct quote_case {
        const char* name;
        std::string body;
        std::string quoted;  // what the line holds from "last read: '" on
        bool cut;
    };
    const std::string cut_mark = "last read: '\xE2\x80\xA6";  // an ellipsis
    const std::vector<quote_case> cases = {
        {"short string, as the parser has it", "{\"msg\":\"a\x01\"}", "last read: '\"a<U+0001>'", false},
        {"8 MiB string before a control character", "{\"x\":\"" + std::string(8 << 20, 'a') + "\x01\"}",
         cut_mark + std::string(192, 'a') + "<U+0001>' (cut to its last 200 of 8388617 bytes)", true},
        // 200 bytes back from the end falls inside a character; the cut moves past it.
        {"string of 3-byte characters before a byte that is not UTF-8",
         "{\"x\":\"" + repeated("中", 1 << 20) + "\xFF\"}",
         cut_mark + repeated("中", 66) + "\xFF' (cut to its last 199 of 3145730 bytes)", true},
    };
    ASSERT_EQ(serve(responses_by_address(cases)), "");
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        run_result r = run_lookup({"10.0.0." + std::to_string(i)}, files);
        EXPECT_TRUE(is_fatal_prefix(r, "解析 JSON 时出错: "));
        if (cases[i].cut) {
            EXPECT_LT(r.err.size(), 1024u);
        }
        size_t at = r.err.find("last read: '");
        ASSERT_NE(at, std::string::npos) << r.err.substr(0, 1024);
        EXPECT_EQ(r.err.substr(at, r.err.size() - 1 - at), cases[i].quoted);
    }
}

TEST_F(lookup, status_other_than_200_is_followed_or_fatal)
{
    // Only 301, 302, 303, 307 and 308 with a target send the client on. Every
    // other answer ends at its head: neither a body that never comes nor a
    // huge one costs time or memory.
    struct status_case {
        const char* name;
        int status;
        json headers;
        json answer;  // further members of the scripted answer
        bool followed;
    };
    // json::array is spelled out because nested braces around a pair of strings would build an
    // object instead of a list of pairs.
    const json elsewhere = json::array({json::array({"Location", "/elsewhere"})});
    const json none = json::array();
    // Announces 100 bytes, carries one and stalls; a client that waited for the rest would break
    // the one-second bound below.
    const json stalled = {{"content_length", 100}, {"body", "{"}, {"stall", 30}};
    // 1 MiB repeated 300 times; a client that buffered it would exceed the 64 MiB memory bound.
    const json huge = {{"body", std::string(1 << 20, 'x')}, {"body_repeat", 300}};
    const std::vector<status_case> cases = {
        {"204", 204, none, {}, false},
        {"201", 201, none, {}, false},
        {"404", 404, none, {}, false},
        {"500", 500, none, {}, false},
        {"302 without a target", 302, none, {}, false},
        {"302 with an empty target", 302, json::array({json::array({"Location", ""})}), {}, false},
        {"300 with a target", 300, elsewhere, {}, false},
        {"304 with a target", 304, elsewhere, {}, false},
        {"305 with a target", 305, elsewhere, {}, false},
        {"306 with a target", 306, elsewhere, {}, false},
        {"309 with a target", 309, elsewhere, {}, false},
        {"399 with a target", 399, elsewhere, {}, false},
        {"404 whose body never comes", 404, none, stalled, false},
        {"404 of 300 MiB", 404, none, huge, false},
        {"301", 301, elsewhere, {}, true},
        {"302", 302, elsewhere, {}, true},
        {"303", 303, elsewhere, {}, true},
        {"307", 307, elsewhere, {}, true},
        {"308", 308, elsewhere, {}, true},
        {"302 with blanks around the target", 302, json::array({json::array({"Location", "  /elsewhere \t"})}), {}, true},
    };
    json responses = {{"/elsewhere", {{"body", good_body}}}};
    for (size_t i = 0; i < cases.size(); ++i) {
        // An empty {} in the table is a JSON null, which is replaced by an object before members
        // are added.
        json answer = cases[i].answer.is_object() ? cases[i].answer : json::object();
        answer["status"] = cases[i].status;
        answer["headers"] = cases[i].headers;
        // Even refused statuses carry a good body, which shows that the status alone decides. 204
        // and 304 are left without one because HTTP allows them none, and the stalled and huge
        // rows keep their own.
        if (!answer.contains("body") && cases[i].status != 204 && cases[i].status != 304) answer["body"] = good_body;
        responses[lookup_target("10.0.0." + std::to_string(i))] = answer;
    }
    ASSERT_EQ(serve(responses), "");
    size_t seen = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto start = std::chrono::steady_clock::now();
        run_result r = run_lookup({"10.0.0." + std::to_string(i)}, files);
        double took = seconds_since(start);
        if (cases[i].followed) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "亚洲中国\n");
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(is_fatal(r, "HTTP 请求失败，状态码: " + std::to_string(cases[i].status)));
        }
        // Redirects carry the good body as well, so the printed text alone proves nothing. The log
        // runs on across the cases and must grow by two requests, the lookup and /elsewhere, or by
        // one when nothing is followed.
        auto requests = stub_requests(stub);
        EXPECT_EQ(requests.size() - seen, cases[i].followed ? 2u : 1u);
        if (cases[i].followed && !requests.empty()) {
            EXPECT_EQ(requests.back(), "GET /elsewhere HTTP/1.1");
        }
        seen = requests.size();
        EXPECT_LT(took, 1.0);
        EXPECT_LT(r.max_rss_kb, 64L << 10);  // far below the 300 MiB body
    }
}

TEST_F(lookup, large_heads_come_at_once_over_both_versions)
{
    // Over HTTP/2 a head larger than the client's receive buffer once waited
    // for the time limit, though the whole answer had come. A stream left
    // open after the head is no reason to wait either: the head decides.
    std::string missing = http2_stub_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    enum outcome { answers, refused, fails };  // refused: fatal 4; fails: fatal 3
    struct head_case {
        const char* name;
        int status;
        std::vector<int> fields;  // the sizes of the head's padding fields
        bool announces_length;
        bool left_open;
        outcome over_http1, over_http2;
        int head_frames = 0;       // over HTTP/2: one HEADERS, the rest CONTINUATION
        std::vector<int> interim;  // a 103 of one field of each size, before the answer
    };
    const std::vector<int> eight_of_8000(8, 8000), ten_of_10000(10, 10000), four_of_40000(4, 40000);
    const std::vector<head_case> cases = {
        {"200 of one 17,000-byte field", 200, {17000}, false, false, answers, answers, 0, {}},
        {"200 of one 60,000-byte field, with its length", 200, {60000}, true, false, answers, answers, 0, {}},
        {"200 of eight 8,000-byte fields", 200, eight_of_8000, false, false, answers, answers, 0, {}},
        {"200 of 98 KiB in ten fields, a 3 MiB body", 200, ten_of_10000, false, false, answers, answers, 0, {}},
        {"404 of 20 KiB, its stream left open", 404, {20000}, false, true, refused, refused, 0, {}},
        {"302 of 20 KiB, its stream left open", 302, {20000}, false, true, answers, answers, 0, {}},
        {"one field beyond 100 KiB", 200, {110000}, false, false, fails, fails, 0, {}},
        // The HTTP/2 layer takes 128 KiB of head at most, and refuses more at
        // once; 156 KiB also needs a tenth frame.
        {"130 KiB of head in four fields", 200, {40000, 40000, 40000, 13120}, false, false, answers, fails, 0, {}},
        {"156 KiB of head in four fields", 200, four_of_40000, false, false, answers, fails, 0, {}},
        // It takes a head in nine frames at most, whatever its size.
        {"404 of 10.9 KB in nine frames", 404, {10900}, false, false, refused, refused, 9, {}},
        {"404 of 10.9 KB in ten frames", 404, {10900}, false, false, refused, fails, 10, {}},
        // Interim heads count toward the 128 KiB.
        {"two 103 heads of 60,000 bytes first", 200, {100}, false, false, answers, answers, 0, {60000, 60000}},
        {"three 103 heads of 44,000 bytes first", 200, {100}, false, false, answers, fails, 0, {44000, 44000, 44000}},
    };
    const std::string large_body = R"({"pad":")" + std::string(3 << 20, 'x') + R"(","msg":"查询成功","data":{"country":"中国"}})";
    json responses = {{"/elsewhere", {{"body", good_body}}}};
    for (size_t i = 0; i < cases.size(); ++i) {
        const head_case& c = cases[i];
        json headers = json::array();
        if (c.status == 302) headers.push_back({"Location", "/elsewhere"});
        for (size_t f = 0; f < c.fields.size(); ++f)
            headers.push_back({"X-Pad-" + std::to_string(f), std::string(c.fields[f], 'p')});
        json answer = {{"status", c.status}, {"headers", headers},
                       {"body", c.fields == ten_of_10000 ? large_body : good_body}};
        if (!c.announces_length) answer["content_length"] = nullptr;
        // Nothing follows the head; the stub sends neither body nor end.
        if (c.left_open) answer.update({{"stall", 30}, {"body", ""}});
        if (c.head_frames) answer["head_frames"] = c.head_frames;
        for (int size : c.interim)
            answer["interim"].push_back({{"status", 103}, {"headers", {{"X-Early", std::string(size, 'e')}}}});
        responses[lookup_target("10.0.0." + std::to_string(i))] = answer;
    }
    for (bool http2 : {false, true}) {
        SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
        ASSERT_EQ(serve(responses, http2), "");
        const std::string version = http2 ? " HTTP/2" : " HTTP/1.1";
        for (size_t i = 0; i < cases.size(); ++i) {
            const head_case& c = cases[i];
            SCOPED_TRACE(c.name);
            auto start = std::chrono::steady_clock::now();
            run_result r = run_lookup({"10.0.0." + std::to_string(i)}, files);
            double took = seconds_since(start);
            switch (http2 ? c.over_http2 : c.over_http1) {
            case answers:
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_NE(r.out.find("中国"), std::string::npos) << r.out;
                break;
            case refused:
                EXPECT_TRUE(is_fatal(r, "HTTP 请求失败，状态码: " + std::to_string(c.status)));
                break;
            case fails:
                EXPECT_TRUE(is_fatal_prefix(r, "发送 GET 请求时出错: "));
                break;
            }
            EXPECT_LT(took, 3.0);
            auto requests = stub_requests(stub);
            ASSERT_FALSE(requests.empty());
            std::string last = c.status == 302 ? "GET /elsewhere" + version : version;
            EXPECT_EQ(requests.back().substr(requests.back().size() - std::min(last.size(), requests.back().size())), last);
        }
    }
}

// The address goes into the request as typed: colons are not percent-encoded, capitals and long
// forms are not normalised, and arguments after the first are ignored.
TEST_F(lookup, request_carries_the_address_unescaped)
{
    // The * entry answers any target, so a wrongly built request would still print a good answer;
    // the log comparison is what catches it.
    ASSERT_EQ(serve({{"*", {{"body", good_body}}}}), "");
    const std::vector<std::vector<std::string>> runs = {
        {"2001:db8::1"},
        {"2001:DB8:0:0:0:0:0:1"},
        {"::ffff:198.51.100.7"},
        {"198.51.100.7", "203.0.113.9", "extra"},
    };
    std::vector<std::string> expected;
    for (const auto& args : runs) {
        SCOPED_TRACE(args[0]);
        run_result r = run_lookup(args, files);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "亚洲中国\n");
        expected.push_back("GET " + lookup_target(args[0]) + " HTTP/1.1");
    }
    EXPECT_EQ(stub_requests(stub), expected);
}

// Success needs both a trusted CA and a certificate for the host's name; failing either is
// reported as a request error.
TEST_F(lookup, certificate_must_be_trusted_and_name_the_host)
{
    const json responses = {{"*", {{"body", good_body}}}};
    ASSERT_EQ(serve(responses), "");
    struct trust_case {
        const char* name;
        lookup_options how;
        bool succeeds;
    };
    const std::vector<trust_case> cases = {
        {"CA file from SSL_CERT_FILE", {}, true},
        {"CA directory from SSL_CERT_DIR", {{"SSL_CERT_DIR=" + files.ca_dir}, false}, true},
        {"system roots only", {{}, false}, false},
        {"another CA in SSL_CERT_FILE", {{"SSL_CERT_FILE=" + files.other_ca}, false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_lookup({"198.51.100.7"}, files, c.how);
        if (c.succeeds) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "亚洲中国\n");
        } else {
            EXPECT_TRUE(is_fatal_prefix(r, "发送 GET 请求时出错: "));
        }
    }

    // Restarting the stub with the other certificate also starts a new log, so the earlier
    // successes do not count in the empty check below.
    ASSERT_EQ(serve_with(responses, files.wrong_name_cert, files.wrong_name_key), "");
    EXPECT_TRUE(is_fatal_prefix(run_lookup({"198.51.100.7"}, files), "发送 GET 请求时出错: "));
    // The client must give up during the handshake, before it sends the address to a server it
    // cannot verify.
    EXPECT_TRUE(stub_requests(stub).empty());
}

TEST_F(lookup, refused_connection_and_proxy_from_the_environment)
{
    // No stub has been started yet, so nothing listens and the connection is refused.
    EXPECT_TRUE(is_fatal_prefix(run_lookup({"198.51.100.7"}, files), "发送 GET 请求时出错: "));

    ASSERT_EQ(serve({{"*", {{"body", good_body}}}}), "");
    // Nothing listens on the proxy's port, so the proxy variable alone fails the run.
    EXPECT_TRUE(is_fatal_prefix(run_lookup({"198.51.100.7"}, files, {{"HTTPS_PROXY=http://127.0.0.1:9"}}),
                                "发送 GET 请求时出错: "));
    // An empty log shows the client did not fall back to a direct connection when the proxy
    // failed.
    EXPECT_TRUE(stub_requests(stub).empty());
    run_result r = run_lookup({"198.51.100.7"}, files,
                              {{"HTTPS_PROXY=http://127.0.0.1:9", "NO_PROXY=127.0.0.1"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "亚洲中国\n");
}

TEST_F(lookup, redirects_end_after_ten_requests)
{
    // Chain "nine" answers after nine redirects (ten requests); chain "ten"
    // would need an eleventh request.
    json responses = json::object();
    // Requests for length 9 run from the lookup through /9/1 to /9/9, ten in all; for length 10
    // the answer waits at /10/10, one request too far.
    for (int length : {9, 10}) {
        std::string chain = "/" + std::to_string(length) + "/";
        responses[lookup_target("10.0.0." + std::to_string(length))] = {
            {"status", 302}, {"headers", {{"Location", service_url(chain + "1")}}}};
        for (int hop = 1; hop < length; ++hop) {
            // Absolute and relative targets, and the other redirect codes.
            static const int codes[] = {301, 302, 303, 307, 308};
            // Hop 1 of the first chain answers 302 with the relative /9/2, hop 2 answers 303 with
            // the full URL of /9/3.
            std::string next = chain + std::to_string(hop + 1);
            responses[chain + std::to_string(hop)] = {
                {"status", codes[hop % 5]}, {"headers", {{"Location", hop % 2 ? next : service_url(next)}}}};
        }
        responses[chain + std::to_string(length)] = {{"body", good_body}};
    }
    // A redirect must not lead the client to a local file or another protocol.
    const std::vector<std::string> other_schemes = {"file:///etc/hostname", "ftp://127.0.0.1/x"};
    for (size_t i = 0; i < other_schemes.size(); ++i)
        responses[lookup_target("10.0.1." + std::to_string(i))] = {
            {"status", 302}, {"headers", {{"Location", other_schemes[i]}}}};
    ASSERT_EQ(serve(responses), "");

    run_result r = run_lookup({"10.0.0.9"}, files);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "亚洲中国\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(stub_requests(stub).size(), 10u);

    EXPECT_TRUE(is_fatal_prefix(run_lookup({"10.0.0.10"}, files), "发送 GET 请求时出错: "));
    auto requests = stub_requests(stub);
    // Ten from each chain; the last one got a redirect that was not followed.
    EXPECT_EQ(requests.size(), 20u);
    EXPECT_EQ(requests.back(), "GET /10/9 HTTP/1.1");

    for (size_t i = 0; i < other_schemes.size(); ++i) {
        SCOPED_TRACE(other_schemes[i]);
        EXPECT_TRUE(is_fatal_prefix(run_lookup({"10.0.1." + std::to_string(i)}, files), "发送 GET 请求时出错: "));
    }
    EXPECT_EQ(stub_requests(stub).size(), 22u);
}

TEST_F(lookup, head_cut_short_is_fatal_3)
{
    struct cut_case {
        const char* name;
        json answer;
    };
    const std::vector<cut_case> cases = {
        {"before the blank line", {{"body", good_body}, {"head_cut", 2}}},
        {"in the line end of the last field", {{"body", good_body}, {"head_cut", 3}}},
        {"in the middle of a field", {{"body", good_body}, {"head_cut", 10}}},
        {"without a length, before the blank line", {{"body", good_body}, {"content_length", nullptr}, {"head_cut", 2}}},
        {"after the status line", {{"status", 204}, {"head_cut", 2}}},
        {"of a redirect", {{"status", 302}, {"headers", {{"Location", "/elsewhere"}}}, {"head_cut", 2}}},
        {"of the answer a redirect leads to", {{"status", 302}, {"headers", {{"Location", "/cut"}}}}},
    };
    json responses = {{"/cut", {{"body", good_body}, {"head_cut", 2}}}, {"/elsewhere", {{"body", good_body}}}};
    for (size_t i = 0; i < cases.size(); ++i) responses[lookup_target("10.0.0." + std::to_string(i))] = cases[i].answer;
    ASSERT_EQ(serve(responses), "");
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(is_fatal(run_lookup({"10.0.0." + std::to_string(i)}, files),
                             "发送 GET 请求时出错: the connection closed before the answer's head was complete"));
    }
}

TEST_F(lookup, running_out_of_memory_is_fatal_5_or_6)
{
    if (address_sanitizer_build) GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
    // 64 MiB under a skipped key. Reading holds the body once; decoding holds
    // it some five times over, as the parser keeps the string both as it came
    // and decoded, each grown by doubling.
    const std::string body = R"({"pad":")" + std::string(64 << 20, 'x') + R"(","msg":"查询成功","data":{"country":"中国"}})";
    ASSERT_EQ(serve({{"*", {{"body", body}}}}), "");
    struct limit_case {
        const char* name;
        unsigned long long limit;
        const char* fatal_prefix;  // null: the answer comes
    };
    const unsigned long long MiB = 1ull << 20;
    const std::vector<limit_case> cases = {
        {"fails while reading", 48 * MiB, "读取响应体时出错: out of memory"},
        {"fails while decoding", 300 * MiB, "解析 JSON 时出错: out of memory"},
        {"enough", 1024 * MiB, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lookup_options how;
        how.address_space_limit = c.limit;
        run_result r = run_lookup({"198.51.100.7"}, files, how);
        if (c.fatal_prefix != nullptr) {
            EXPECT_TRUE(is_fatal_prefix(r, c.fatal_prefix));
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "中国\n");
        }
    }
}

// The four cases below each wait out the ten-second limit.
TEST_F(lookup, no_head_within_ten_seconds_is_fatal_3)
{
    ASSERT_EQ(serve({{"*", {{"head_delay", 30}, {"body", good_body}}}}), "");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(is_fatal_prefix(run_lookup({"198.51.100.7"}, files), "发送 GET 请求时出错: "));
    double took = seconds_since(start);
    // The lower bound shows the client really waited for its limit, the upper one that it did not
    // wait for the stub.
    EXPECT_GE(took, 9.5);
    EXPECT_LT(took, 15.0);
}

TEST_F(lookup, time_out_waiting_for_a_redirect_target_is_fatal_3)
{
    // A head has come, but only one that sends the client on.
    ASSERT_EQ(serve({{"/slow", {{"head_delay", 30}, {"body", good_body}}},
                     {"*", {{"status", 307}, {"headers", {{"Location", "/slow"}}}}}}),
              "");
    // The wait for the second head counts as part of sending the request, so this is not the
    // body-reading error.
    EXPECT_TRUE(is_fatal_prefix(run_lookup({"198.51.100.7"}, files), "发送 GET 请求时出错: "));
}

TEST_F(lookup, ten_seconds_bound_the_whole_redirect_chain)
{
    // Every answer comes within four seconds, the chain of three takes twelve.
    ASSERT_EQ(serve({{"*", {{"status", 302}, {"head_delay", 4}, {"headers", {{"Location", "/a"}}}}},
                     {"/a", {{"status", 302}, {"head_delay", 4}, {"headers", {{"Location", "/b"}}}}},
                     {"/b", {{"head_delay", 4}, {"body", good_body}}}}),
              "");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(is_fatal_prefix(run_lookup({"198.51.100.7"}, files), "发送 GET 请求时出错: "));
    // A limit starting anew with each request would let the chain succeed after twelve seconds;
    // ending before 11.5 shows one clock for all.
    EXPECT_LT(seconds_since(start), 11.5);
}

TEST_F(lookup, body_stalling_after_the_head_is_fatal_5)
{
    // The whole JSON text arrives, but ten announced bytes stay out; the tool must wait for the
    // end of the body rather than accept what it has.
    ASSERT_EQ(serve({{"*", {{"content_length", good_body.size() + 10}, {"body", good_body}, {"stall", 30}}}}), "");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(is_fatal_prefix(run_lookup({"198.51.100.7"}, files), "读取响应体时出错: "));
    double took = seconds_since(start);
    EXPECT_GE(took, 9.5);
    EXPECT_LT(took, 15.0);
}

TEST(lookup_command_line, missing_argument_prints_the_usage_line)
{
    tls_files none;
    EXPECT_TRUE(is_fatal(run_lookup({}, none), std::string("用法: ") + TESSVANE_TEST_BIN + " <IP>"));

    // An empty argument vector: the kernel may hand over an empty name instead.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        char* argv[] = {nullptr};
        char* envp[] = {nullptr};
        execve(TESSVANE_TEST_BIN, argv, envp);
        // Keeps a failed execve apart from the tool's own status 1.
        _exit(127);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
}

// The fatal line starts with date and time in the zone set by TZ; converted back to UTC, it must
// fall within the run.
TEST(lookup_command_line, fatal_line_carries_local_time)
{
    struct zone_case {
        const char* tz;
        long offset_seconds;
    };
    // POSIX TZ offsets count westwards, so -14 means 14 hours ahead of UTC and 9:30 means nine and
    // a half hours behind, or -34200 seconds.
    for (const zone_case& z : {zone_case{"UTC0", 0}, zone_case{"<+14>-14", 14 * 3600}, zone_case{"<-0930>9:30", -34200}}) {
        SCOPED_TRACE(z.tz);
        tls_files none;
        time_t before = time(nullptr);
        run_result r = run_lookup({}, none, {{std::string("TZ=") + z.tz}, false});
        time_t after = time(nullptr);
        // The stamp with its trailing blank is 20 characters: 10 for the date, 8 for the time, 2
        // blanks.
        ASSERT_GE(r.err.size(), 20u);
        struct tm stamp = {};
        ASSERT_NE(strptime(r.err.c_str(), "%Y/%m/%d %H:%M:%S ", &stamp), nullptr) << r.err;
        // timegm reads the fields as if they were UTC, so the zone's offset is taken off: 14:00:00
        // at +14 becomes 00:00:00.
        time_t shown = timegm(&stamp) - z.offset_seconds;
        EXPECT_GE(shown, before);
        EXPECT_LE(shown, after);
    }
}

// Runs TESSVANE_BIN in place of the default binary. The new namespace has no interface up but
// loopback, so the request has to fail instead of reaching a real service.
TEST(lookup_command_line, default_build_fails_without_blocking)
{
    REQUIRE_PRIVATE_NAMESPACES();
    tls_files none;
    EXPECT_TRUE(is_fatal_prefix(run_lookup({"198.51.100.7"}, none, {{}, false, TESSVANE_BIN}),
                                "发送 GET 请求时出错: "));
}
