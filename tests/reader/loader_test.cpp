// Loaders and closers of the header, the vector index and the content.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "quillet.h"
#include "reader_support.h"
#include "xdb_writer.h"

namespace {

// Byte i is (i * 131 + 7) mod 256, so the text runs 7, 138, 13 and so on. Because 131 is odd, 256
// neighbouring bytes are all different, and a copy shifted by a few bytes compares unequal.
std::string patterned(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++)
        s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return s;
}

TEST(load_header, size_edges_and_decoded_fields)
{
    EXPECT_EQ(xdb_load_header_from_file(fixture_file("h255", patterned(255)).c_str()), nullptr);

    // The first 16 bytes of the pattern give way to known fields. Four of the five values have
    // their top bit set, so a signed read shows up: 0xBEEF is 48879, but -16657 as a signed short.
    std::string bytes = patterned(300);
    xdb_put_ushort(bytes, 0, 0xBEEF);
    xdb_put_ushort(bytes, 2, 0x8001);
    xdb_put_uint(bytes, 4, 0xFEDCBA98);
    xdb_put_uint(bytes, 8, 524544);
    xdb_put_uint(bytes, 12, 0x80000001);
    // 256 is the smallest size that loads. The 44 extra bytes of the second file must change
    // neither the length nor the copy.
    for (size_t size : {256, 300}) {
        xdb_header_t* h = xdb_load_header_from_file(fixture_file("h", bytes.substr(0, size)).c_str());
        ASSERT_NE(h, nullptr) << size;
        EXPECT_EQ(h->length, 256u);
        EXPECT_EQ(h->version, 0xBEEF);
        EXPECT_EQ(h->index_policy, 0x8001);
        EXPECT_EQ(h->created_at, 0xFEDCBA98u);
        EXPECT_EQ(h->start_index_ptr, 524544u);
        EXPECT_EQ(h->end_index_ptr, 0x80000001u);
        EXPECT_EQ(std::memcmp(h->buffer, bytes.data(), 256), 0);
        xdb_close_header(h);
    }
}

TEST(load_vector_index, size_edges_whatever_the_header)
{
    // The first 256 bytes are pattern rather than a real header, and the index must load all the
    // same. The 5 bytes behind the index make a file longer than needed.
    std::string bytes = patterned(xdb_vector_end + 5);
    EXPECT_EQ(xdb_load_vector_index_from_file(fixture_file("v-short", bytes.substr(0, xdb_vector_end - 1)).c_str()),
              nullptr);
    for (size_t size : {static_cast<size_t>(xdb_vector_end), bytes.size()}) {
        xdb_vector_index_t* v = xdb_load_vector_index_from_file(fixture_file("v", bytes.substr(0, size)).c_str());
        ASSERT_NE(v, nullptr) << size;
        EXPECT_EQ(v->length, xdb_vector_bytes);
        EXPECT_EQ(std::memcmp(v->buffer, bytes.data() + 256, xdb_vector_bytes), 0);
        xdb_close_vector_index(v);
    }
}

TEST(load_content, holds_the_whole_file)
{
    // The sizes sit on both sides of the header end at 256 and of the index end at 524544: content
    // is taken as it is, even when it is too short to hold a header.
    for (size_t size : {1, 255, 256, 524543, 524544, 600001}) {
        std::string bytes = patterned(size);
        xdb_content_t* c = xdb_load_content_from_file(fixture_file("c", bytes).c_str());
        ASSERT_NE(c, nullptr) << size;
        EXPECT_EQ(c->length, size);
        EXPECT_EQ(std::memcmp(c->buffer, bytes.data(), size), 0) << size;
        xdb_close_content(c);
    }
}

TEST(load_content, refuses_empty_and_oversized_files)
{
    EXPECT_EQ(xdb_load_content_from_file(fixture_file("empty", "").c_str()), nullptr);

    // A sparse file of 4 GiB + 10 bytes must not load as its first 10 bytes.
    std::string path = fixture_file("huge", "");
    // Extending with truncate writes no data, so the file costs next to no disk where sparse files
    // work. The constant has to be a long long, as shifting a 32-bit int by 32 is undefined.
    if (truncate(path.c_str(), (1LL << 32) + 10) != 0)
        GTEST_SKIP() << "cannot make a sparse 4 GiB file here";
    EXPECT_EQ(xdb_load_content_from_file(path.c_str()), nullptr);
    unlink(path.c_str());
}

TEST(loaders, set_their_own_position_and_leave_the_stream_open)
{
    std::string bytes = patterned(xdb_vector_end + 100);
    FILE* f = std::fopen(fixture_file("pos", bytes).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // A loader that read from the current position would start at this stray offset and fail the
    // comparison below. The position is disturbed again before the other two loads.
    std::fseek(f, 12345, SEEK_SET);
    xdb_header_t* h = xdb_load_header(f);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::memcmp(h->buffer, bytes.data(), 256), 0);
    // ftell gives the logical position, so bytes that stdio has read ahead do not count.
    EXPECT_EQ(std::ftell(f), 256);
    std::fseek(f, 7, SEEK_SET);
    xdb_vector_index_t* v = xdb_load_vector_index(f);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::memcmp(v->buffer, bytes.data() + 256, xdb_vector_bytes), 0);
    EXPECT_EQ(std::ftell(f), static_cast<long>(xdb_vector_end));
    std::fseek(f, 99, SEEK_SET);
    xdb_content_t* c = xdb_load_content(f);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->length, bytes.size());
    EXPECT_EQ(std::memcmp(c->buffer, bytes.data(), bytes.size()), 0);
    xdb_close_header(h);
    xdb_close_vector_index(v);
    xdb_close_content(c);
    // The stream stays the caller's: it must still close cleanly after three loads and after the
    // records are released.
    EXPECT_EQ(std::fclose(f), 0);
}

// Failures leave nothing allocated; the sanitizer tree's leak check sees it.
TEST(loaders, failures_give_null_and_release_everything)
{
    std::string bytes = patterned(xdb_vector_end);
    struct failing {
        const char* what;
        fault_stream_spec spec;
    };
    // Each spec lists the bytes, the absolute seeks that fail, the reported size and whether
    // seeking to the end fails. The third stream claims 525544 bytes but holds 524544.
    const failing streams[] = {
        {"seek to start fails", {bytes, {0, 256}, -1, false}},
        {"end cannot be told", {bytes, {}, -1, true}},
        {"content read comes up short", {bytes, {}, static_cast<long>(bytes.size()) + 1000, false}},
        {"too short for anything", {bytes.substr(0, 100), {}, -1, false}},
    };
    for (const failing& s : streams) {
        FILE* f = open_fault_stream(s.spec);
        ASSERT_NE(f, nullptr);
        bool seek_fails = !s.spec.failing_seeks.empty();
        bool short_file = s.spec.bytes.size() < 256;
        // The two middle streams hold a whole header and index at seekable offsets, so these
        // loaders would succeed there and return records that this loop does not release.
        if (seek_fails || short_file) {
            EXPECT_EQ(xdb_load_header(f), nullptr) << s.what;
            EXPECT_EQ(xdb_load_vector_index(f), nullptr) << s.what;
        }
        // 100 bytes are too few for a header or an index but make a valid content, so the content
        // loader is left out for that stream.
        if (!short_file) {
            EXPECT_EQ(xdb_load_content(f), nullptr) << s.what;
        }
        std::fclose(f);
    }

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(xdb_load_header_from_file(missing_path().c_str()), nullptr);
    EXPECT_EQ(xdb_load_vector_index_from_file(missing_path().c_str()), nullptr);
    EXPECT_EQ(xdb_load_content_from_file(missing_path().c_str()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(closers, leave_records_of_length_zero_alone)
{
    // Records on the stack: a closer that freed them would be caught at once.
    xdb_header_t h{};
    xdb_close_header(&h);
    // Static storage does not come from the heap either, so freeing it would be caught just as for
    // the stack records.
    static xdb_vector_index_t v{};
    xdb_close_vector_index(&v);
    char marker = 'm';
    // Zero length with a non-null buffer: the closer has to go by the length, not by the pointer.
    xdb_content_t c{0, &marker};
    xdb_close_content(&c);
    EXPECT_EQ(c.buffer, &marker);
    xdb_close_header(nullptr);
    xdb_close_vector_index(nullptr);
    xdb_close_content(nullptr);
}

}  // namespace
