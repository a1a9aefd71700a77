# Sourced by the shell tests (SCRIPT BUILD_DIR SOURCE_DIR): strict mode,
# $build and $source, a scratch folder $work removed at the end, fail().
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
