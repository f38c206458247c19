// The number of threads work is spread over follows the processors the
// process may run on, as taskset or a container's CPU limit sets them.
#include "Processors.h"

#include <gtest/gtest.h>

#include <sched.h>

namespace {

// Runs the test on fewer processors and puts the old set back after it.
class NarrowedAffinity : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(::sched_getaffinity(0, sizeof m_all, &m_all), 0); }
    void TearDown() override { ::sched_setaffinity(0, sizeof m_all, &m_all); }

    // The first `count` processors of those the test may use.
    bool narrowTo(int count)
    {
        cpu_set_t some;
        CPU_ZERO(&some);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
            if (CPU_ISSET(cpu, &m_all)) {
                CPU_SET(cpu, &some);
                ++taken;
            }
        return ::sched_setaffinity(0, sizeof some, &some) == 0;
    }

    cpu_set_t m_all;
};

TEST_F(NarrowedAffinity, CountsOnlyTheProcessorsLeft)
{
    EXPECT_EQ(usableProcessors(), static_cast<unsigned>(CPU_COUNT(&m_all)));
    ASSERT_TRUE(narrowTo(1));
    EXPECT_EQ(usableProcessors(), 1u);
    if (CPU_COUNT(&m_all) >= 2) {
        ASSERT_TRUE(narrowTo(2));
        EXPECT_EQ(usableProcessors(), 2u);
    }
}

} // namespace
