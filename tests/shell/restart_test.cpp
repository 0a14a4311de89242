#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "shell/single_instance.hpp"
#include "shell/support/process.hpp"
#include "support/temp_dir.hpp"
#include "update/update_install.hpp"

namespace vakri {
namespace {

using namespace std::chrono_literals;

// The restart gives up the socket for the new process; when the exec fails, the running agent
// keeps its lock and must take the socket up again, or every later launch waits and ends. So too
// when the socket is not at the fixed path but beside the lock, bound through its directory.
TEST(RestartHandOver, AFailedExecLeavesALaunchThatHandsOver)
{
    for (bool fixed_path_taken : { false, true }) {
        SCOPED_TRACE(fixed_path_taken ? "the socket beside the lock" : "the socket at the fixed path");
        test::TempDir dir;
        SingleInstancePlaces places { (dir / "si.sock").string(), dir / "own" };
        if (fixed_path_taken)
            std::ofstream(places.fixed_socket) << "not a socket";
        auto first = claim_single_instance(places, { { "first" }, "/" }, 0ms);
        ASSERT_EQ(first.kind, InstanceClaim::Kind::First) << first.error;

        auto handed_over = std::make_shared<std::atomic<int>>(0);
        auto listener = SingleInstanceListener::start(places, *first.guard, [handed_over](SecondLaunch) { ++*handed_over; });
        ASSERT_TRUE(listener.has_value()) << listener.error().chain();
        set_process_single_instance(std::move(listener).value());
        auto socket = fixed_path_taken ? places.own_dir / places.socket_name() : std::filesystem::path(places.fixed_socket);
        ASSERT_TRUE(std::filesystem::is_socket(socket));

        bool released_before_exec = false;
        auto restarted = restart_into(
            dir / "missing-program",
            [&] {
                release_single_instance();
                released_before_exec = !std::filesystem::exists(socket);
            },
            relisten_single_instance);
        ASSERT_FALSE(restarted.has_value());
        EXPECT_TRUE(released_before_exec);

        auto later = claim_single_instance(places, { { "later" }, "/" }, 20s);
        EXPECT_EQ(later.kind, InstanceClaim::Kind::HandedOver) << later.error;
        EXPECT_TRUE(test::eventually([&] { return *handed_over == 1; }));
        EXPECT_TRUE(std::filesystem::is_socket(socket));
        set_process_single_instance(nullptr);
    }
}

} // namespace
} // namespace vakri
