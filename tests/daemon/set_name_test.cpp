// The set name in the shared segment: published and read whole.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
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

    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        std::set<std::string> written;
        for (int n = 0; n <= last_set_number; ++n) written.insert("root" + std::to_string(n));
        char name[8];
        for (long i = 0; i < 3000000; ++i) {
            current_set_name(name);
            if (!written.count(name)) _exit(1);
        }
        _exit(0);
    }
    // Rotates through all 27 names, longer and shorter ones alternating.
    for (int round = 0; round < 20000; ++round)
        for (int n = 0; n <= last_set_number; ++n) publish_set_name(round % 2 ? n : last_set_number - n);
    int st = 0;
    waitpid(reader, &st, 0);
    RULE_NAME = nullptr;
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the reader saw a name that was never written";
}
