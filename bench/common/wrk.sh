# What the benchmark scripts that load a bench server with wrk share; each sources it after
# `set -euo pipefail`:
#   source "$(dirname "$0")/../common/wrk.sh"
# It sets root (the tree) and gives wrk_server.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# wrk_server BUILD PATH: sets server to BUILD/PATH, a bench server in the release build BUILD;
# ends the script unless that is built and wrk is installed.
wrk_server() {
  server="$1/$2"
  [[ -x "$server" ]] || { echo "build $server first (-DBRIMOTH_BUILD_BENCH=ON, Release)" >&2; exit 1; }
  command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
}
