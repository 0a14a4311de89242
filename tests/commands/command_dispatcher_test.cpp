/*
 * Runs named commands through the dispatcher and checks the answers they give from other threads.
 * A test builds a call with a responder, hands it over, and waits on a future that the first
 * answer fulfils, while a counter catches a second answer. The fixture gives each test its own
 * database file and application state, and the store in it may only be touched with its mutex
 * held. The tests cover name matching, argument errors, missing state, the exact JSON text,
 * refused threads and calls that must not block each other.
 */
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "commands/command_dispatcher.hpp"
#include "support/log_capture.hpp"
#include "support/refused_threads.hpp"
#include "support/temp_dir.hpp"

namespace vakri {
namespace {

using namespace std::chrono_literals;

// One call in flight: counts its answers, so a second one fails the test, and lets the test wait.
struct PendingCall {
    // The counter and the promise are held through shared pointers because the responder copies
    // them. An answer that arrives after this object is gone then still has somewhere to go.
    std::shared_ptr<std::atomic<int>> answers = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::promise<CommandAnswer>> promise = std::make_shared<std::promise<CommandAnswer>>();
    // This must stay below the promise: members are initialised in the order of their declaration,
    // and the future is taken from it.
    std::future<CommandAnswer> future = promise->get_future();

    CommandResponder responder()
    {
        return CommandResponder([answers = answers, promise = promise](CommandAnswer answer) {
            // fetch_add returns the count before the addition, so only the first answer sees 0 and
            // sets the promise. Setting it twice would throw on the answering thread; a second
            // answer is merely counted here, and wait() reports it.
            if (answers->fetch_add(1) == 0)
                promise->set_value(std::move(answer));
        });
    }

    CommandAnswer wait()
    {
        // The wait is bounded so that a lost answer fails the test instead of hanging it. The
        // caller then gets a default CommandAnswer.
        if (future.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the call was never answered";
            return {};
        }
        auto answer = future.get();
        // A second answer would come after the first has already released the future. The short
        // pause gives it time to be counted before the check.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(answers->load(), 1) << "a call is answered exactly once";
        return answer;
    }
};

class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto store = Store::open_at((dir / "agent.db").string());
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs with a
        // null state.
        ASSERT_TRUE(store.has_value()) << store.error().chain();
        state = std::make_shared<AppState>();
        state->store = std::make_shared<SharedStore>(std::move(store).value());
    }

    // The state is a parameter here so that a test can pass a null one; the overload below
    // supplies the fixture's.
    CommandAnswer call(std::string name, CommandPayload payload, std::shared_ptr<AppState> with_state)
    {
        PendingCall pending;
        bool handled = command_dispatcher(CommandCall { name, std::move(payload), pending.responder() },
            CommandContext { std::move(with_state), nullptr });
        EXPECT_TRUE(handled) << name;
        return pending.wait();
    }

    CommandAnswer call(std::string name, CommandPayload payload = nlohmann::json::object())
    {
        return call(std::move(name), std::move(payload), state);
    }

    std::optional<std::string> setting(const char* key)
    {
        // The lock is taken here, so a test that already holds the store's mutex must release it
        // before calling this.
        std::lock_guard lock(state->store->mutex);
        auto value = state->store->store.get_setting(key);
        // There are two layers: the outer result says whether the read worked, the inner optional
        // whether the key has a row. A failed read is reported here and then looks like an absent
        // key.
        EXPECT_TRUE(value.has_value());
        return value.has_value() ? *value : std::nullopt;
    }

    // Declared before the state so that it is destroyed after it: the fixture lets go of the open
    // database before the directory is removed.
    test::TempDir dir;
    std::shared_ptr<AppState> state;
};

TEST_F(Dispatcher, NamesAreMatchedByteForByteAndOthersAreDroppedUnanswered)
{
    // The last name is given its length, 14, to keep the NUL after the 13 letters of
    // "save_settings". Built from a plain C string it would end at the NUL and be the real name.
    const std::string near_misses[] = { "Get_settings", "get_Settings", "get_settings ", " get_settings", "get_setting",
        "get_settings\n", "", "plugin:log|log", "SAVE_SETTINGS", std::string("save_settings\0", 14) };
    for (const auto& name : near_misses) {
        PendingCall pending;
        bool handled = command_dispatcher(
            CommandCall { name, nlohmann::json { { "key", "uuid" }, { "value", "x" } }, pending.responder() },
            CommandContext { state, nullptr });
        EXPECT_FALSE(handled) << '"' << name << '"';
        // The pending call keeps its own hold on the promise, so dropping the responder does not
        // make the future ready with a broken promise. A timeout therefore means that no answer
        // came.
        EXPECT_EQ(pending.future.wait_for(50ms), std::future_status::timeout) << '"' << name << '"';
    }
    EXPECT_EQ(setting("uuid"), std::nullopt) << "a refused call writes nothing";
}

TEST_F(Dispatcher, EveryCommandIsHandledUnderItsOwnName)
{
    // This asks only whether the names are known and runs nothing, so no worker starts and no
    // printer is contacted.
    for (const char* name : { "get_settings", "save_settings", "get_dlq_stats", "get_error_stats", "start_cloud_now",
             "stop_cloud_now", "start_dlq_worker", "stop_dlq_worker", "start_error_worker", "stop_error_worker",
             "test_printer_connection" })
        EXPECT_TRUE(is_command_name(name)) << name;
}

TEST_F(Dispatcher, ArgumentErrorsNameTheKeyAndTheCommandAndRunNothing)
{
    struct Case {
        const char* command;
        CommandPayload payload;
        const char* key;
        const char* reason;
    };
    // Each row gives the argument that must be blamed and a word of the reason. When several are
    // absent the first is named: an empty object blames "key", not "value". The port 65536 is one
    // above the largest accepted value, and the raw bytes that spell "{}" are still refused as raw
    // bytes, not parsed as an object.
    const Case cases[] = {
        { "save_settings", nlohmann::json::object(), "key", "missing" },
        { "save_settings", nlohmann::json { { "value", "x" } }, "key", "missing" },
        { "save_settings", nlohmann::json { { "key", "uuid" } }, "value", "missing" },
        { "save_settings", nlohmann::json { { "key", "uuid" }, { "value", 5 } }, "value", "integer" },
        { "save_settings", nlohmann::json { { "key", "uuid" }, { "value", nullptr } }, "value", "null" },
        { "save_settings", nlohmann::json { { "key", 1.5 }, { "value", "x" } }, "key", "fraction" },
        { "save_settings", nlohmann::json::array({ "uuid", "x" }), "key", "not a JSON object" },
        { "save_settings", nlohmann::json("uuid"), "key", "not a JSON object" },
        { "save_settings", RawBytes { 'k', 0xff, 0x00 }, "key", "raw bytes" },
        { "test_printer_connection", nlohmann::json { { "port", 9100 } }, "host", "missing" },
        { "test_printer_connection", nlohmann::json { { "host", 7 }, { "port", 9100 } }, "host", "integer" },
        { "test_printer_connection", nlohmann::json { { "host", "127.0.0.1" } }, "port", "missing" },
        { "test_printer_connection", nlohmann::json { { "host", "127.0.0.1" }, { "port", 65536 } }, "port", "65536" },
        { "test_printer_connection", nlohmann::json { { "host", "127.0.0.1" }, { "port", 70000 } }, "port", "70000" },
        { "test_printer_connection", nlohmann::json { { "host", "127.0.0.1" }, { "port", -1 } }, "port", "-1" },
        { "test_printer_connection", nlohmann::json { { "host", "127.0.0.1" }, { "port", 91.5 } }, "port", "fraction" },
        { "test_printer_connection", nlohmann::json { { "host", "127.0.0.1" }, { "port", "9100" } }, "port", "string" },
        { "test_printer_connection", RawBytes { '{', '}' }, "host", "raw bytes" },
    };
    // The capture starts before the calls, and each call is answered before the next begins, so a
    // "Testing connection" line from any row would be found by the loop at the end.
    test::LogCapture log;
    for (const auto& c : cases) {
        auto answer = call(c.command, c.payload);
        EXPECT_FALSE(answer.ok) << c.command << " " << c.key;
        EXPECT_NE(answer.text.find(c.command), std::string::npos) << answer.text;
        // The spaces on both sides make the key match as a whole word, so it cannot be found by
        // chance inside a longer one.
        EXPECT_NE(answer.text.find(std::string(" ") + c.key + " "), std::string::npos) << answer.text;
        EXPECT_NE(answer.text.find(c.reason), std::string::npos) << answer.text;
    }
    EXPECT_EQ(setting("uuid"), std::nullopt) << "no rejected save wrote anything";
    for (const auto& message : log.messages())
        EXPECT_EQ(message.find("Testing connection"), std::string::npos) << "no connection test ran: " << message;
}

TEST_F(Dispatcher, PortBoundsAreTakenWhole)
{
    test::LogCapture log;
    for (int port : { 0, 65535 }) {
        auto answer = call("test_printer_connection", nlohmann::json { { "host", "127.0.0.1" }, { "port", port } });
        // Whether the connection succeeds depends on the machine, so the answer's ok flag is not
        // checked, only that neither 0 nor 65535 was refused as an argument.
        EXPECT_EQ(answer.text.find("invalid argument"), std::string::npos) << port << ": " << answer.text;
    }
}

TEST_F(Dispatcher, WithoutApplicationStateEveryStateCommandIsRefusedForState)
{
    // The payload holds a valid key and value, so save_settings cannot fail for those instead. The
    // printer test is not listed here because it is not a state command.
    for (const char* name : { "get_settings", "save_settings", "get_dlq_stats", "get_error_stats", "start_cloud_now",
             "stop_cloud_now", "start_dlq_worker", "stop_dlq_worker", "start_error_worker", "stop_error_worker" }) {
        auto answer = call(name, nlohmann::json { { "key", "a" }, { "value", "b" } }, nullptr);
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_NE(answer.text.find("argument state of command " + std::string(name)), std::string::npos) << answer.text;
    }
}

TEST_F(Dispatcher, CommandsWithoutNamedArgumentsIgnoreThePayload)
{
    const CommandPayload payloads[] = { nlohmann::json::object(), nlohmann::json { { "extra", 1 } },
        RawBytes { 0x00, 0xff }, nlohmann::json(nullptr), nlohmann::json::array() };
    for (const auto& payload : payloads) {
        for (const char* name : { "get_settings", "get_dlq_stats", "get_error_stats", "stop_dlq_worker" }) {
            auto answer = call(name, payload);
            EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
        }
    }
}

TEST_F(Dispatcher, AnswersAreJsonWithTheirMembersInOrder)
{
    // The text itself is compared, not parsed JSON, so the order of members and the escaping count
    // too. In the saved value the quote comes back as \" while é stays as it is. Settings never
    // saved read as empty strings.
    EXPECT_EQ(call("get_settings").text, R"({"code":"","paired":"","uuid":""})");
    EXPECT_EQ(call("save_settings", nlohmann::json { { "key", "uuid" }, { "value", "6f1c\"é" } }).text, "null");
    EXPECT_EQ(call("get_settings").text, R"({"code":"","paired":"","uuid":"6f1c\"é"})");
    EXPECT_EQ(call("get_dlq_stats").text, R"({"count":0,"running":false})");
    EXPECT_EQ(call("get_error_stats").text, R"({"count":0,"running":false})");
    auto stop = call("stop_cloud_now");
    EXPECT_TRUE(stop.ok);
    EXPECT_EQ(stop.text, "null");
}

// While the system refuses new threads every call is answered with an error that says so, and the
// refusal is logged; nothing of the call runs. Once threads start again the next call is served.
TEST_F(Dispatcher, ACallThatGetsNoThreadIsAnsweredWithItsErrorAndTheNextIsServed)
{
    // The "threadsafe" style runs the statement in a freshly started copy of the test program, so
    // the refusal of threads stays out of this process. Failed expectations in the child do not
    // reach the parent, which is why the child turns them into exit code 1.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            test::LogCapture logs;
            {
                test::RefusedThreads refused;
                EXPECT_TRUE(refused.applied());
                for (const char* name : { "get_dlq_stats", "save_settings", "start_dlq_worker" }) {
                    // The payload is a valid save, so the later check that "uuid" is still unset
                    // shows that the command did not run, not that its arguments were rejected.
                    auto answer = call(name, nlohmann::json { { "key", "uuid" }, { "value", "u-1" } });
                    EXPECT_FALSE(answer.ok) << name;
                    EXPECT_TRUE(answer.text.starts_with(std::string("the command ") + name
                        + " could not start: the system refused a new thread: "))
                        << answer.text;
                }
            }
            auto lines = logs.lines();
            EXPECT_EQ(lines.size(), 3u);
            for (const auto& line : lines)
                EXPECT_NE(line.find("[vakri_print][ERROR][main/main] the command "), std::string::npos) << line;
            EXPECT_EQ(setting("uuid"), std::nullopt) << "the refused save wrote nothing";
            EXPECT_FALSE(state->dlq_running->load());

            auto next = call("save_settings", nlohmann::json { { "key", "uuid" }, { "value", "u-2" } });
            EXPECT_TRUE(next.ok) << next.text;
            EXPECT_EQ(setting("uuid"), "u-2");
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Serialising a text that is not UTF-8 throws in the JSON writer; on a task thread that would end
// the process. The answer must still be JSON.
TEST(CommandResponderTest, TextThatIsNotUtf8StillAnswersJson)
{
    CommandAnswer got;
    CommandResponder responder([&](CommandAnswer answer) { got = std::move(answer); });
    // The byte 0xff never occurs in UTF-8. The literal is split in two because a hex escape takes
    // every hex digit that follows, and "\xff4" would be read as one escape.
    responder.resolve(nlohmann::json { { "code", std::string("12\xff" "4") } });
    EXPECT_TRUE(got.ok);
    EXPECT_TRUE(nlohmann::json::accept(got.text)) << got.text;
}

TEST_F(Dispatcher, ASlowCallHoldsUpNoOther)
{
    // A data command waits for the store's mutex, which the test holds: the dispatcher must still
    // return at once, and a call that needs no store must be answered meanwhile.
    std::unique_lock held(state->store->mutex);
    PendingCall slow;
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(command_dispatcher(CommandCall { "get_settings", nlohmann::json::object(), slow.responder() },
        CommandContext { state, nullptr }));
    // Had the dispatcher run the command on this thread, it would have blocked on the mutex held
    // above and never got here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

    auto fast = call("stop_dlq_worker");
    EXPECT_TRUE(fast.ok);
    // The slow call is still waiting at this point, which shows that the fast one really overtook
    // it and was not just served after it.
    EXPECT_EQ(slow.future.wait_for(50ms), std::future_status::timeout);

    // The mutex has to be released before the wait below, or the slow call could not finish and
    // the wait would give up after ten seconds.
    held.unlock();
    EXPECT_EQ(slow.wait().text, R"({"code":"","paired":"","uuid":""})");
}

} // namespace
} // namespace vakri
