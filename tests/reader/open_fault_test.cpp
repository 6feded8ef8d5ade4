// The one-call lookup when the second open of the database fails. This
// binary defines fopen itself, so the reader linked into it can be made to
// fail one chosen open; everything else reaches the C library's fopen.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "regiondb.h"
#include "reader_support.h"
#include "xdb_writer.h"

namespace {
int opens_until_failure = -1;  // -1: never fail
}

extern "C" FILE* fopen(const char* path, const char* mode)
{
    using fopen_fn = FILE* (*)(const char*, const char*);
    static fopen_fn real = reinterpret_cast<fopen_fn>(dlsym(RTLD_NEXT, "fopen"));
    if (opens_until_failure >= 0 && opens_until_failure-- == 0) {
        errno = EMFILE;
        return nullptr;
    }
    return real(path, mode);
}

namespace {

TEST(regiondb_open_fault, second_open_fails_and_nothing_stays_behind)
{
    std::string path = fixture_file("fault.xdb", xdb_build({{xdb_ip("1.0.0.0"), xdb_ip("1.0.0.255"), "x"}}));
    int baseline = open_descriptor_count();
    for (int round = 0; round < 3; round++) {
        testing::internal::CaptureStdout();
        opens_until_failure = 1;  // the loader's open passes, the searcher's fails
        char* region = regiondb(path.c_str(), "1.0.0.1");
        opens_until_failure = -1;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "failed to create vector index cached searcher with errcode=1\n");
        EXPECT_EQ(region, nullptr);
        std::free(region);
        EXPECT_EQ(open_descriptor_count(), baseline);
    }
    testing::internal::CaptureStdout();
    char* region = regiondb(path.c_str(), "1.0.0.1");
    testing::internal::GetCapturedStdout();
    ASSERT_NE(region, nullptr);
    EXPECT_STREQ(region, "x");
    std::free(region);
}

}  // namespace
