#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "shell/single_instance.hpp"
#include "shell/support/process.hpp"
#include "support/temp_dir.hpp"
#include "update/update_install.hpp"

namespace vakri {
namespace {

using namespace std::chrono_literals;

// The restart gives up the socket for the new process; when the exec fails, the running agent
// keeps its lock and must take the socket up again, or every later launch waits and ends.
TEST(RestartHandOver, AFailedExecLeavesALaunchThatHandsOver)
{
    test::TempDir dir;
    SingleInstancePlaces places { (dir / "si.sock").string(), dir / "own" };
    auto first = claim_single_instance(places, { { "first" }, "/" }, 0ms);
    ASSERT_EQ(first.kind, InstanceClaim::Kind::First) << first.error;

    auto handed_over = std::make_shared<std::atomic<int>>(0);
    auto listener = SingleInstanceListener::start(places, [handed_over](SecondLaunch) { ++*handed_over; });
    ASSERT_TRUE(listener.has_value()) << listener.error().chain();
    set_process_single_instance(std::move(listener).value());

    bool released_before_exec = false;
    auto restarted = restart_into(
        dir / "missing-program",
        [&] {
            release_single_instance();
            released_before_exec = !notify_running_instance(places.fixed_socket, { {}, "/" });
        },
        relisten_single_instance);
    ASSERT_FALSE(restarted.has_value());
    EXPECT_TRUE(released_before_exec);

    auto later = claim_single_instance(places, { { "later" }, "/" }, 20s);
    EXPECT_EQ(later.kind, InstanceClaim::Kind::HandedOver) << later.error;
    EXPECT_TRUE(test::eventually([&] { return *handed_over == 1; }));
    set_process_single_instance(nullptr);
}

} // namespace
} // namespace vakri
