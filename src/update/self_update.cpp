/*
 * Finds a newer release over https and installs its archive. Updater::create rejects an unusable
 * configuration up front and parses the key and the running version once, so later calls can rely
 * on them. check() fetches the manifest, compares versions and hands back a ReleaseUpdate, which
 * the caller passes to download_and_install(). That call collects the whole archive in memory,
 * verifies its signature and only then installs it.
 */
#include "update/self_update.hpp"

#include <algorithm>
#include <cctype>

#include "base/foreign_text.hpp"
#include "base/log_format.hpp"
#include "http/http_client.hpp"

namespace vakri {

namespace {

spdlog::logger& service_log()
{
    // The logger is created on the first call and kept for the life of the program, so the
    // returned reference stays valid.
    static auto logger = component_logger(SELF_UPDATE_LOG_TARGET);
    return *logger;
}

bool is_https(std::string_view url)
{
    constexpr std::string_view scheme = "https://";
    return url.size() > scheme.size()
        && std::equal(scheme.begin(), scheme.end(), url.begin(),
            [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

bool is_success(long status)
{
    // This range includes 204, so a caller that treats "no content" differently must test for it
    // first.
    return status >= 200 && status <= 299;
}

std::string user_agent(const std::string& version)
{
    return "vakri-self-update/" + version;
}

Result<std::string> string_field(const nlohmann::json& object, const char* name, std::string_view where)
{
    auto it = object.find(name);
    if (it == object.end())
        return Error::formatted("{} lacks the field `{}`", where, name);
    if (!it->is_string())
        return Error::formatted("{}: the field `{}` is not a string", where, name);
    return it->get<std::string>();
}

} // namespace

std::string platform_target()
{
#if defined(__APPLE__)
    constexpr const char* os = "darwin";
#elif defined(__linux__)
    constexpr const char* os = "linux";
#else
#error "no platform name for this operating system"
#endif
#if defined(__x86_64__)
    constexpr const char* arch = "x86_64";
#elif defined(__aarch64__)
    constexpr const char* arch = "aarch64";
#else
#error "no platform name for this architecture"
#endif
    return fmt::format("{}-{}", os, arch);
}

Result<ReleaseManifest> parse_release_manifest(std::string_view body)
{
    nlohmann::json document;
    try {
        // The JSON library reports malformed input by throwing; the exception is turned into an
        // Error here so that callers handle a single kind of failure.
        document = nlohmann::json::parse(body);
    } catch (const nlohmann::json::parse_error& error) {
        return Error::from(error.what());
    }
    if (!document.is_object())
        return Error::from("the release manifest is not a JSON object");

    ReleaseManifest manifest;
    manifest.version_text = TRY(string_field(document, "version", "the release manifest"));
    // The text is kept beside the parsed form: the parsed version serves the comparison, the text
    // goes into messages and into ReleaseUpdate.
    manifest.version = TRY(parse_semver(manifest.version_text));
    auto platforms = document.find("platforms");
    if (platforms == document.end())
        return Error::from("the release manifest lacks the field `platforms`");
    if (!platforms->is_object())
        return Error::from("the release manifest: the field `platforms` is not an object");
    // This copies the object out of `document`, which ends with this function. Its entries are not
    // examined until release_for picks one, so a malformed entry for another platform does no
    // harm.
    manifest.platforms = *platforms;
    return manifest;
}

Result<ReleaseUpdate> release_for(const ReleaseManifest& manifest, const std::string& target)
{
    auto entry = manifest.platforms.find(target);
    if (entry == manifest.platforms.end())
        return Error::formatted("the release manifest of version {} has no entry for the platform {}",
            cut_foreign_text(manifest.version_text), target);
    if (!entry->is_object())
        return Error::formatted("the release manifest's entry for {} is not an object", target);
    std::string where = fmt::format("the release manifest's entry for {}", target);
    ReleaseUpdate update;
    // The version comes from the manifest as a whole; an entry supplies only its address and
    // signature.
    update.version = manifest.version_text;
    update.download_url = TRY(string_field(*entry, "url", where));
    update.signature = TRY(string_field(*entry, "signature", where));
    return update;
}

Result<Updater> Updater::create(UpdaterConfig config)
{
    if (config.endpoint.empty())
        return Error::from("the updater has no endpoint");
    if (!is_https(config.endpoint))
        return Error::formatted("the update endpoint {} is not an https address", config.endpoint);
    if (config.target.empty())
        return Error::from("the updater has no platform");
    if (config.install.executable.empty() || config.install.install_dir.empty())
        return Error::from("the updater does not know where the running program is installed");
    // Both values are parsed out of `config` before it is moved into the Updater below; after the
    // move its strings could no longer be relied on.
    auto key = TRY(parse_minisign_public_key(config.public_key).context("the updater's public key is unusable"));
    auto current = TRY(parse_semver(config.current_version).context("the running version is unusable"));
    return Updater(std::move(config), key, std::move(current));
}

Result<std::optional<ReleaseUpdate>> Updater::check()
{
    HttpClientOptions options { user_agent(m_config.current_version), m_config.ca_file, std::nullopt };
    // Caps the manifest's body with its own limit, separate from the one for archives.
    options.max_body = m_config.limits.manifest_bytes;
    auto client = TRY(HttpClient::create(options));
    auto response = client.get(m_config.endpoint);
    if (response.is_error()) {
        // The error is logged before the next line moves it out of `response`.
        service_log().error("failed to check for updates: {}", response.error().chain());
        return std::move(response).error().context("could not fetch the release manifest");
    }
    // This must come before the success test: 204 counts as success there, and its empty body
    // would then fail to parse as JSON.
    if (response->status == 204)
        return std::optional<ReleaseUpdate> {};
    if (!is_success(response->status)) {
        service_log().error("update endpoint did not respond with a successful status code");
        return Error::formatted("the update endpoint answered with status {}", http_status_text(response->status));
    }

    auto manifest = parse_release_manifest(response->body);
    if (manifest.is_error()) {
        service_log().error("failed to deserialize update response: {}", manifest.error().chain());
        return std::move(manifest).error().context("could not read the release manifest");
    }
    // An equal or older version ends here with no update, so running 1.4.0 against an offered
    // 1.4.0 returns nothing. The platform entry is looked up only afterwards, which means a
    // manifest without this platform is an error only when its version is newer.
    if (compare_precedence(manifest->version, m_current) != std::strong_ordering::greater)
        return std::optional<ReleaseUpdate> {};
    return std::optional<ReleaseUpdate> { TRY(release_for(*manifest, m_config.target)) };
}

Result<void> Updater::download_and_install(const ReleaseUpdate& update,
    const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk, const std::function<void()>& on_finish)
{
    // The archive is verified before use, but a plain address would still let anyone on the path
    // feed us bytes to hold in memory.
    if (!is_https(update.download_url))
        return Error::formatted("the update's address {} is not an https address", cut_foreign_text(update.download_url));

    // No Accept-Encoding: a server's content coding must reach the signature check untouched.
    // No time-out: an archive may take long on a slow line, and nothing waits for this task.
    HttpClientOptions options { user_agent(m_config.current_version), m_config.ca_file, std::nullopt,
        std::chrono::milliseconds(0), m_config.limits.archive_bytes };
    // With the overall time-out switched off, this bound is what limits a transfer that stops
    // making progress.
    options.stall_bound = m_config.limits.archive_stall;
    auto client = TRY(HttpClient::create(options));

    // These three outlive the download call because both callbacks capture them by reference. The
    // first callback stores the status and announced length, and the second uses them for each
    // chunk.
    std::string archive;
    long status = 0;
    std::optional<std::uint64_t> total;
    auto downloaded = client.download(
        update.download_url, { "Accept: application/octet-stream" },
        [&](long reply_status, std::optional<std::uint64_t> content_length) {
            status = reply_status;
            total = content_length;
        },
        [&](std::string_view chunk) {
            // An error page is not part of any archive.
            if (!is_success(status))
                return;
            // The bytes are appended before the progress call, so `archive` already contains the
            // chunk being reported. The total stays empty when no length was announced.
            archive.append(chunk);
            on_chunk(chunk.size(), total);
        });
    if (downloaded.is_error())
        return std::move(downloaded).error().context("could not download the update");
    // A reply such as 404 is a completed transfer, not a transport error, so it passes the test
    // above and is caught here, with `archive` still empty.
    if (!is_success(*downloaded))
        return Error::formatted("Download request failed with status: {}", http_status_text(*downloaded));
    // This marks the end of the download only; verification or installation can still fail after
    // it has been called.
    on_finish();

    // The signature covers the archive as a whole, so the check has to wait for the last chunk. A
    // failure returns here, before install_update sees any of the bytes.
    TRY(verify_minisign(m_key, update.signature, archive).context("the update archive failed verification"));
    TRY(install_update(archive, m_config.install, m_config.limits).context("could not install the update"));
    return {};
}

} // namespace vakri
