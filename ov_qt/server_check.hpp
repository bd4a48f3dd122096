#pragma once
// Whether a tracking server of the suite already answers where ov-server would listen, so that
// ov-qt does not start a second one that would find the port taken.
#include <chrono>
#include <string>

namespace ov_qt {

struct ServerAddress {
    std::string host;
    int port = 0;
};

// Where ov-server listens in the mode: host and port of the "server" (testing:
// "server-testing") section of its settings file, each as far as the file sets it; otherwise
// the server's defaults, 127.0.0.1 and port 5600 (testing: 5666). An unreadable file is logged
// and the defaults are used.
ServerAddress server_address(bool testing);

// Where the suite's clients send their data unless told otherwise: "hostname" and "port" of
// the same sections of ov-client.toml, read the same way, with the same defaults.
ServerAddress client_server_address(bool testing);

// The address at which a client reaches a server listening at `listen`: the loopback address
// in place of a wildcard (0.0.0.0, ::).
ServerAddress reachable(ServerAddress listen);

// "host:port", the host in brackets when it is an IPv6 literal.
std::string to_string(const ServerAddress& address);

// Whether GET /api/0/info at the address answers, within `timeout`, with the information of a
// server of this suite (a JSON object with its version and mode). A closed port answers at
// once; the time limit only matters for a busy server, which is still taken as answering.
bool suite_server_answers(const ServerAddress& address,
                          std::chrono::milliseconds timeout = std::chrono::seconds(3));

struct HttpAnswer {
    long status = 0;  // 0: no answer within the time
    std::string body;
};

// How long the tray waits for the server's answer to a request made on the event loop: a server
// on this computer answers at once.
constexpr std::chrono::milliseconds kTrayRequestTimeout{1500};

// One request to the server at `address` for `path` ("/api/0/..."), with `body` as JSON when
// given.
HttpAnswer exchange(const ServerAddress& address, const std::string& method,
                    const std::string& path, const std::string* body,
                    std::chrono::milliseconds timeout);

}  // namespace ov_qt
