/*
 * Turns the raw configuration texts into one typed AppConfig and stops at the first error, with a
 * message that names the text at fault. build_app_config parses each JSON text into an object,
 * reads its members through an ObjectReader and then calls finish, which refuses keys that were
 * not read. Nested values go through read_window, parse_url and parse_semantic_version; checks
 * that compare or combine fields come after the fields themselves have been read. page_origins and
 * start_url later derive addresses from the finished values, and both choose between the
 * development server and the embedded assets by the same flag.
 */
#include "config/app_config.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "config/update_key.hpp"

namespace vakri {

namespace {

// Takes a whole run of decimal digits without a leading zero: "0" and "10" pass, while "", "01",
// "+1" and "1x" fail. from_chars reports a value beyond 64 bits as an error, and the comparison of
// `end` catches trailing characters.
bool parse_number(std::string_view text, std::uint64_t& out)
{
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

std::string lower(std::string_view text)
{
    std::string out(text);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 127 would give where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Reads the members of one JSON object strictly: a missing member, a member of the wrong type and
// a member that nothing reads are all errors, so a typo in config/ cannot pass unnoticed.
class ObjectReader {
public:
    ObjectReader(const nlohmann::json& object, std::string where) : m_object(object), m_where(std::move(where)) { }

    // Returns a pointer into the JSON object, so it is valid only as long as that object is.
    // Asking for a key also marks it as known for finish.
    Result<const nlohmann::json*> member(const char* key, nlohmann::json::value_t type)
    {
        m_read.insert(key);
        auto found = m_object.find(key);
        if (found == m_object.end())
            return Error::formatted("{}: missing \"{}\"", m_where, key);
        // The parser stores an integer literal without a minus sign as unsigned, so a plain 1280
        // would fail an exact comparison with number_integer. A literal such as 800.0 is a float
        // and is refused.
        bool matches = found->type() == type
            || (type == nlohmann::json::value_t::number_integer && found->is_number_unsigned());
        if (!matches)
            return Error::formatted("{}: \"{}\" must be {}", m_where, key, type_text(type));
        return &*found;
    }

    Result<std::string> text(const char* key)
    {
        auto value = TRY(member(key, nlohmann::json::value_t::string));
        auto out = value->get<std::string>();
        if (out.empty())
            return Error::formatted("{}: \"{}\" must not be empty", m_where, key);
        return out;
    }

    Result<bool> flag(const char* key)
    {
        auto value = TRY(member(key, nlohmann::json::value_t::boolean));
        return value->get<bool>();
    }

    Result<int> pixels(const char* key)
    {
        auto value = TRY(member(key, nlohmann::json::value_t::number_integer));
        auto number = value->get<std::int64_t>();
        // Checked on the 64-bit value, before the cast to int could cut it. A literal above the
        // signed 64-bit range arrives here as a negative number and fails the lower bound.
        if (number < 1 || number > 16384)
            return Error::formatted("{}: \"{}\" must be from 1 to 16384", m_where, key);
        return static_cast<int>(number);
    }

    // An empty array passes; only the items in it have to be non-empty strings.
    Result<std::vector<std::string>> texts(const char* key)
    {
        auto value = TRY(member(key, nlohmann::json::value_t::array));
        std::vector<std::string> out;
        for (const auto& item : *value) {
            if (!item.is_string() || item.get<std::string>().empty())
                return Error::formatted("{}: \"{}\" must hold texts", m_where, key);
            out.push_back(item.get<std::string>());
        }
        return out;
    }

    // Call this after the last member has been read: a key not yet asked for is reported as
    // unknown.
    Result<void> finish() const
    {
        for (const auto& [key, value] : m_object.items()) {
            if (!m_read.contains(key))
                return Error::formatted("{}: unknown key \"{}\"", m_where, key);
        }
        return {};
    }

private:
    static const char* type_text(nlohmann::json::value_t type)
    {
        switch (type) {
        case nlohmann::json::value_t::string: return "a text";
        case nlohmann::json::value_t::boolean: return "true or false";
        case nlohmann::json::value_t::number_integer: return "an integer";
        case nlohmann::json::value_t::array: return "an array";
        // Object is the only other type that callers ask for.
        default: return "an object";
        }
    }

    // Held by reference, so the parsed JSON must outlive the reader. build_app_config keeps it in
    // a local declared before the reader.
    const nlohmann::json& m_object;
    std::string m_where;
    // Keys asked for so far, which finish compares with the keys present.
    std::set<std::string> m_read;
};

Result<nlohmann::json> parse_object(std::string_view text, const char* where)
{
    // The last argument turns parser exceptions off; bad text then comes back as a discarded
    // value, which is tested next.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded())
        return Error::formatted("{}: not valid JSON", where);
    if (!json.is_object())
        return Error::formatted("{}: must be a JSON object", where);
    return json;
}

// Uses a reader of its own, because the outer reader only knows that "window" was read and does
// not look at the keys inside it.
Result<WindowConfig> read_window(const nlohmann::json& json)
{
    ObjectReader reader(json, "app.json: window");
    WindowConfig window;
    window.label = TRY(reader.text("label"));
    window.title = TRY(reader.text("title"));
    window.page = TRY(reader.text("page"));
    window.width = TRY(reader.pixels("width"));
    window.height = TRY(reader.pixels("height"));
    window.min_width = TRY(reader.pixels("minWidth"));
    window.min_height = TRY(reader.pixels("minHeight"));
    window.resizable = TRY(reader.flag("resizable"));
    window.decorations = TRY(reader.flag("decorations"));
    window.visible = TRY(reader.flag("visible"));
    window.focus = TRY(reader.flag("focus"));
    window.inspector = TRY(reader.flag("inspector"));
    window.zoom_shortcuts = TRY(reader.flag("zoomShortcuts"));
    TRY(reader.finish());
    // A size equal to the minimum passes.
    if (window.width < window.min_width || window.height < window.min_height)
        return Error::from("app.json: window: the size is below the minimum size");
    // start_url joins the page to the asset origin with a slash, so the page must not bring its
    // own. The search for ".." is plain text and also refuses a name such as "a..b.html".
    if (window.page.starts_with('/') || window.page.find("..") != std::string::npos)
        return Error::from("app.json: window: \"page\" must be a path inside the page directory");
    return window;
}

} // namespace

// Splits "1.2.3-beta+5" into the core "1.2.3" and the pre-release "beta"; the build metadata after
// the plus sign is dropped.
Result<SemanticVersion> parse_semantic_version(std::string_view text)
{
    SemanticVersion version;
    auto core = text.substr(0, text.find_first_of("-+"));
    // The dash opens a pre-release only where the core ends. In "1.2.3+a-b" the core ends at 5 and
    // the dash is at 7, so it belongs to the build metadata.
    if (auto dash = text.find('-'); dash != std::string_view::npos && dash == core.size()) {
        auto rest = text.substr(dash + 1);
        version.pre_release = std::string(rest.substr(0, rest.find('+')));
        if (version.pre_release.empty())
            return Error::formatted("\"{}\" is not a semantic version: empty pre-release", text);
    }
    std::uint64_t* parts[] = { &version.major, &version.minor, &version.patch };
    std::size_t start = 0;
    for (int index = 0; index < 3; ++index) {
        auto end = index < 2 ? core.find('.', start) : core.size();
        if (end == std::string_view::npos || !parse_number(core.substr(start, end - start), *parts[index]))
            return Error::formatted("\"{}\" is not a semantic version", text);
        start = end + 1;
    }
    return version;
}

std::string Url::origin() const
{
    return port == 0 ? scheme + "://" + host : scheme + "://" + host + ":" + std::to_string(port);
}

// Scheme and host are stored in lower case, so later comparisons need not fold case. An authority
// of "Host:1420" gives the host "host" and the port 1420.
Result<Url> parse_url(std::string_view text)
{
    auto colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0)
        return Error::formatted("\"{}\" is not an absolute address", text);
    Url url;
    url.scheme = lower(text.substr(0, colon));
    if (!std::all_of(url.scheme.begin(), url.scheme.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }))
        return Error::formatted("\"{}\" has an invalid scheme", text);
    auto rest = text.substr(colon + 3);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    // Everything after the authority is kept here, query and fragment included.
    url.path = std::string(rest.substr(authority.size()));
    if (url.path.empty())
        url.path = "/";
    // Credentials in an address would make its host ambiguous to a reader: refused outright.
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return Error::formatted("\"{}\" has no plain host", text);
    auto port_colon = authority.rfind(':');
    // The last colon of a bracketed IPv6 literal belongs to the address and must not be taken for
    // the port's.
    if (port_colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
        std::uint64_t port = 0;
        // Port 0 is refused because 0 in Url means that no port was given. The upper bound keeps
        // the cast to 16 bits exact.
        if (!parse_number(authority.substr(port_colon + 1), port) || port == 0 || port > 65535)
            return Error::formatted("\"{}\" has an invalid port", text);
        url.port = static_cast<std::uint16_t>(port);
        authority = authority.substr(0, port_colon);
    }
    // An authority of ":80" passes the first check and is left empty once its port is cut off.
    if (authority.empty())
        return Error::formatted("\"{}\" has no host", text);
    url.host = lower(authority);
    return url;
}

std::vector<std::string> AppConfig::page_origins() const
{
    if (use_dev_server)
        return { dev_url.origin() };
    return { asset_origin.origin() };
}

std::string AppConfig::start_url() const
{
    if (use_dev_server)
        return dev_url.scheme + "://" + dev_url.host + (dev_url.port ? ":" + std::to_string(dev_url.port) : "") + dev_url.path;
    // The path of asset_origin is not used: build_app_config has made sure it is just "/".
    return asset_origin.origin() + "/" + window.page;
}

// The sources are only views; the result holds its own strings and does not depend on them
// afterwards.
Result<AppConfig> build_app_config(const ConfigSources& sources)
{
    AppConfig config;
    auto app = TRY(parse_object(sources.app_json, "app.json"));
    ObjectReader reader(app, "app.json");
    config.product_name = TRY(reader.text("productName"));
    config.version = TRY(reader.text("version"));
    config.semantic_version = TRY(parse_semantic_version(config.version).context("app.json: \"version\""));
    config.identifier = TRY(reader.text("identifier"));
    config.description = TRY(reader.text("description"));
    config.package_name = TRY(reader.text("packageName"));
    config.author = TRY(reader.text("author"));
    config.asset_origin = TRY(parse_url(TRY(reader.text("assetOrigin"))).context("app.json: \"assetOrigin\""));
    config.dev_url = TRY(parse_url(TRY(reader.text("devUrl"))).context("app.json: \"devUrl\""));
    config.icons = TRY(reader.texts("icons"));
    config.window = TRY(read_window(*TRY(reader.member("window", nlohmann::json::value_t::object))));
    TRY(reader.finish());
    config.use_dev_server = sources.use_dev_server;
    // parse_url turns a missing path into "/", so the origin may be written with or without the
    // final slash.
    if (config.asset_origin.path != "/")
        return Error::from("app.json: \"assetOrigin\" must be an origin without a path");

    auto permissions = TRY(parse_object(sources.permissions_json, "permissions.json"));
    ObjectReader grant(permissions, "permissions.json");
    config.permissions.windows = TRY(grant.texts("windows"));
    config.permissions.services = TRY(grant.texts("services"));
    TRY(grant.finish());
    for (const auto& service : config.permissions.services) {
        // The expected shape is "plugin:name|command"; only the prefix and the presence of the bar
        // are checked.
        if (!service.starts_with("plugin:") || service.find('|') == std::string::npos)
            return Error::formatted("permissions.json: \"{}\" is not a service command", service);
    }

    // An endpoint is required: empty text has no "://" and fails in parse_url. The scheme is
    // already in lower case when it is compared.
    auto endpoint = TRY(parse_url(sources.update_endpoint).context("update endpoint"));
    if (endpoint.scheme != "https")
        return Error::formatted("update endpoint \"{}\" must be an https address", sources.update_endpoint);
    config.update.endpoints.push_back(std::move(endpoint));
    config.update.public_key = std::string(sources.update_public_key);
    // Checked by reading it as the updater will: its length varies, as minisign writes the key id
    // without leading zeros.
    if (!config.update.public_key.empty())
        TRY(parse_minisign_public_key(config.update.public_key).context("update public key"));
    return config;
}

} // namespace vakri
