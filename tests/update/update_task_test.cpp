/*
 * Runs the whole update task against a fake HTTPS service, from fetching the manifest to the
 * restart callback, and judges it by its log lines, the requests received and the files left on
 * disk. The fixture holds an installed "old program", a signing key and an archive with a "new
 * program"; a test scripts the replies first, then calls update_task with an environment from
 * env(). Failed attempts mostly share one check: a single error line, no restart and an untouched
 * installation. Later tests cover the size limits, the record of the last installed version,
 * leftovers of a killed attempt and the production settings.
 */
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/places.hpp"
#include "support/fake_service.hpp"
#include "support/files.hpp"
#include "support/install_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/refused_threads.hpp"
#include "support/temp_dir.hpp"
#include "support/update_fixtures.hpp"
#include "update/update_task.hpp"

namespace vakri {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::reply;
using test::TarEntry;
using Kind = TarEntry::Kind;

constexpr const char* MANIFEST_PATH = "/vakri-download/latest.json";
constexpr const char* ARCHIVE_PATH = "/vakri-download/vakri-print-1.0.10.tar.gz";
// The key under which a manifest lists this platform's archive; a manifest made for another key
// has no entry for the task to use.
constexpr const char* TARGET = "linux-x86_64";

// Bytes that do not compress, so the archive arrives in several pieces.
std::string noise(std::size_t size)
{
    std::string bytes;
    // A linear congruential generator on 32-bit unsigned arithmetic, which wraps by definition, so
    // each run yields the same bytes. The start value 12345 gives 0x00, the next value 3554416254
    // gives 0xdc.
    for (std::uint32_t x = 12345; bytes.size() < size; x = x * 1103515245u + 12345u)
        bytes.push_back(static_cast<char>(x >> 16));
    return bytes;
}

// The messages of one log target, in order.
std::vector<std::string> messages_of(const test::LogCapture& log, const std::string& target)
{
    std::vector<std::string> result;
    // A line looks like "...][vakri_print][ERROR][main/main] updater failed: ...". The brackets
    // around the target keep a mention of the name inside a message from counting, and the message
    // starts after the first "] " that follows the marker.
    std::string marker = "][" + target + "][";
    for (const auto& line : log.lines()) {
        auto at = line.find(marker);
        if (at != std::string::npos)
            result.push_back(line.substr(line.find("] ", at) + 2));
    }
    return result;
}

// The Ed25519 signature in a minisign signature file (base64), as hex: the record's second line.
std::string signature_hex(const std::string& signature_base64)
{
    // The outer base64 wraps the whole file, and its second line is base64 again, so two decodings
    // are needed to reach the raw bytes.
    std::string file = test::base64_decode(signature_base64);
    auto first_end = file.find('\n');
    auto second_end = file.find('\n', first_end + 1);
    std::string line = test::base64_decode(file.substr(first_end + 1, second_end - first_end - 1));
    std::string hex;
    // Two bytes of algorithm and eight of key id come before the signature.
    for (std::size_t i = 10; i < line.size(); ++i)
        hex += fmt::format("{:02x}", static_cast<unsigned char>(line[i]));
    return hex;
}

// The members are built in order: `root` must come before `install` and `keys`, which lie inside
// it. Since `keys` shares the root with the installation, checks for leftovers have to allow for
// that name.
class UpdateTaskTest : public ::testing::Test {
protected:
    test::TempDir root;
    fs::path install = root / "Vakri Printer";
    test::MinisignKeys keys { root / "keys" };
    test::FakeService server;
    test::LogCapture log;
    // Counts calls of the restart callback, which stands in for replacing the running process.
    int restarts = 0;

    // The 300000 bytes of noise keep the packed archive above the 100000-byte limit used further
    // down, and make the unpacked size easy to calculate.
    std::string archive = test::make_tar_gz({
        { "Vakri Printer/", Kind::Directory, "", 0755 },
        { "Vakri Printer/vakri-print", Kind::File, test::release_program("new program"), 0755 },
        { "Vakri Printer/resources.bin", Kind::File, noise(300000), 0644 },
    });

    void SetUp() override
    {
        // Puts a plain text file where the program belongs; nothing runs it, the tests only
        // compare its content.
        fs::create_directory(install);
        std::ofstream(install / "vakri-print") << "old program";
        fs::permissions(install / "vakri-print", fs::perms(0755));
    }

    // Builds a usable configuration that a test may then spoil in one place. The CA file lets the
    // client accept the fake service's certificate. No installed-version file is set, so tests
    // about that record add their own.
    UpdateEnv env(std::string version = "1.0.9")
    {
        UpdateEnv env;
        env.updater.endpoint = server.base_url() + MANIFEST_PATH;
        env.updater.public_key = keys.public_key();
        env.updater.current_version = std::move(version);
        env.updater.target = TARGET;
        env.updater.ca_file = test::FakeService::ca_file();
        env.updater.install = { install, install / "vakri-print" };
        // The callback captures the fixture, so the environment must not be used after the test
        // has ended.
        env.restart = [this]() -> Result<void> {
            ++restarts;
            return {};
        };
        return env;
    }

    // The signature and address go in unchecked, which lets a test publish an unusable value. An
    // empty `url` stands for the usual archive on the fake service.
    std::string manifest(const std::string& version, const std::string& signature, const std::string& target = TARGET,
        std::string url = {})
    {
        if (url.empty())
            url = server.base_url() + ARCHIVE_PATH;
        nlohmann::json platforms = nlohmann::json::object();
        platforms[target] = { { "url", url }, { "signature", signature } };
        return nlohmann::json {
            { "version", version }, { "notes", "Fixes" }, { "pub_date", "2026-01-01T00:00:00Z" }, { "platforms", platforms }
        }.dump();
    }

    void publish(const std::string& version, test::ScriptedReply archive_reply)
    {
        // The manifest always carries a valid signature of the fixture's archive, while the reply
        // to the download is the caller's, so a mismatch between the two is up to the test.
        server.script("GET", MANIFEST_PATH, reply(200, manifest(version, keys.sign(archive))));
        server.script("GET", ARCHIVE_PATH, std::move(archive_reply));
    }

    std::vector<std::string> task_lines() const { return messages_of(log, "vakri_print"); }
    std::vector<std::string> service_lines() const { return messages_of(log, SELF_UPDATE_LOG_TARGET); }

    // Every failed attempt: one error line, the installed program as it was, no restart.
    void expect_failed_attempt(const std::string& expected_error)
    {
        // An ASSERT in a helper leaves only the helper; the calling test carries on afterwards.
        auto lines = task_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "checking for updates...");
        // Adds one for each line with the failure prefix. Together with the check of the last
        // line, this shows that the attempt reports once and then stops.
        std::size_t failures = 0;
        for (const auto& line : lines)
            failures += line.starts_with("updater failed: ");
        EXPECT_EQ(failures, 1u);
        EXPECT_TRUE(lines.back().starts_with("updater failed: ")) << lines.back();
        EXPECT_NE(lines.back().find(expected_error), std::string::npos) << lines.back();
        EXPECT_EQ(restarts, 0);
        EXPECT_EQ(read_file(install / "vakri-print"), "old program");
        // Counts what lies in the root apart from the signing keys. The single entry allowed is
        // the installation, so a staging directory or a bundle moved aside would make it 2.
        std::size_t entries = 0;
        for (const auto& entry : fs::directory_iterator(root.path()))
            entries += entry.path().filename() != "keys";
        EXPECT_EQ(entries, 1u) << "something was left beside the installed program";
    }
};

TEST_F(UpdateTaskTest, NoNewerReleaseLogsOnlyTheCheck)
{
    // The signature "unused" is not a valid one, and no case may fail over it: without a newer
    // version the task does not get that far. The entry for another platform shows that versions
    // are compared before the platform is looked up.
    struct Case {
        const char* name;
        test::ScriptedReply manifest_reply;
    } cases[] = {
        { "same version", reply(200, manifest("1.0.9", "unused")) },
        { "older version", reply(200, manifest("1.0.8", "unused")) },
        { "pre-release of the running version", reply(200, manifest("1.0.9-rc.1", "unused")) },
        { "same version, other build", reply(200, manifest("1.0.9+other", "unused")) },
        { "same version, no entry for this platform", reply(200, manifest("1.0.9", "unused", "darwin-x86_64")) },
        { "204", reply(204) },
    };
    for (auto& c : cases) {
        log.clear();
        server.script("GET", MANIFEST_PATH, c.manifest_reply);
        update_task(env());
        EXPECT_EQ(task_lines(), std::vector<std::string> { "checking for updates..." }) << c.name;
        // The service target stays silent too: having no newer release, or a 204 reply, is not an
        // error.
        EXPECT_TRUE(service_lines().empty()) << c.name;
    }
    EXPECT_TRUE(server.requests("GET", ARCHIVE_PATH).empty());
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(read_file(install / "vakri-print"), "old program");
}

TEST_F(UpdateTaskTest, NewerReleaseIsDownloadedVerifiedInstalledAndRestartedInto)
{
    publish("1.0.10", reply(200, archive, "application/octet-stream"));
    update_task(env());

    auto lines = task_lines();
    // Five lines are the check, at least two progress lines, "download finished" and "update
    // installed". Fewer would mean that the archive came in one piece and that growing progress
    // was not tested.
    ASSERT_GE(lines.size(), 5u) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_EQ(lines.front(), "checking for updates...");
    std::regex progress(R"(downloaded (\d+) from Some\((\d+)\))");
    std::uint64_t previous = 0;
    // Visits the progress lines only: it starts after the check and stops before the last two
    // lines. With six lines it covers indexes 1 to 3.
    for (std::size_t i = 1; i + 2 < lines.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, progress)) << lines[i];
        // The first number is a running total, not the size of a piece, so it must rise from line
        // to line and end at the archive's size.
        EXPECT_GT(std::stoull(match[1]), previous);
        previous = std::stoull(match[1]);
        EXPECT_EQ(match[2], std::to_string(archive.size()));
    }
    EXPECT_EQ(lines[lines.size() - 3], fmt::format("downloaded {} from Some({})", archive.size(), archive.size()));
    EXPECT_EQ(lines[lines.size() - 2], "download finished");
    EXPECT_EQ(lines.back(), "update installed");
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(read_file(install / "vakri-print"), test::release_program("new program"));
    // Every line of the task carries the label "main": it is not a worker.
    for (const auto& line : log.lines())
        EXPECT_NE(line.find("][main/"), std::string::npos) << line;

    auto requests = server.requests("GET", ARCHIVE_PATH);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Accept"), "application/octet-stream");
    // Asking for no content coding matters because the signature covers the archive's bytes as
    // published.
    EXPECT_EQ(requests[0].header("Accept-Encoding"), std::nullopt);
    EXPECT_TRUE(requests[0].header("User-Agent").value_or("").starts_with("vakri-self-update/"));

    // The restarted program is 1.0.10 and finds nothing newer.
    log.clear();
    server.script("GET", MANIFEST_PATH, reply(200, manifest("1.0.10", keys.sign(archive))));
    update_task(env("1.0.10"));
    EXPECT_EQ(task_lines(), std::vector<std::string> { "checking for updates..." });
    EXPECT_EQ(restarts, 1);
}

TEST_F(UpdateTaskTest, ArchiveWithoutContentLengthReportsNoTotal)
{
    // In both cases the total is unknown and must be logged as None, while the download itself
    // succeeds.
    struct Case {
        const char* name;
        test::ScriptedReply archive_reply;
    } cases[] = {
        { "no Content-Length", reply(200, archive, "application/octet-stream").chunked_body() },
        // 2^65 + 5: unreadable as an unsigned 64-bit number, not 5.
        { "Content-Length beyond 64 bits",
            reply(200, archive, "application/octet-stream").chunked_body().with_header("Content-Length",
                "36893488147419103237") },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // The round before has installed the new program, so the old text is restored; otherwise
        // the final comparison would hold without an install.
        std::ofstream(install / "vakri-print") << "old program";
        publish("1.0.10", c.archive_reply);
        update_task(env());

        auto lines = task_lines();
        ASSERT_GE(lines.size(), 5u);
        std::regex progress(R"(downloaded \d+ from None)");
        for (std::size_t i = 1; i + 2 < lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(lines[i], progress)) << lines[i];
        EXPECT_EQ(lines[lines.size() - 3], fmt::format("downloaded {} from None", archive.size()));
        EXPECT_EQ(lines.back(), "update installed");
        EXPECT_EQ(read_file(install / "vakri-print"), test::release_program("new program"));
    }
}

TEST_F(UpdateTaskTest, ContentCodingOfTheServerIsNotUndone)
{
    // A server that labels the .tar.gz as gzip-coded: decoding it would hand the signature check a
    // plain tar, which was not what was signed.
    publish("1.0.10", reply(200, archive, "application/gzip").with_header("Content-Encoding", "gzip"));
    update_task(env());
    EXPECT_EQ(task_lines().back(), "update installed");
    EXPECT_EQ(read_file(install / "vakri-print"), test::release_program("new program"));
}

TEST_F(UpdateTaskTest, SignatureThatDoesNotMatchFailsAfterTheDownload)
{
    // The signature is genuine and from the right key, but made over one byte more than the
    // service delivers, so the key check passes and the content check fails.
    server.script("GET", MANIFEST_PATH, reply(200, manifest("1.0.10", keys.sign(archive + "x"))));
    server.script("GET", ARCHIVE_PATH, reply(200, archive, "application/octet-stream"));
    update_task(env());

    auto lines = task_lines();
    ASSERT_GE(lines.size(), 3u);
    // The signature is checked over the complete archive, so the download finishes before the
    // error appears.
    EXPECT_EQ(lines[lines.size() - 2], "download finished");
    expect_failed_attempt("does not match the update archive");
}

TEST_F(UpdateTaskTest, NewerReleaseWithoutThisPlatformFailsWithoutDownload)
{
    server.script("GET", MANIFEST_PATH, reply(200, manifest("1.0.10", keys.sign(archive), "darwin-x86_64")));
    update_task(env());
    // Just the check and the failure: the missing platform is found in the manifest, before a
    // download could log progress.
    EXPECT_EQ(task_lines().size(), 2u);
    expect_failed_attempt("no entry for the platform linux-x86_64");
    EXPECT_TRUE(server.requests("GET", ARCHIVE_PATH).empty());
}

TEST_F(UpdateTaskTest, BadInputEndsTheAttemptWithOneErrorLine)
{
    // The second key pair lives below "keys", the one name that the leftover check ignores. Beside
    // it, it would be counted as something the update left.
    test::MinisignKeys stranger(root / "keys" / "stranger");
    auto good_signature = keys.sign(archive);
    std::string tampered = archive;
    // Changes one bit in the middle of the archive and leaves the length alone, so only the
    // signature can reveal it.
    tampered[tampered.size() / 2] ^= 0x20;
    auto with_comment = [&](const std::string& signature, const std::string& comment) {
        std::string file = test::base64_decode(signature);
        // The search includes the preceding feed because "untrusted comment: " on the first line
        // contains the same words. Adding 1 steps past that feed, so the replacement begins at the
        // line itself.
        auto start = file.find("\ntrusted comment: ") + 1;
        file.replace(start, file.find('\n', start) - start, "trusted comment: " + comment);
        return test::base64_encode(file);
    };
    // This archive is signed with the right key further down, so it passes verification and has to
    // be stopped by the unpacking step.
    auto traversal = test::make_tar_gz({
        { "Vakri Printer/", Kind::Directory, "", 0755 },
        { "Vakri Printer/vakri-print", Kind::File, test::release_program("new program"), 0755 },
        { "Vakri Printer/../../escaped", Kind::File, "x", 0644 },
    });
    // Writes a manifest whose platform entry has exactly the given fields, for cases where one is
    // missing; manifest() always writes both.
    auto entry = [&](nlohmann::json fields) {
        return nlohmann::json { { "version", "1.0.10" }, { "platforms", { { TARGET, fields } } } }.dump();
    };
    auto archive_reply = reply(200, archive, "application/octet-stream");

    // An empty `archive_reply` means that the attempt must end before the download. A null
    // `expected_service_line` means that the update service logs nothing itself. In this table it
    // logs a line for a bad status or an unreadable manifest, but not for a bad platform entry,
    // download, signature or archive.
    struct Case {
        const char* name;
        test::ScriptedReply manifest_reply;
        std::optional<test::ScriptedReply> archive_reply;
        const char* expected_error;
        const char* expected_service_line;
    } cases[] = {
        { "manifest status 500", reply(500, "oops"), {}, "status 500 Internal Server Error",
            "update endpoint did not respond with a successful status code" },
        { "manifest status 404", reply(404), {}, "status 404 Not Found",
            "update endpoint did not respond with a successful status code" },
        { "manifest not JSON", reply(200, "<html>"), {}, "could not read the release manifest",
            "failed to deserialize update response: " },
        { "manifest not an object", reply(200, "[]"), {}, "not a JSON object", "failed to deserialize update response: " },
        { "manifest without version", reply(200, R"({"platforms":{}})"), {}, "lacks the field `version`",
            "failed to deserialize update response: " },
        { "manifest without platforms", reply(200, R"({"version":"1.0.10"})"), {}, "lacks the field `platforms`",
            "failed to deserialize update response: " },
        { "version not semantic", reply(200, manifest("1.0", good_signature)), {}, "invalid semantic version",
            "failed to deserialize update response: " },
        { "entry without signature", reply(200, entry({ { "url", server.base_url() + ARCHIVE_PATH } })), {},
            "lacks the field `signature`", nullptr },
        { "entry without url", reply(200, entry({ { "signature", good_signature } })), {}, "lacks the field `url`",
            nullptr },
        { "plain http archive address",
            reply(200, manifest("1.0.10", good_signature, TARGET, "http://127.0.0.1:1/a.tar.gz")), {},
            "not an https address", nullptr },
        { "archive status 404", reply(200, manifest("1.0.10", good_signature)), reply(404, "gone"),
            "Download request failed with status: 404 Not Found", nullptr },
        { "archive cut short", reply(200, manifest("1.0.10", good_signature)),
            reply(200, archive, "application/octet-stream").cut_short(), "could not download the update", nullptr },
        { "signature of another key", reply(200, manifest("1.0.10", stranger.sign(archive))), archive_reply,
            "not with the trusted key", nullptr },
        { "tampered archive", reply(200, manifest("1.0.10", good_signature)),
            reply(200, tampered, "application/octet-stream"), "does not match the update archive", nullptr },
        { "tampered trusted comment", reply(200, manifest("1.0.10", with_comment(good_signature, "file:other"))),
            archive_reply, "trusted comment", nullptr },
        { "signature not base64", reply(200, manifest("1.0.10", "%%%")), archive_reply, "not valid base64", nullptr },
        { "traversal entry", reply(200, manifest("1.0.10", keys.sign(traversal))),
            reply(200, traversal, "application/octet-stream"), "leaves the archive", nullptr },
    };

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        server.script("GET", MANIFEST_PATH, c.manifest_reply);
        if (c.archive_reply)
            server.script("GET", ARCHIVE_PATH, *c.archive_reply);
        update_task(env());
        expect_failed_attempt(c.expected_error);
        // Failures of the manifest step appear twice in the log, once under each target, with
        // different wording. Later failures appear only under the task's own target.
        auto service = service_lines();
        if (c.expected_service_line == nullptr) {
            EXPECT_TRUE(service.empty());
        } else {
            ASSERT_EQ(service.size(), 1u);
            EXPECT_TRUE(service[0].starts_with(c.expected_service_line)) << service[0];
        }
        // The traversal entry climbs out of the directory, so the place above the root is checked
        // as well; the count of leftovers looks only inside it.
        EXPECT_FALSE(fs::exists(root.path().parent_path() / "escaped"));
    }
}

TEST_F(UpdateTaskTest, UnreachableEndpointCostsTwoErrorLines)
{
    // The fake service ends with the inner block while its address stays in the configuration.
    auto unreachable = env();
    {
        // A port that was just in use and is closed now refuses the connection.
        test::FakeService gone;
        unreachable.updater.endpoint = gone.base_url() + MANIFEST_PATH;
    }
    update_task(unreachable);
    expect_failed_attempt("could not fetch the release manifest");
    auto service = service_lines();
    ASSERT_EQ(service.size(), 1u);
    EXPECT_TRUE(service[0].starts_with("failed to check for updates: ")) << service[0];
}

TEST_F(UpdateTaskTest, UnusableConfigurationFailsBeforeAnyRequest)
{
    // Each case spoils one field of a working environment, so the expected error can come only
    // from that field.
    struct Case {
        const char* name;
        std::function<void(UpdateEnv&)> change;
        const char* expected;
    } cases[] = {
        { "no endpoint", [](UpdateEnv& e) { e.updater.endpoint.clear(); }, "no endpoint" },
        { "plain http endpoint", [](UpdateEnv& e) { e.updater.endpoint = "http://127.0.0.1:1/latest.json"; },
            "not an https address" },
        { "no key", [](UpdateEnv& e) { e.updater.public_key.clear(); }, "public key is unusable" },
        { "running version not semantic", [](UpdateEnv& e) { e.updater.current_version = "1.0"; },
            "running version is unusable" },
        // What the start-up hook hands over when the running program's path could not be resolved.
        { "running program unknown", [](UpdateEnv& e) { e.updater.install = production_update_env({}, {}).updater.install; },
            "does not know where the running program is installed" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto changed = env();
        c.change(changed);
        update_task(changed);
        expect_failed_attempt(c.expected);
    }
    // Looks at requests of any kind, since a bad configuration must be found before even the
    // manifest is fetched.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateTaskTest, FailedRestartIsLoggedAndTheAgentGoesOn)
{
    publish("1.0.10", reply(200, archive, "application/octet-stream"));
    auto failing = env();
    // Returns an error in place of a restart. The message must come out unchanged behind the usual
    // failure prefix.
    failing.restart = [] { return Result<void>(Error::from("restart into /x: No such file or directory")); };
    update_task(failing);
    auto lines = task_lines();
    ASSERT_GE(lines.size(), 2u);
    // The new program is already in place when the restart fails, so both lines appear, in this
    // order. expect_failed_attempt would not fit here, as it demands the old program.
    EXPECT_EQ(lines[lines.size() - 2], "update installed");
    EXPECT_EQ(lines.back(), "updater failed: restart into /x: No such file or directory");
}

TEST_F(UpdateTaskTest, SpawnedTaskRunsBesideTheCaller)
{
    auto broken = env();
    // Without an endpoint the task fails on its own without using the network, which leaves
    // exactly two lines to wait for.
    broken.updater.endpoint.clear();
    spawn_update_task(broken);
    // Polls because the task runs on another thread and offers nothing to join here. The deadline
    // only bounds a broken run; a good one leaves the loop at the second line.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (task_lines().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The label after "main/" names a worker thread, where a direct call of update_task logs the
    // bare main label.
    EXPECT_NE(lines[1].find("][vakri_print][ERROR][main/vakri-rt-"), std::string::npos) << lines[1];
}

// No thread for the task: its start logs that as the updater's failure, and the caller goes on.
TEST_F(UpdateTaskTest, ATaskThatGetsNoThreadLogsItsFailure)
{
    // The block runs in a child process, and this style starts the test binary afresh for it
    // instead of only forking. Expectations that fail in the child do not reach the parent, so the
    // child turns HasFailure() into exit code 1. The inner braces lift the refusal of threads
    // before the log is read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            {
                test::RefusedThreads refused;
                EXPECT_TRUE(refused.applied());
                spawn_update_task(env());
            }
            auto lines = log.lines();
            EXPECT_EQ(lines.size(), 1u);
            for (const auto& line : lines)
                EXPECT_NE(line.find("[vakri_print][ERROR][main/main] updater failed: the update task could not start: the "
                                    "system refused a new thread: "),
                    std::string::npos)
                    << line;
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(UpdateTaskTest, EverySizeIsBounded)
{
    std::string small_archive = test::make_tar_gz({
        { "Vakri Printer/", Kind::Directory, "", 0755 },
        { "Vakri Printer/vakri-print", Kind::File, test::release_program("new program"), 0755 },
    });
    std::string big_manifest = manifest("1.0.10", keys.sign(archive));
    // Limits are lowered per case instead of building huge inputs. A declared Content-Length above
    // the limit is refused before any progress, hence 0, while a chunked body is cut off as it
    // grows and may report up to the limit. The unpacked limit of 299999 is one byte less than the
    // noise alone, and the archive has three entries against a limit of two.
    struct Case {
        const char* name;
        std::function<void(UpdateLimits&)> limit;
        test::ScriptedReply manifest_reply;
        std::optional<test::ScriptedReply> archive_reply;
        const char* expected_error;
        // The most bytes that the progress lines may report.
        std::uint64_t most_reported;
    } cases[] = {
        { "manifest with a Content-Length above the bound", [&](UpdateLimits& l) { l.manifest_bytes = 100; },
            reply(200, big_manifest), {}, "larger than the limit of 100 bytes", 0 },
        { "manifest that grows past the bound", [&](UpdateLimits& l) { l.manifest_bytes = 100; },
            reply(200, big_manifest).chunked_body(), {}, "larger than the limit of 100 bytes", 0 },
        { "archive with a Content-Length above the bound", [&](UpdateLimits& l) { l.archive_bytes = 100000; },
            reply(200, big_manifest), reply(200, archive, "application/octet-stream"),
            "larger than the limit of 100000 bytes", 0 },
        { "archive that grows past the bound", [&](UpdateLimits& l) { l.archive_bytes = 100000; },
            reply(200, big_manifest), reply(200, archive, "application/octet-stream").chunked_body(),
            "larger than the limit of 100000 bytes", 100000 },
        { "archive that unpacks past the bound", [&](UpdateLimits& l) { l.unpacked_bytes = 299999; },
            reply(200, big_manifest), reply(200, archive, "application/octet-stream"),
            "limit of 299999 bytes of file data", archive.size() },
        { "archive with too many entries", [&](UpdateLimits& l) { l.entries = 2; }, reply(200, big_manifest),
            reply(200, archive, "application/octet-stream"), "more than the limit of 2 entries", archive.size() },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        server.script("GET", MANIFEST_PATH, c.manifest_reply);
        if (c.archive_reply)
            server.script("GET", ARCHIVE_PATH, *c.archive_reply);
        auto bounded = env();
        c.limit(bounded.updater.limits);
        update_task(bounded);
        expect_failed_attempt(c.expected_error);
        std::uint64_t reported = 0;
        for (const auto& line : task_lines()) {
            // The prefix "downloaded " is 11 characters long and stoull stops at the space after
            // the number. Later lines overwrite earlier ones, so the highest total remains;
            // without progress lines it stays 0.
            if (line.starts_with("downloaded "))
                reported = std::stoull(line.substr(11));
        }
        EXPECT_LE(reported, c.most_reported);
    }
    // At its bound, nothing is refused.
    log.clear();
    publish("1.0.10", reply(200, archive, "application/octet-stream").chunked_body());
    auto exact = env();
    // In order: manifest bytes, archive bytes, unpacked bytes and entries; the fields after them
    // keep their defaults. The unpacked size is the noise plus the program, and the three entries
    // include the directory, so each limit is met exactly and must still let the update through.
    exact.updater.limits = { big_manifest.size(), archive.size(), 300000 + test::release_program("new program").size(), 3 };
    update_task(exact);
    EXPECT_EQ(task_lines().back(), "update installed");
    EXPECT_EQ(read_file(install / "vakri-print"), test::release_program("new program"));
}

TEST_F(UpdateTaskTest, VersionInstalledBeforeIsNotInstalledAgain)
{
    // The record lies in its own temporary directory, outside `root`, as it would otherwise look
    // like something left beside the program.
    test::TempDir data;
    fs::path record = data / "update-installed-version";
    auto with_record = [&](std::string version) {
        auto e = env(std::move(version));
        e.installed_version_file = record;
        return e;
    };
    // The archive signed for 1.0.10 holds a program that still says 1.0.9.
    publish("1.0.10", reply(200, archive, "application/octet-stream"));
    // The running version is 1.0.9 here and after the "restart" as well. By version alone the
    // release would look newer forever, and the agent would install and restart in a loop.
    update_task(with_record("1.0.9"));
    EXPECT_EQ(task_lines().back(), "update installed");
    // The record is the manifest's version and the signature in hex, one per line. Signing the
    // archive a second time gives the same value because Ed25519 signatures are deterministic.
    EXPECT_EQ(read_file(record), "1.0.10\n" + signature_hex(keys.sign(archive)) + "\n");
    EXPECT_EQ(fs::status(record).permissions(), fs::perms(0600));
    ASSERT_EQ(restarts, 1);

    // The restarted program finds the same release again.
    log.clear();
    // A repeated install would overwrite this text, so finding it unchanged below shows that
    // nothing was swapped in.
    std::ofstream(install / "vakri-print") << "old program";
    server.script("GET", MANIFEST_PATH, reply(200, manifest("1.0.10", keys.sign(archive))));
    update_task(with_record("1.0.9"));
    auto lines = task_lines();
    // The check and one refusal, with no progress lines between them: the record is consulted
    // before the download.
    ASSERT_EQ(lines.size(), 2u) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_EQ(lines[0], "checking for updates...");
    EXPECT_TRUE(lines[1].starts_with("updater failed: ")) << lines[1];
    EXPECT_NE(lines[1].find("1.0.10"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("1.0.9"), std::string::npos) << lines[1];
    EXPECT_EQ(restarts, 1);
    // Still the one request of the first install.
    EXPECT_EQ(server.requests("GET", ARCHIVE_PATH).size(), 1u);
    EXPECT_EQ(read_file(install / "vakri-print"), "old program");

    // A newer release of another archive installs as usual, and so does any release when the
    // record is unreadable.
    std::string other_archive = test::make_tar_gz({
        { "Vakri Printer/", Kind::Directory, "", 0755 },
        { "Vakri Printer/vakri-print", Kind::File, test::release_program("newer program"), 0755 },
    });
    // Without `record_text` the record of the step before stays and must allow 1.0.11. The other
    // cases offer the archive that was installed earlier, which works only because their text has
    // replaced its signature in the record. The binary text is 9 bytes long: a zero, 0xff, a feed
    // and the six of "1.0.11".
    struct Case {
        const char* name;
        std::optional<std::string> record_text;
        const char* offered;
        const std::string& offered_archive;
    } cases[] = {
        { "newer than the record", std::nullopt, "1.0.11", other_archive },
        { "record not a version", "1.0.11 garbage\n", "1.0.11", archive },
        { "record empty", "", "1.0.11", archive },
        { "record binary", std::string("\0\xff\n1.0.11", 9), "1.0.11", archive },
        { "signature line not hex", "1.0.11\nzz\n", "1.0.11", archive },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        if (c.record_text)
            std::ofstream(record, std::ios::binary | std::ios::trunc) << *c.record_text;
        // The counter runs on through the whole test, so each round compares with its own starting
        // value.
        int before = restarts;
        std::string signature = keys.sign(c.offered_archive);
        server.script("GET", MANIFEST_PATH, reply(200, manifest(c.offered, signature)));
        server.script("GET", ARCHIVE_PATH, reply(200, c.offered_archive, "application/octet-stream"));
        update_task(with_record("1.0.9"));
        EXPECT_EQ(task_lines().back(), "update installed");
        EXPECT_EQ(restarts, before + 1);
        // An unreadable record is replaced by a complete one, so the guard works again from the
        // next start.
        EXPECT_EQ(read_file(record), std::string(c.offered) + "\n" + signature_hex(signature) + "\n");
    }
}

TEST_F(UpdateTaskTest, OneArchiveUnderOneVersionAfterAnotherIsInstalledOnce)
{
    test::TempDir data;
    fs::path record = data / "update-installed-version";
    // Longer than a plain version number: 37 characters before the 40 of the hash make 77, and the
    // build part must not confuse the comparison with the record.
    const std::string long_version = "1.0.12+build.2026-01-01T00-00-00.sha." + std::string(40, 'f');
    ASSERT_EQ(long_version.size(), 77u);
    // The program in the archive always says 1.0.9, whatever the manifest says of it.
    for (const auto& version : { std::string("1.0.10"), std::string("1.0.11"), std::string("1.0.11+b"), long_version }) {
        SCOPED_TRACE(version);
        log.clear();
        server.script("GET", MANIFEST_PATH, reply(200, manifest(version, keys.sign(archive))));
        // The archive stays available in each round, so a wrong second download would succeed and
        // show up in the request count below.
        server.set_default("GET", ARCHIVE_PATH, reply(200, archive, "application/octet-stream"));
        auto e = env("1.0.9");
        e.installed_version_file = record;
        update_task(e);
        auto lines = task_lines();
        ASSERT_FALSE(lines.empty());
        if (version == "1.0.10") {
            EXPECT_EQ(lines.back(), "update installed");
        } else {
            // These versions are newer than both the running and the recorded one. The recorded
            // signature stops them, since it belongs to the same archive.
            ASSERT_EQ(lines.size(), 2u) << fmt::format("{}", fmt::join(lines, "\n"));
            EXPECT_TRUE(lines[1].starts_with("updater failed: ")) << lines[1];
            EXPECT_NE(lines[1].find("not installed"), std::string::npos) << lines[1];
        }
    }
    EXPECT_EQ(server.requests("GET", ARCHIVE_PATH).size(), 1u);
    EXPECT_EQ(restarts, 1);
}

TEST_F(UpdateTaskTest, TheRecordHoldsAnyVersionAndAnOldRecordStillGuards)
{
    test::TempDir data;
    fs::path record = data / "update-installed-version";
    // Takes no version, since the running program stays at 1.0.9 throughout this test.
    auto with_record = [&] {
        auto e = env("1.0.9");
        e.installed_version_file = record;
        return e;
    };
    // A version of 200 characters goes into the record and is read back whole: the same release
    // is not downloaded again.
    std::string long_version = "1.0.10+" + std::string(193, 'b');
    ASSERT_EQ(long_version.size(), 200u);
    publish(long_version, reply(200, archive, "application/octet-stream"));
    update_task(with_record());
    ASSERT_EQ(task_lines().back(), "update installed");
    // 200 characters of version and its feed make 201, which shows that the version was not cut
    // short.
    EXPECT_EQ(read_file(record).substr(0, 201), long_version + "\n");
    log.clear();
    server.script("GET", MANIFEST_PATH, reply(200, manifest(long_version, keys.sign(archive))));
    update_task(with_record());
    EXPECT_TRUE(task_lines().back().starts_with("updater failed: ")) << task_lines().back();
    EXPECT_EQ(server.requests("GET", ARCHIVE_PATH).size(), 1u);

    // A record written before it held signatures: the version alone still guards, by precedence,
    // so build metadata makes no newer release.
    struct Case {
        // The three offers are all newer than the running 1.0.9, so a refusal can come only from
        // the record. 1.0.10+other equals the recorded version, 1.0.10-rc.1 is below it and 1.0.11
        // is above.
        const char* offered;
        bool installed;
    } cases[] = { { "1.0.10+other", false }, { "1.0.10-rc.1", false }, { "1.0.11", true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        log.clear();
        // Rewritten in each round because a successful install would add a signature, and this
        // test needs the form without one.
        std::ofstream(record, std::ios::binary | std::ios::trunc) << "1.0.10\n";
        server.script("GET", MANIFEST_PATH, reply(200, manifest(c.offered, keys.sign(archive))));
        if (c.installed)
            server.script("GET", ARCHIVE_PATH, reply(200, archive, "application/octet-stream"));
        update_task(with_record());
        // Compares two truth values, so it fails both when a refused version is installed and when
        // an allowed one is not.
        EXPECT_EQ(task_lines().back() == "update installed", c.installed) << task_lines().back();
    }
}

TEST_F(UpdateTaskTest, AStalledDownloadFailsAndLeavesNothing)
{
    publish("1.0.10", reply(200, archive, "application/octet-stream").stalled());
    auto e = env();
    // Shortens the wait to one second so that the test ends soon. The stall limit concerns a
    // transfer that stops moving, not one that is merely large.
    e.updater.limits.archive_stall = std::chrono::seconds(1);
    update_task(e);
    expect_failed_attempt("stalled");
}

TEST_F(UpdateTaskTest, AHugeVersionMakesAShortErrorLine)
{
    // Not a semantic version, and a megabyte of it.
    std::string version = "1.0." + std::string(1 << 20, '9') + "x";
    server.script("GET", MANIFEST_PATH, reply(200, manifest(version, "unused")));
    auto e = env();
    // The version alone has 1048581 characters, five more than the 1024 * 1024 bytes that the
    // production settings allow for a manifest. With 4194304 bytes allowed, the version parser has
    // to refuse it, not the size limit.
    e.updater.limits.manifest_bytes = 4u << 20;
    update_task(e);
    for (const auto& line : log.lines())
        EXPECT_LT(line.size(), 2000u) << line.substr(0, 300);
    // The ellipsis marks where the long text was cut, so a reader of the log can tell that it is
    // incomplete.
    EXPECT_TRUE(log.contains("\u2026"));
}

TEST_F(UpdateTaskTest, EachAttemptRemovesWhatAKilledOneLeftAndNothingOfTheUsers)
{
    // The user's entries beside the program, named like an update's leftovers.
    auto expected = test::make_users_entries(root.path());
    // The final comparison is with exact names, so it finds both a lost entry of the user and a
    // leftover of the update.
    expected.insert({ "Vakri Printer", "keys" });
    // Uses the same function that names real staging directories. A name invented here might not
    // be recognised as an update's own, and the cleanup would not be tested.
    auto killed = make_staging_directory(root.path(), install);
    ASSERT_TRUE(killed.has_value()) << killed.error().chain();
    fs::create_directories(*killed / "new" / "Vakri Printer");
    std::ofstream(*killed / "new" / "Vakri Printer" / "half") << "half";

    // A start with no release.
    server.script("GET", MANIFEST_PATH, reply(200, manifest("1.0.9", "unused")));
    update_task(env());
    EXPECT_EQ(task_lines(), std::vector<std::string> { "checking for updates..." });
    // The cleanup does not depend on a new release: an attempt that finds nothing newer still
    // removes the old directory.
    EXPECT_FALSE(fs::exists(*killed));
    test::expect_users_entries(root.path());

    // A start that installs one.
    publish("1.0.10", reply(200, archive, "application/octet-stream"));
    update_task(env());
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(read_file(install / "vakri-print"), test::release_program("new program"));
    test::expect_users_entries(root.path());
    EXPECT_EQ(test::names_in(root.path()), expected);
}

// Uses the production configuration without contacting its endpoint: creating the updater only
// shows that the settings are accepted.
TEST(UpdateSettings, ProductionSettingsAreUsable)
{
    auto env = production_update_env("/opt/vakri-print/vakri-print", {});
    EXPECT_EQ(env.updater.install.install_dir, "/opt/vakri-print");
    // Must come before the next line, which dereferences the result; without a data directory that
    // would be undefined.
    ASSERT_TRUE(default_data_dir().has_value());
    EXPECT_EQ(env.installed_version_file, *default_data_dir() / "update-installed-version");
    // The limits are 1 MiB for the manifest, 256 MiB for the archive and 1 GiB for the unpacked
    // files. Changing a production limit means changing it here too.
    EXPECT_EQ(env.updater.limits.manifest_bytes, 1024u * 1024u);
    EXPECT_EQ(env.updater.limits.archive_bytes, 256u * 1024u * 1024u);
    EXPECT_EQ(env.updater.limits.unpacked_bytes, 1024u * 1024u * 1024u);
    EXPECT_EQ(env.updater.limits.entries, 100000u);
    EXPECT_TRUE(env.updater.endpoint.ends_with("/vakri-download/latest.json"));
    EXPECT_EQ(env.updater.current_version, "1.0.9");
    EXPECT_EQ(env.updater.public_key.size(), 152u);
    // Catches an unusable key, version or address at test time; at run time it would surface only
    // as a failed update.
    auto updater = Updater::create(env.updater);
    EXPECT_TRUE(updater.has_value()) << updater.error().chain();
#if defined(__linux__) && defined(__x86_64__)
    // The expected name holds for this platform alone, so builds for others leave the check out.
    EXPECT_EQ(env.updater.target, "linux-x86_64");
#endif
}

} // namespace
} // namespace vakri
