// The variables through which the fixtures point the library at a test's
// cards change while other threads of the program read the environment (the
// emulated bus's, umockdev's wrappers, the library's): every change leaves
// the environment's list where it was, so no reader on another thread misses
// a variable or walks freed memory (sim_fixture.h).
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sim_fixture.h"

extern char** environ;

using namespace dq4410::test;

namespace {

int indexOf(const char* name) {
    const size_t len = std::strlen(name);
    for (int i = 0; environ[i]; ++i)
        if (std::strncmp(environ[i], name, len) == 0 && environ[i][len] == '=') return i;
    return -1;
}

}  // namespace

TEST(TestVariables, ChangingThemLeavesTheEnvironmentInPlaceForReadersOnOtherThreads) {
    // main() gave every one of them a place before any thread started.
    for (const char* name : kTestVariables) ASSERT_GE(indexOf(name), 0) << name;
    // The last entry: the one an entry removed before it would move.
    int last = 0;
    while (environ[last + 1]) ++last;
    const std::string witness(environ[last], std::strchr(environ[last], '=') - environ[last]);
    char** const list = environ;

    std::atomic<bool> stop{false};
    std::atomic<long> missed{0}, reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            if (!std::getenv(witness.c_str())) ++missed;
            ++reads;
        }
    });
    for (int round = 0; round < 20000; ++round) {
        for (const char* name : kTestVariables) {
            setTestVariable(name, round % 2 ? std::string("/tmp/round-") + std::to_string(round) : "");
            if (round % 3 == 0) setTestVariable(name, nullptr);
        }
        ASSERT_EQ(environ, list) << "round " << round;
        ASSERT_EQ(indexOf(witness.c_str()), last) << "round " << round;
    }
    stop = true;
    reader.join();
    EXPECT_EQ(missed.load(), 0) << "of " << reads.load() << " reads of " << witness;
    for (const char* name : kTestVariables) {
        setTestVariable(name, nullptr);
        EXPECT_STREQ(std::getenv(name), "") << name;
    }
}
