#!/usr/bin/env bash
# The program's command line: its help, its version, GTK's options beside its own, and a
# wrong one refused with status 2. Each of these ends the program before it starts anything:
# no log line, no display (there is none), and, as strace sees it, no thread, no process and
# no socket. Then the problem report, which looks at the box and the firewall but opens no
# window: printed without a display, with status 0. Runs the program without a display, in a
# private network namespace (through tests/support/private-netns), where the box's address
# has no route.
#
#   command_line.sh PATH-TO-veydra-app VERSION on|off
# the last: whether the program was built with automation (VEYDRA_AUTOMATION)
set -euo pipefail
usage="usage: command_line.sh PATH-TO-veydra-app VERSION on|off"
app=${1:?$usage}
version=${2:?$usage}
automation=${3:?$usage}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

hint="Run 'veydra-app --help' to see the options."
# name | arguments | exit status | standard output, as a glob | standard error, as a glob
cases=(
    "help|--help|0|Usage:*--help-all*--minimized *--version *--report *|"
    "GTK's help too|--help-all|0|*GTK+ Options*--class=CLASS*--minimized *--display=DISPLAY*|"
    "version|--version|0|veydra-app $version|"
    "version beside the login entry's option|--minimized --version|0|veydra-app $version|"
    "version with GTK's display, which is not opened|--display=:97 --version|0|veydra-app $version|"
    "an unknown option|--bogus|2||veydra-app: Unknown option --bogus"$'\n'"$hint"
    "a misspelt option|--minimised|2||veydra-app: Unknown option --minimised"$'\n'"$hint"
    "after a known one|--minimized --bogus|2||veydra-app: Unknown option --bogus"$'\n'"$hint"
    "an argument|--minimized extra|2||veydra-app: Unexpected argument extra"$'\n'"$hint"
    "GTK's display without its value|--display|2||veydra-app: Missing argument for --display"$'\n'"$hint"
)
case $automation in
    on) cases+=(
        "WebDriver's option in the help|--help|0|*--automation *|"
        "version beside WebDriver's option|--automation --version|0|veydra-app $version|")
        ;;
    off) cases+=(
        "WebDriver's option, left out|--automation --version|2||veydra-app: Unknown option --automation"$'\n'"$hint")
        ;;
    *) echo "$usage" >&2; exit 2 ;;
esac

passed=0 failed=0
for case in "${cases[@]}"; do
    IFS='|' read -r name arguments want_status want_out want_err <<<"$case"
    # The standard error's glob holds a line break, which `read` stops at.
    want_err=${case#*|*|*|*|}
    read -r -a argv <<<"$arguments"
    set +e
    # LeakSanitizer cannot look for leaks under strace (a sanitized build's unit tests do).
    env -u DISPLAY -u WAYLAND_DISPLAY LC_ALL=C VEYDRA_LOG_STYLE=never ASAN_OPTIONS=detect_leaks=0 \
        timeout -s TERM 10 \
        strace -f -qq -e trace=clone,clone3,fork,vfork,socket,connect -o "$work/trace" \
        "$app" "${argv[@]}" >"$work/out" 2>"$work/err"
    status=$?
    set -e
    out=$(cat "$work/out") err=$(cat "$work/err") trace=$(cat "$work/trace")
    problems=()
    [[ $status == "$want_status" ]] || problems+=("exit status $status, expected $want_status")
    # shellcheck disable=SC2053  # globs on purpose
    [[ $out == $want_out ]] || problems+=("standard output: $out")
    # shellcheck disable=SC2053
    [[ $err == $want_err ]] || problems+=("standard error: $err")
    [[ $out$err != *starting* ]] || problems+=("the program started")
    [[ -z $trace ]] || problems+=("the program started something: $trace")
    if ((${#problems[@]})); then
        failed=$((failed + 1))
        echo "FAIL $name ($arguments):" >&2
        printf '  %s\n' "${problems[@]}" >&2
    else
        passed=$((passed + 1))
    fi
done
# The report where no box answers: said so, and every section there, on standard output only.
set +e
env -u DISPLAY -u WAYLAND_DISPLAY LC_ALL=C VEYDRA_LOG_STYLE=never timeout -s TERM 20 \
    "$app" --report >"$work/out" 2>"$work/err"
status=$?
set -e
report=$(cat "$work/out")
problems=()
((status == 0)) || problems+=("exit status $status, expected 0")
[[ ! -s $work/err ]] || problems+=("standard error: $(cat "$work/err")")
for line in "Veydra Desktop problem report" "Version: $version" "== System ==" "== Desktop ==" \
    "Session: none: neither WAYLAND_DISPLAY nor DISPLAY is set" "Connected: no" \
    "Route: none: the kernel has no route to the box's network" "== Kill switch ==" \
    "== Application update ==" "== Recent log lines"; do
    [[ $report == *"$line"* ]] || problems+=("no \"$line\" in the report")
done
[[ $report != *starting* ]] || problems+=("the program started")
if ((${#problems[@]})); then
    failed=$((failed + 1))
    echo "FAIL the problem report without a box (--report):" >&2
    printf '  %s\n' "${problems[@]}" >&2
    echo "$report" >&2
else
    passed=$((passed + 1))
fi

echo "$passed passed, $failed failed"
((failed == 0))
