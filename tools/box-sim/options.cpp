/*
 * Turns the command line into an `Options` value, starting from the defaults and overwriting them
 * one argument at a time. The loop in `parse_options` splits each argument into a name and a
 * value, and `apply` finds the matching field and converts the value for it. The first error ends
 * parsing and travels up as text, so a caller gets either complete options or a message. An option
 * given twice keeps its last value.
 */
#include "options.hpp"

#include <charconv>

namespace veydra::boxsim {
namespace {

// The defaults named in this text are typed by hand. Those of --listen and --control repeat the
// initializers in `Options`, so change both together.
constexpr std::string_view kUsage = R"(Usage: veydra-box-sim [OPTION]...
Simulated Veydra box: serves the box's HTTP interface with a live status, and a control
interface to change that status and inject faults while it runs.

  --listen ADDR:PORT        box interface (default 192.168.100.1:4430)
  --control ADDR:PORT       control interface (default 127.0.0.1:4431)
                            A port of 0 takes any free port. Once both listen, the program
                            prints "box ADDR:PORT" and "control ADDR:PORT" on standard output.
  --state new|ready         start not set up (default) or set up, with WiFi "HomeNet" joined
  --interval-ms N           time between two status events on a stream (default 1000)
  --bootstrap-ms N          Tor's climb from 0 to 100 % after start and reboot (default 5000)
  --wifi-join-ms N          time to join a WiFi network after POST /api/wifi (default 3000)
  --wifi-fail-password PW   a password that never joins (default "wrong-password")
  --scan-ms N               time a WiFi scan takes (default 1500)
  --reboot-ms N             time the box is away after a reboot or update (default 5000)
  --update-version V        offer a box update to version V (default: no update)
  --help                    show this text

Control interface (JSON; answers {"ok":true,...} or 400 {"error","message"}):
  GET  /control                 status, open streams, stream settings, faulty paths
  POST /control/status          {"paused":true,"tor_bootstrap":42,...} sets status fields;
                                a tor_bootstrap set by hand stops the climb
  POST /control/faults          {"path":"/api/pause", "status":409, "body":"..." or
                                "body_hex":"..." or "body_base64":"...", "content_type":"...",
                                "delay_ms":N, "cut":"no-reply"|"short-body", "times":N}
                                With a status, body, content type or short-body cut the answer
                                replaces the box's own and the endpoint has no effect; with
                                only a delay the box answers as usual after it. "no-reply"
                                closes the connection before answering; "short-body" sends a
                                Content-Length larger than the body, then closes.
  POST /control/stream          {"statuses":false, "close_after":N|null, "stamp":true} for all
                                streams
  POST /control/stream/send     {"chunks":["text", {"hex":"..."}, {"base64":"..."}],
                                "gap_ms":N} writes each chunk as given to every open stream
  POST /control/stream/drop     breaks every open stream
  POST /control/clear           removes every fault and restores the stream settings
SIGINT and SIGTERM stop the simulator cleanly.
)";

std::expected<Endpoint, std::string> parse_endpoint(std::string_view text) {
    // Splits at the last colon, so the host itself may hold colons: "::1:80" gives host "::1" and
    // port 80. A colon at position 0 would leave no host and is refused. The host is not checked
    // further here.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::unexpected("expected ADDR:PORT, got \"" + std::string(text) + "\"");
    }
    const std::string_view digits = text.substr(colon + 1);
    int port = -1;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // `from_chars` stops at the first character that is not part of a number, so the end must be
    // compared too: "80x" parses as 80 but leaves the "x" and fails. No digits, as in "host:", or
    // a number too large for int sets `error`. A minus sign is accepted by the parser, hence the
    // test for a negative port. Port 0 passes, since it asks for any free port.
    if (error != std::errc{} || end != digits.data() + digits.size() || port < 0 || port > 65535) {
        return std::unexpected("bad port in \"" + std::string(text) + "\"");
    }
    return Endpoint{std::string(text.substr(0, colon)), port};
}

std::expected<milliseconds, std::string> parse_millis(std::string_view text) {
    long long value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The same whole-text test as for ports, so "5s" and "1.5" fail. Zero is allowed.
    if (error != std::errc{} || end != text.data() + text.size() || value < 0) {
        return std::unexpected("expected a number of milliseconds, got \"" + std::string(text) +
                               "\"");
    }
    return milliseconds(value);
}

// Applies one option that takes a value.
std::expected<void, std::string> apply(Options& options, std::string_view name,
                                       std::string_view value) {
    const auto set_millis = [value](milliseconds& out) -> std::expected<void, std::string> {
        auto millis = parse_millis(value);
        if (!millis) return std::unexpected(millis.error());
        // Reached only after a successful parse, so a bad value leaves the field as it was.
        out = *millis;
        return {};
    };
    const auto set_endpoint = [value](Endpoint& out) -> std::expected<void, std::string> {
        auto endpoint = parse_endpoint(value);
        if (!endpoint) return std::unexpected(endpoint.error());
        out = *endpoint;
        return {};
    };
    Timings& timings = options.box.timings;
    if (name == "--listen") return set_endpoint(options.listen);
    if (name == "--control") return set_endpoint(options.control);
    if (name == "--interval-ms") return set_millis(timings.interval);
    if (name == "--bootstrap-ms") return set_millis(timings.bootstrap);
    if (name == "--wifi-join-ms") return set_millis(timings.wifi_join);
    if (name == "--scan-ms") return set_millis(timings.scan);
    if (name == "--reboot-ms") return set_millis(timings.reboot);
    if (name == "--wifi-fail-password") {
        options.box.wifi_fail_password = value;
        return {};
    }
    if (name == "--update-version") {
        options.box.update_version = std::string(value);
        return {};
    }
    // A bad value makes this test fail and falls through to the --state line below, which must
    // stay ahead of the "unknown option" error to give the more exact message.
    if (name == "--state" && (value == "new" || value == "ready")) {
        options.box.set_up = value == "ready";
        return {};
    }
    if (name == "--state") return std::unexpected("--state takes new or ready");
    return std::unexpected("unknown option " + std::string(name));
}

}  // namespace

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on after this, so a bad argument later in the line still fails instead
            // of showing the help.
            options.help = true;
            continue;
        }
        // Both "--name value" and "--name=value".
        const std::size_t equals = arg.find('=');
        // Without an equals sign `equals` is npos, and `substr` then takes the whole argument as
        // the name. With one, only the first splits: "--wifi-fail-password=a=b" gives the value
        // "a=b".
        std::string_view name = arg.substr(0, equals);
        std::string_view value;
        if (equals != std::string_view::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // Steps over the next argument so that the loop does not read it as an option. It is
            // taken whatever it looks like, even with leading dashes.
            value = args[++i];
        } else {
            // The name has not been looked up yet, so an unknown option in last place without a
            // value also ends here.
            return std::unexpected(std::string(arg) + " needs a value");
        }
        if (auto applied = apply(options, name, value); !applied) {
            return std::unexpected(applied.error());
        }
    }
    return options;
}

std::string_view usage() {
    // The view refers to a string literal, so it stays valid for the whole run.
    return kUsage;
}

}  // namespace veydra::boxsim
