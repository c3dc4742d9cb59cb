#include "core/util/interrupt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quillet {
namespace {

void wait_past_poll() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

// Scopes nest on a thread (a check may run code that calls the library again): the innermost
// check is polled, the enclosing one again once the inner scope ends, and a request from
// either lasts until the outermost scope ends.
TEST(Interrupt, NestedScopesPollTheInnermostCheckAndStopUntilTheOutermostEnds) {
    struct Case {
        const char* name;
        bool outer_says_stop;
        bool inner_says_stop;
    };
    const Case cases[] = {{"the outer check asks", true, false}, {"the inner check asks", false, true}};
    for (const Case& c : cases) {
        {
            const interrupt::Scope outer([&] { return c.outer_says_stop; });
            {
                const interrupt::Scope inner([&] { return c.inner_says_stop; });
                wait_past_poll();
                EXPECT_EQ(interrupt::interrupted(), c.inner_says_stop) << c.name;
            }
            wait_past_poll();
            EXPECT_TRUE(interrupt::interrupted()) << c.name;
        }
        EXPECT_FALSE(interrupt::interrupted()) << c.name << ": the request ends with the last scope";
    }
}

}  // namespace
}  // namespace quillet
