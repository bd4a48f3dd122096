#include "ov_qt/server_check.hpp"

#include <curl/curl.h>

#include <charconv>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "ov_core/config.hpp"
#include "ov_core/json.hpp"
#include "ov_core/log.hpp"

namespace ov_qt {

namespace {

// The logger is looked up once and then kept as a static reference for later calls.
ov_core::log::Logger& server_check_log() {
    static ov_core::log::Logger& log = ov_core::log::get_logger("ov_qt.server_check");
    return log;
}

// This is libcurl's write callback, and it appends each chunk to the string given as WRITEDATA.
// Returning size * count reports every byte as taken; any other count would make curl abort the
// transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The server takes its port as a whole number or as text holding one.
std::optional<int> port_of(const ov_core::config::Document& value) {
    if (value.is_integer()) return static_cast<int>(value.as_integer());
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.as_string().str;
    int port = 0;
    // from_chars neither skips blanks nor accepts a sign, and the end check rejects trailing text.
    // So "5600" gives 5600, while " 5600" or "5600x" give nothing and the default port stays.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return port;
}

// The address in the mode's section of the settings file of `appname`, as far as it sets it.
ServerAddress address_setting(std::string_view appname, const char* host_key, bool testing) {
    namespace config = ov_core::config;
    // Defaults come first, so the file overrides only the fields it sets. A section with just a
    // host keeps the default port.
    ServerAddress address{"127.0.0.1", testing ? 5666 : 5600};
    const auto path = config::config_file_path(appname);
    std::error_code ec;
    // The error_code overload keeps a bad path from throwing. A missing file yields the defaults
    // without any log line.
    if (!std::filesystem::is_regular_file(path, ec)) return address;
    try {
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        const auto doc = config::parse_toml(text, path.string());
        const auto* section = config::find_value(doc, testing ? "server-testing" : "server");
        if (!section) return address;
        // A host that is not a string is ignored and the default stays.
        if (const auto* host = config::find_value(*section, host_key); host && host->is_string()) {
            address.host = host->as_string().str;
        }
        if (const auto* port = config::find_value(*section, "port")) {
            if (const auto value = port_of(*port)) address.port = *value;
        }
    } catch (const std::exception& e) {
        server_check_log().warning("Cannot read " + path.string() + ": " + e.what());
    }
    return address;
}

// Any colon counts as IPv6, so an already bracketed "[::1]" also matches; to_string checks for the
// bracket separately.
bool is_ipv6(const std::string& host) {
    return host.find(':') != std::string::npos;
}

}  // namespace

ServerAddress server_address(bool testing) {
    // The server's file names the key "host", while the client's file names it "hostname".
    return address_setting("ov-server", "host", testing);
}

ServerAddress client_server_address(bool testing) {
    return address_setting("ov-client", "hostname", testing);
}

ServerAddress reachable(ServerAddress listen) {
    if (listen.host == "0.0.0.0" || listen.host.empty()) listen.host = "127.0.0.1";
    if (listen.host == "::" || listen.host == "[::]") listen.host = "::1";
    return listen;
}

std::string to_string(const ServerAddress& address) {
    // For example, ("::1", 5666) gives "[::1]:5666", while "[::1]" keeps its single pair of
    // brackets.
    const bool bracket = is_ipv6(address.host) && !address.host.starts_with('[');
    return (bracket ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

HttpAnswer exchange(const ServerAddress& address, const std::string& method,
                    const std::string& path, const std::string* body,
                    std::chrono::milliseconds timeout) {
    static std::once_flag once;
    // libcurl needs its global init before any easy handle, and call_once runs it exactly once
    // even across threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    // A failed handle gives status 0 and an empty body, the same as no answer.
    if (!curl) return answer;
    const std::string url = "http://" + to_string(address) + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // NOSIGNAL keeps libcurl's timeout handling from using signals, which matters in a program
    // with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // "*" disables every proxy taken from the environment, so the request goes straight to the
    // address.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_slist* headers = nullptr;
    if (body) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
        // The size is passed explicitly, so the body is not measured as a C string.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    // The status is read only after a complete transfer. A refused connection or a timeout leaves
    // it at 0, though part of a body may already be collected.
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    }
    curl_easy_cleanup(curl);
    // The header list is freed only after the handle that refers to it is gone.
    curl_slist_free_all(headers);
    return answer;
}

bool suite_server_answers(const ServerAddress& address, std::chrono::milliseconds timeout) {
    const HttpAnswer answer = exchange(address, "GET", "/api/0/info", nullptr, timeout);
    if (answer.status != 200) return false;
    // The false argument parses without throwing, so a body that is not JSON fails the object
    // check below.
    const auto info = ov_core::Json::parse(answer.body, nullptr, false);
    return info.is_object() && info.contains("version") && info["version"].is_string() &&
           info.contains("testing") && info["testing"].is_boolean();
}

}  // namespace ov_qt
