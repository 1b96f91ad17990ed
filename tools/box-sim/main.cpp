// veydra-box-sim: a stand-in for the Veydra box during development and tests.
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "box.hpp"
#include "log.hpp"
#include "options.hpp"
#include "routes.hpp"

namespace veydra::boxsim {
namespace {

// Streams hold a worker each for as long as they last, so the pool is larger than usual.
constexpr std::size_t kWorkers = 32;

// Binds the server; returns the port actually bound, or -1.
int bind_server(httplib::Server& server, const Endpoint& endpoint) {
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    // Idle connections are closed soon so that a stop does not wait long for them.
    server.set_keep_alive_timeout(2);
    if (endpoint.port == 0) return server.bind_to_any_port(endpoint.host);
    return server.bind_to_port(endpoint.host, endpoint.port) ? endpoint.port : -1;
}

int run(const Options& options) {
    // Signals are taken by sigwait below; every thread started from here inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    Box box(options.box);
    httplib::Server box_server;
    httplib::Server control_server;
    install_box_routes(box_server, box);
    install_control_routes(control_server, box);

    const int box_port = bind_server(box_server, options.listen);
    const int control_port = bind_server(control_server, options.control);
    for (const auto& [name, endpoint, port] :
         {std::tuple{"box", options.listen, box_port},
          std::tuple{"control", options.control, control_port}}) {
        if (port < 0) {
            log_line(std::string("cannot listen on ") + endpoint.host + ":" +
                     std::to_string(endpoint.port) + " for the " + name + " interface");
            return 1;
        }
    }

    std::thread box_thread([&] { box_server.listen_after_bind(); });
    std::thread control_thread([&] { control_server.listen_after_bind(); });
    while (!box_server.is_running() || !control_server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string box_address = options.listen.host + ":" + std::to_string(box_port);
    const std::string control_address = options.control.host + ":" + std::to_string(control_port);
    std::printf("box %s\ncontrol %s\n", box_address.c_str(), control_address.c_str());
    std::fflush(stdout);
    log_line("box interface on " + box_address + ", control interface on " + control_address);

    int signal = 0;
    sigwait(&stop_signals, &signal);
    log_line(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    box.stop();
    box_server.stop();
    control_server.stop();
    box_thread.join();
    control_thread.join();
    log_line("stopped");
    return 0;
}

}  // namespace
}  // namespace veydra::boxsim

int main(int argc, char** argv) {
    using namespace veydra::boxsim;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const auto options = parse_options(args);
    if (!options) {
        std::fprintf(stderr, "veydra-box-sim: %s\nTry --help.\n", options.error().c_str());
        return 2;
    }
    if (options->help) {
        std::fwrite(usage().data(), 1, usage().size(), stdout);
        return 0;
    }
    return run(*options);
}
