// Loopback stand-in for the gateway service: activation, usage, tool catalog and chat, optionally over
// TLS, with scripted failures and a request record for tests.

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tools/demo_gateway/demo_gateway.h"

namespace {

namespace fs = std::filesystem;
using namespace falvorn::demo_gateway;

// Printed on a usage error together with the failing message, and at the head of the help text for
// -h or --help.
constexpr const char* USAGE =
    "usage: demo_gateway [--port N] [--host ADDRESS] [--tls-cert FILE --tls-key FILE]\n"
    "                    [--scenario FILE] [--record FILE] [--port-file FILE] [--installer-url URL]\n";

constexpr const char* HELP =
    "Serves the gateway API on a loopback address for demos and tests.\n"
    "\n"
    "  --port N           port to listen on; 0 (the default) picks a free one\n"
    "  --host ADDRESS     address to listen on (default 127.0.0.1)\n"
    "  --tls-cert FILE    serve HTTPS with this PEM certificate (needs --tls-key)\n"
    "  --tls-key FILE     PEM private key of the certificate\n"
    "  --scenario FILE    scripted answers: {\"METHOD path\": [{status, body | body_base64, headers,\n"
    "                     delay_ms, drop}, ...]}, used in order before the normal answers;\n"
    "                     may be given more than once\n"
    "  --record FILE      append one JSON line per request (method, path, headers, body)\n"
    "  --port-file FILE   write the port there once the server is listening\n"
    "  --installer-url U  download address announced for codex_desktop\n"
    "\n"
    "The first line on standard output is the gateway address. Activation code: FALVORN-DEMO-2026\n";

// Command-line settings with their defaults: port 0 means the system chooses a free port, and the
// optional fields stay empty when their flag is absent.
struct Options {
    int port = 0;
    std::string host = "127.0.0.1";
    std::optional<std::string> tls_cert;
    std::optional<std::string> tls_key;
    std::vector<std::string> scenarios;
    std::optional<std::string> record;
    std::optional<std::string> port_file;
    // Built at compile time from the FALVORN_TRUSTED_OPERATOR_HOST macro; --installer-url replaces
    // it.
    std::string installer_url =
        std::string("https://") + FALVORN_TRUSTED_OPERATOR_HOST + "/codex/Codex-arm64.dmg";
};

// Exits with status 2. Callers rely on it never returning, for example the value lambda after a
// missing argument.
[[noreturn]] void usage_error(const std::string& message) {
    std::cerr << "demo_gateway: " << message << "\n" << USAGE;
    std::exit(2);
}

// Exits the process on -h, --help or any bad argument, so main calls it outside its try block and
// gets a complete Options back.
Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << USAGE << "\n" << HELP;
            std::exit(0);
        }
        // Consumes the next argument by advancing i, so the loop skips it. A flag given last, such
        // as "--port" alone, exits with "needs a value".
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage_error(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--port") {
            const std::string text = value();
            char* end = nullptr;
            const long port = std::strtol(text.c_str(), &end, 10);
            // Rejects "" (nothing parsed), "80x" (end points at 'x'), "-1" and "70000". Leading
            // spaces are skipped by strtol, so " 80" passes as 80.
            if (text.empty() || *end != '\0' || port < 0 || port > 65535) {
                usage_error("invalid port: " + text);
            }
            options.port = static_cast<int>(port);
        } else if (arg == "--host") {
            options.host = value();
        } else if (arg == "--tls-cert") {
            options.tls_cert = value();
        } else if (arg == "--tls-key") {
            options.tls_key = value();
        } else if (arg == "--scenario") {
            options.scenarios.push_back(value());
        } else if (arg == "--record") {
            options.record = value();
        } else if (arg == "--port-file") {
            options.port_file = value();
        } else if (arg == "--installer-url") {
            options.installer_url = value();
        } else {
            usage_error("unknown argument: " + arg);
        }
    }
    // Exactly one of the two given is an error; neither selects plain HTTP.
    if (options.tls_cert.has_value() != options.tls_key.has_value()) {
        usage_error("--tls-cert and --tls-key go together");
    }
    return options;
}

// Written beside the target and renamed, so a reader never sees a half-written port.
void write_port_file(const fs::path& file, int port) {
    // The temporary sits in the same directory as the target, so the rename below is a single
    // replace within one file system.
    const fs::path temporary = file.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << port << "\n";
        if (!out) {
            throw std::runtime_error("cannot write port file " + temporary.string());
        }
    }
    // Throws a filesystem error on failure, which main's catch reports with exit status 1.
    fs::rename(temporary, file);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    try {
        // Broken client connections must not kill the server; SIGINT/SIGTERM are taken by one thread.
        std::signal(SIGPIPE, SIG_IGN);
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGINT);
        sigaddset(&stop_signals, SIGTERM);
        // Blocked here, before the server or the signal thread starts any thread, so every later
        // thread inherits the mask and only sigwait below receives SIGINT or SIGTERM.
        pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

        Scenario scenario;
        for (const auto& file : options.scenarios) {
            // Each file adds its answers to the same Scenario; a malformed one throws and main
            // exits with status 1.
            scenario.load(file);
        }
        std::unique_ptr<RequestRecorder> recorder;
        if (options.record) {
            recorder = std::make_unique<RequestRecorder>(*options.record);
        }

        std::unique_ptr<httplib::Server> server;
        if (options.tls_cert) {
            server =
                std::make_unique<httplib::SSLServer>(options.tls_cert->c_str(), options.tls_key->c_str());
        } else {
            server = std::make_unique<httplib::Server>();
        }
        if (!server->is_valid()) {
            std::cerr << "demo_gateway: cannot set up the server (certificate or key unusable)\n";
            return 1;
        }
        // A kept connection serves as many requests as a production gateway's would (the library's
        // default closes it after five, which a single sign-in and two questions already reach).
        server->set_keep_alive_max_count(1000);
        // A response goes out as headers and then body: without this, Nagle's algorithm holds the body
        // until the client's delayed acknowledgement of the headers, about 40 ms on every kept-alive
        // request. Gateways' fronts answer without that wait.
        server->set_tcp_nodelay(true);
        int port = options.port;
        if (port == 0) {
            // The library returns the chosen port, or a negative value on failure; the check below
            // handles both paths.
            port = server->bind_to_any_port(options.host);
        } else if (!server->bind_to_port(options.host, port)) {
            port = -1;
        }
        if (port <= 0) {
            std::cerr << "demo_gateway: cannot listen on " << options.host << ":" << options.port << "\n";
            return 1;
        }
        // IPv6 literals need brackets in a URL: "::1" becomes "[::1]:port". Hostnames and IPv4
        // addresses pass unchanged.
        const std::string host =
            options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
        const std::string base_url =
            std::string(options.tls_cert ? "https" : "http") + "://" + host + ":" + std::to_string(port);

        DemoGateway gateway(base_url, options.installer_url);
        // Shared by all server threads. The recorder, scenario and gateway each guard their own
        // state with a mutex.
        const httplib::Server::Handler handler = [&](const httplib::Request& request,
                                                     httplib::Response& response) {
            try {
                // Recording comes first, so requests that a scenario delays, drops or answers are
                // still logged.
                if (recorder) {
                    recorder->record(request);
                }
                // Scripted answers take precedence over the gateway's normal ones until the queue
                // for this request is empty.
                if (auto scripted = scenario.next(request.method, request.target, request.path)) {
                    if (scripted->delay_ms > 0) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(scripted->delay_ms));
                    }
                    if (scripted->drop) {
                        drop_connection(request);
                        // The client has no connection left; the status only gives the logger a
                        // value to print.
                        response.status = 500;
                        return;
                    }
                    // An entry without a status only adds its delay, and the request falls through
                    // to the normal answer.
                    if (scripted->status) {
                        response.status = *scripted->status;
                        response.set_content(*scripted->body, scripted->content_type);
                        for (const auto& [name, value] : scripted->headers) {
                            // Headers form a multimap, so erasing first makes a scripted header
                            // replace any existing value with that name instead of adding a second
                            // one.
                            response.headers.erase(name);
                            response.headers.emplace(name, value);
                        }
                        return;
                    }
                }
                gateway.answer(request, response);
            } catch (const std::exception& error) {
                std::cerr << "demo_gateway: " << request.method << " " << request.path
                          << " failed: " << error.what() << "\n";
                // Any exception from recording, the scenario or the gateway becomes a 500 JSON
                // answer instead of leaving the handler.
                send_json(response, 500, falvorn::platform::Json{{"message", "演示网关内部错误"}});
            }
        };
        // The single ".*" pattern sends every path, for each of the five methods, to the same
        // handler.
        for (const auto& pattern : {".*"}) {
            server->Get(pattern, handler);
            server->Post(pattern, handler);
            server->Put(pattern, handler);
            server->Patch(pattern, handler);
            server->Delete(pattern, handler);
        }
        // Method, target and status only: headers and bodies may hold tokens.
        server->set_logger([](const httplib::Request& request, const httplib::Response& response) {
            std::cerr << "demo_gateway: " << request.method << " " << request.target << " -> "
                      << response.status << std::endl;
        });

        if (options.port_file) {
            // Written before the address is printed, so a reader that waits for stdout also finds
            // the port file in place.
            write_port_file(*options.port_file, port);
        }
        // std::endl flushes, so a parent process reading the pipe gets the address line at once.
        std::cout << base_url << "\n"
                  << "activation code: " << DEMO_ACTIVATION_CODE << std::endl;

        // Detached and holding a reference to server; main only returns after listen_after_bind
        // ends, and that happens after this thread's stop call.
        std::thread([&server, stop_signals] {
            int received = 0;
            sigwait(&stop_signals, &received);
            // A stop before the accept loop has begun would be lost.
            while (!server->is_running()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Makes listen_after_bind return, so main exits with status 0.
            server->stop();
        }).detach();
        // Blocks and serves requests on the socket bound above until stop is called.
        server->listen_after_bind();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "demo_gateway: " << error.what() << "\n";
        return 1;
    }
}
