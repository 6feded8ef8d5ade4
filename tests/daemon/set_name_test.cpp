// The set name in the shared segment: published and read whole.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cap.h"

namespace {

struct private_segment {
    int id = -1;
    char* at = nullptr;
    private_segment()
    {
        id = shmget(IPC_PRIVATE, shm_size, IPC_CREAT | 0600);
        if (id >= 0) at = static_cast<char*>(shmat(id, nullptr, 0));
    }
    ~private_segment()
    {
        if (at && at != reinterpret_cast<char*>(-1)) shmdt(at);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
};

}  // namespace

TEST(SetName, PublishWritesOnlyTheNameAndItsTerminator)
{
    private_segment seg;
    ASSERT_NE(seg.at, reinterpret_cast<char*>(-1));
    memset(seg.at, 'x', 16);
    RULE_NAME = seg.at;
    publish_set_name(26);
    EXPECT_EQ(std::string(seg.at, 16), std::string("root26\0xxxxxxxxx", 16));
    publish_set_name(3);
    EXPECT_EQ(std::string(seg.at, 16), std::string("root3\0\0xxxxxxxxx", 16));
    char name[8];
    current_set_name(name);
    EXPECT_STREQ(name, "root3");
    RULE_NAME = nullptr;
    current_set_name(name);
    EXPECT_STREQ(name, "");
}

TEST(SetName, ReaderNeverSeesAMixtureOfTwoNames)
{
    private_segment seg;
    ASSERT_NE(seg.at, reinterpret_cast<char*>(-1));
    RULE_NAME = seg.at;
    publish_set_name(0);

    // The writer raises this word, away from the name, when it is done.
    int* done = reinterpret_cast<int*>(seg.at + 512);
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        // A table lookup keeps the reader fast enough to land inside a change.
        char names[last_set_number + 1][8] = {};
        for (int n = 0; n <= last_set_number; ++n) snprintf(names[n], 8, "root%d", n);
        char name[8];
        while (!__atomic_load_n(done, __ATOMIC_ACQUIRE)) {
            current_set_name(name);
            int n = atoi(name + 4);
            if (n < 0 || n > last_set_number || memcmp(name, names[n], 8) != 0) _exit(1);
        }
        _exit(0);
    }
    // Rotates through all 27 names, longer and shorter ones alternating,
    // for long enough that the reader overlaps many changes.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    for (int round = 0; std::chrono::steady_clock::now() < until; ++round)
        for (int n = 0; n <= last_set_number; ++n) publish_set_name(round % 2 ? n : last_set_number - n);
    __atomic_store_n(done, 1, __ATOMIC_RELEASE);
    int st = 0;
    waitpid(reader, &st, 0);
    RULE_NAME = nullptr;
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the reader saw a name that was never written";
}
