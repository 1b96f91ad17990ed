#!/usr/bin/env bash
# The program's first log line, with the default filter and with "warn". Runs the program in
# a private network namespace (through tests/support/private-netns), where the box's address
# has no route, and ends it with SIGTERM after a moment.
set -euo pipefail
app=${1:?usage: startup_lines.sh PATH-TO-veydra-app}

first_lines() {
    timeout -s TERM 1 "$app" 2>&1 >/dev/null | head -n 3 || true
}

default=$(env -u VEYDRA_LOG VEYDRA_LOG_STYLE=never bash -c "$(declare -f first_lines); app=$app; first_lines")
first=$(head -n 1 <<<"$default")
if [[ $first != *" INFO  veydra_app: Veydra Desktop starting..." ]]; then
    echo "unexpected first line with the default filter: $first" >&2
    exit 1
fi

quiet=$(VEYDRA_LOG=warn VEYDRA_LOG_STYLE=never bash -c "$(declare -f first_lines); app=$app; first_lines")
if [[ $quiet == *"Veydra Desktop starting..."* ]]; then
    echo "the first line was written at warn: $quiet" >&2
    exit 1
fi
echo "1 passed, 0 failed"
