#!/usr/bin/env bash
# The program's first log line, with the default filter and with "warn", and its stop when
# no display can be opened. Runs the program in a private network namespace (through
# tests/support/private-netns), where the box's address has no route, without a display.
set -euo pipefail
app=${1:?usage: startup_lines.sh PATH-TO-veydra-app}

# Prints the program's log; its exit status goes to the file named by $2.
run_app() {
    local filter=$1 status_file=$2
    (
        set +e
        env -u DISPLAY -u WAYLAND_DISPLAY ${filter:+VEYDRA_LOG=$filter} VEYDRA_LOG_STYLE=never \
            timeout -s TERM 10 "$app" 2>&1 >/dev/null
        echo $? >"$status_file"
    )
}

status=$(mktemp)
trap 'rm -f "$status"' EXIT

log=$(env -u VEYDRA_LOG bash -c "$(declare -f run_app); app=$app; run_app '' $status")
first=$(head -n 1 <<<"$log")
if [[ $first != *" INFO  veydra_app: Veydra Desktop starting..." ]]; then
    echo "unexpected first line with the default filter: $first" >&2
    exit 1
fi
if [[ $log != *"ERROR veydra_app: Failed to run the application: cannot open the display"* ||
      $(cat "$status") == 0 ]]; then
    echo "without a display the program must stop with a message and a failure status:" >&2
    echo "$log (status $(cat "$status"))" >&2
    exit 1
fi

quiet=$(bash -c "$(declare -f run_app); app=$app; run_app warn $status")
if [[ $quiet == *"Veydra Desktop starting..."* ]]; then
    echo "the first line was written at warn: $quiet" >&2
    exit 1
fi
echo "1 passed, 0 failed"
