#!/usr/bin/env bash
# The README's and vboard(1)'s vboard examples run as written from the top of
# a source tree right after the README's build command, that command's
# preset builds the two programs without GoogleTest or the test suite, and
# the test command's preset, run after it on the same folder, builds everything.
#
#   tests/docs_test.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/support/script_setup.sh"
source_dir=$source
build=$(realpath "$build")

echo "-- the build command's preset"
grep -q '^    tools/install-build-deps.sh && cmake --workflow --preset programs && build/vboard ' \
    "$source_dir/README.md" ||
    fail "the README's set-up command does not use the programs preset"
cmake --preset programs -S "$source_dir" -B "$work/programs" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null 2>&1 || fail "the programs preset needs GoogleTest"
targets=$(cmake --build "$work/programs" --target help)
for t in ZR4_DIDO vboard; do
    grep -q "\.\.\. $t\$" <<<"$targets" || fail "the programs preset has no target $t"
done
for t in unit_tests vboard_tests; do
    if grep -q "\.\.\. $t\$" <<<"$targets"; then fail "the programs preset builds $t"; fi
done
# The second command after the first, in the same build folder: each preset
# says every option it depends on, so nothing the first cached sticks.
cmake --preset programs -S "$source_dir" -B "$work/both" >/dev/null 2>&1 ||
    fail "the programs preset does not configure"
cmake --preset default -S "$source_dir" -B "$work/both" >/dev/null 2>&1 ||
    fail "the default preset after the programs preset does not configure"
targets=$(cmake --build "$work/both" --target help)
for t in ZR4_DIDO vboard zr4-didod zr4-didoctl unit_tests; do
    grep -q "\.\.\. $t\$" <<<"$targets" || fail "the default preset after the programs preset has no target $t"
done

echo "-- the README's layout"
# Every folder that holds code and every CMake target has its line.
layout=$(sed -n '/^## Layout/,/^## /p' "$source_dir/README.md")
code=$(cd "$source_dir" && git ls-files -- '*.c' '*.cpp' '*.h' '*.py' '*.sh' '*.js' '*CMakeLists.txt' '*.cmake') ||
    fail "the source folder is not a git checkout"
folders=$(xargs -n1 dirname <<<"$code" | sort -u |
    grep -v -e '^\.$' -e '^tests/fuzz/' -e '^programs/zr4-dido-web/panel$')
for folder in $folders; do
    grep -q "^$folder/" <<<"$layout" || grep -q " $folder/" <<<"$layout" ||
        fail "the README's Layout has no line for $folder/"
done
targets=$(grep -E 'CMakeLists.txt$|\.cmake$' <<<"$code" | (cd "$source_dir" && xargs grep -ohE \
    'add_(library|executable)\([A-Za-z0-9_-]+') | sed 's/.*(//' | sort -u)
for target in $targets; do
    grep -qE "(^|[^A-Za-z0-9_-])$target([^A-Za-z0-9_-]|\$)" <<<"$layout" ||
        fail "the README's Layout does not name the target $target"
done

# The examples run one after the other in a folder of their own, with this
# build as its build/ folder.
mkdir "$work/tree"
ln -s "$build" "$work/tree/build"
run_examples() { # NAME; the commands come on standard input, one a line
    local name=$1 count=0 line
    rm -f "$work/tree/board.state"
    while IFS= read -r line; do
        count=$((count + 1))
        (cd "$work/tree" && bash -c "$line") </dev/null >"$work/out" 2>&1 ||
            fail "$name: '$line' failed: $(cat "$work/out")"
    done
    [ "$count" -ge 3 ] || fail "$name: only $count examples found"
    echo "$name: $count examples ran"
}

echo "-- README"
sed -n -e 's/^    \(build\/vboard .*\)$/\1/p' \
    -e 's/^    tools\/install-build-deps.sh && cmake --workflow --preset programs && \(build\/vboard .*\)$/\1/p' \
    "$source_dir/README.md" | run_examples README

echo "-- vboard(1)"
sed -n '/^\.SH EXAMPLES/,/^\.SH SEE/{/^\.EX/,/^\.EE/{/^\.E[XE]/!p}}' "$source_dir/man/vboard.1" |
    sed 's/\\-/-/g' | run_examples "vboard(1)"
echo "docs: all examples ran"
