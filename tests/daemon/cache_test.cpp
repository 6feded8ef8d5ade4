// The recent-address cache with a clock the tests move by hand.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "cap.h"
#include "daemon_support.h"

namespace {

// Drives a linked list of recent addresses, newest at the head, through time and allocation hooks.
// The cache reads fake_now through cache_clock, so a test ages entries by adding seconds instead
// of waiting. A lookup drops the entry it finds too old, and an insertion into a full cache of 100
// drops the one inserted first. List, counter and hooks are global, so the fixture empties the
// cache before and after each test and resets the clock.
time_t fake_now = 1000000;
time_t fake_clock() { return fake_now; }
// Leaves errno alone, so the test that installs it sets ENOMEM itself.
void* no_memory(size_t) { return nullptr; }

class Cache : public ::testing::Test {
protected:
    void SetUp() override
    {
        free_ip_cache();
        cache_clock = fake_clock;
        fake_now = 1000000;
    }
    void TearDown() override
    {
        free_ip_cache();
        cache_alloc = malloc;
    }
};

std::string address(int i)
{
    char text[32];
    snprintf(text, sizeof text, "10.0.%d.%d", i / 256, i % 256);
    return text;
}

// Counts the nodes independently of cache_size, so a counter that drifts from the list is noticed.
int chain_length()
{
    int n = 0;
    for (ip_cache_node* node = ip_cache_head; node; node = node->next) ++n;
    return n;
}

}  // namespace

// The limit is inclusive: age 600 still hits, 601 misses and removes the entry. A negative age
// after the clock went back counts as fresh.
TEST_F(Cache, AgeDecidesAtTheLookup)
{
    struct row {
        const char* what;
        time_t age;
        int hit;
        int size_after;
    };
    const row table[] = {
        {"just inserted", 0, 1, 1},
        {"600 seconds old", 600, 1, 1},
        {"601 seconds old", 601, 0, 0},
        {"clock set back", -5000, 1, 1},
    };
    for (const auto& r : table) {
        free_ip_cache();
        fake_now = 1000000;
        add_ip_to_cache("198.51.100.1");
        fake_now += r.age;
        EXPECT_EQ(is_ip_in_cache("198.51.100.1"), r.hit) << r.what;
        EXPECT_EQ(cache_size, r.size_after) << r.what;
        EXPECT_EQ(chain_length(), cache_size) << r.what;
        // Asking again gives the same: a hit does not extend the life.
        EXPECT_EQ(is_ip_in_cache("198.51.100.1"), r.hit) << r.what;
    }
}

TEST_F(Cache, HitNeitherMovesNorRenewsAnEntry)
{
    add_ip_to_cache("198.51.100.1");
    fake_now += 500;
    add_ip_to_cache("198.51.100.2");
    EXPECT_EQ(is_ip_in_cache("198.51.100.1"), 1);
    EXPECT_STREQ(ip_cache_head->ip, "198.51.100.2");
    // The first entry is now 500 + 101 = 601 seconds old and the second 101, although the first
    // was hit in between.
    fake_now += 101;
    EXPECT_EQ(is_ip_in_cache("198.51.100.1"), 0);
    EXPECT_EQ(is_ip_in_cache("198.51.100.2"), 1);
    EXPECT_EQ(cache_size, 1);
    // A longer text and a mere prefix both miss, so the whole address is compared.
    EXPECT_EQ(is_ip_in_cache("198.51.100.20"), 0);
    EXPECT_EQ(is_ip_in_cache("198.51.100."), 0);
}

TEST_F(Cache, FullCacheEvictsTheFirstInsertedEvenWhenJustHit)
{
    for (int i = 0; i < 100; ++i) {
        // Entries 1 to 10 are 1000 seconds old from the start, yet eviction must still pick entry
        // 0, which is fresh and was just hit.
        fake_now = (i >= 1 && i <= 10) ? 1000000 - 1000 : 1000000;  // ten long expired
        add_ip_to_cache(address(i).c_str());
    }
    ASSERT_EQ(cache_size, 100);
    ASSERT_EQ(is_ip_in_cache(address(0).c_str()), 1);

    add_ip_to_cache("203.0.113.9");
    EXPECT_EQ(cache_size, 100);
    EXPECT_EQ(chain_length(), 100);
    EXPECT_EQ(is_ip_in_cache(address(0).c_str()), 0);
    // Finding an expired entry would have removed it and left 99.
    EXPECT_EQ(cache_size, 100) << "the evicted entry is gone, not found expired";
    // The expired entries of addresses never asked for again still count.
    ip_cache_node* last = ip_cache_head;
    while (last->next) last = last->next;
    EXPECT_STREQ(last->ip, address(1).c_str());
    EXPECT_EQ(is_ip_in_cache("203.0.113.9"), 1);
}

TEST_F(Cache, EntryCopiesTheTextAndZeroFillsTheField)
{
    char text[16] = "192.0.2.1";
    add_ip_to_cache(text);
    text[0] = '9';
    EXPECT_EQ(is_ip_in_cache("192.0.2.1"), 1);
    for (size_t i = strlen("192.0.2.1"); i < sizeof ip_cache_head->ip; ++i)
        EXPECT_EQ(ip_cache_head->ip[i], '\0') << i;
    EXPECT_EQ(ip_cache_head->timestamp, fake_now);
}

TEST_F(Cache, AllocationFailureReportsAndKeepsTheEviction)
{
    for (int i = 0; i < 100; ++i) add_ip_to_cache(address(i).c_str());
    run_result c = run_in_child([] {
        cache_alloc = no_memory;
        errno = ENOMEM;
        add_ip_to_cache("203.0.113.9");
        // Both lookups miss without removing anything, so the order in which the arguments are
        // evaluated cannot change the count. The 99 shows that the eviction came before the failed
        // allocation.
        printf("%d %d %d\n", cache_size, is_ip_in_cache("203.0.113.9"),
               is_ip_in_cache("10.0.0.0"));
        return 0;
    });
    EXPECT_EQ(c.err, "malloc: Cannot allocate memory\n");
    EXPECT_EQ(c.out, "99 0 0\n");
}

TEST_F(Cache, ReleaseEmptiesAndCanRepeat)
{
    for (int i = 0; i < 5; ++i) add_ip_to_cache(address(i).c_str());
    free_ip_cache();
    EXPECT_EQ(ip_cache_head, nullptr);
    EXPECT_EQ(cache_size, 0);
    free_ip_cache();
    EXPECT_EQ(cache_size, 0);
    EXPECT_EQ(is_ip_in_cache(address(0).c_str()), 0);
}
