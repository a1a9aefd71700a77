#!/usr/bin/env bash
# The documentation as a reader meets it: the README's build command's preset
# builds the two programs without GoogleTest or the test suite, and the test
# command's preset, run after it on the same folder, builds everything; the
# layout in docs/contributing.md names every code folder and CMake target;
# every link of the pages leads somewhere; and every command block of the
# README, of docs/*.md and of bench/README.md, and vboard(1)'s examples, run
# as written from the top of a source tree after the README's set-up
# commands (docs/contributing.md, "The documentation and its tests").
#
#   tests/docs_test.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/support/script_setup.sh"
source "$(dirname "$0")/support/doc_blocks.sh"
source_dir=$(realpath "$source")
build=$(realpath "$build")
pages=$(cd "$source_dir" && ls README.md docs/*.md bench/README.md)

echo "-- the set-up commands"
grep -q '^    tools/install-build-deps.sh && cmake --workflow --preset programs && build/vboard ' \
    "$source_dir/README.md" ||
    fail "the README's set-up command does not use the programs preset"
grep -qx '    tools/install-build-deps.sh --all && cmake --workflow --preset default' \
    "$source_dir/README.md" || fail "the README's test command is not the default workflow"
# They stay the README's only two: no other block installs or builds.
setup=0
while IFS= read -r -d '' record; do
    if grep -qE 'install-build-deps|cmake' <<<"$record"; then setup=$((setup + 1)); fi
done < <(doc_blocks "$source_dir/README.md")
[ "$setup" -eq 2 ] || fail "the README has $setup set-up command blocks, not 2"
cmake --preset programs -S "$source_dir" -B "$work/programs" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null 2>&1 || fail "the programs preset needs GoogleTest"
targets=$(cmake --build "$work/programs" --target help)
for t in ZR4_DIDO vboard; do
    grep -q "\.\.\. $t\$" <<<"$targets" || fail "the programs preset has no target $t"
done
for t in utility_unit_tests vboard_tests; do
    if grep -q "\.\.\. $t\$" <<<"$targets"; then fail "the programs preset builds $t"; fi
done
# The second command after the first, in the same build folder: each preset
# says every option it depends on, so nothing the first cached sticks.
cmake --preset programs -S "$source_dir" -B "$work/both" >/dev/null 2>&1 ||
    fail "the programs preset does not configure"
cmake --preset default -S "$source_dir" -B "$work/both" >/dev/null 2>&1 ||
    fail "the default preset after the programs preset does not configure"
targets=$(cmake --build "$work/both" --target help)
for t in ZR4_DIDO vboard zr4-didod zr4-didoctl utility_unit_tests; do
    grep -q "\.\.\. $t\$" <<<"$targets" || fail "the default preset after the programs preset has no target $t"
done

echo "-- the layout"
# Every folder that holds code is named in the block of rooms (at the start
# of a room's line, or after a blank); every CMake target in the section.
layout=$(sed -n '/^## Layout/,/^## /p' "$source_dir/docs/contributing.md")
rooms=$(sed -n '/^```text$/,/^```$/p' <<<"$layout")
[ "$(grep -c '^[^ `]' <<<"$rooms")" -ge 20 ] || fail "docs/contributing.md's Layout has no block of rooms"
code=$(cd "$source_dir" && git ls-files -- '*.c' '*.cpp' '*.h' '*.py' '*.sh' '*.js' '*CMakeLists.txt' '*.cmake') ||
    fail "the source folder is not a git checkout"
folders=$(xargs -n1 dirname <<<"$code" | sort -u |
    grep -v -e '^\.$' -e '^tests/fuzz/' -e '^programs/zr4-dido-web/panel$')
for folder in $folders; do
    grep -q "^$folder/" <<<"$rooms" || grep -q " $folder/" <<<"$rooms" ||
        fail "docs/contributing.md's Layout has no line for $folder/"
done
targets=$(grep -E 'CMakeLists.txt$|\.cmake$' <<<"$code" | (cd "$source_dir" && xargs grep -ohE \
    'add_(library|executable)\([A-Za-z0-9_-]+') | sed 's/.*(//' | sort -u)
for target in $targets; do
    grep -qE "(^|[^A-Za-z0-9_-])$target([^A-Za-z0-9_-]|\$)" <<<"$layout" ||
        fail "docs/contributing.md's Layout does not name the target $target"
done

echo "-- links"
# Every relative link leads to a file of the tree (and an anchor to one of
# its headings, as GitHub makes them); every page of docs/ is on the README's
# map.
anchors() { # FILE: the anchors of its headings
    sed -n 's/^#\{1,6\} //p' "$1" | tr '[:upper:]' '[:lower:]' | sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g'
}
for page in $pages; do
    for link in $(grep -oE '\]\([^) ]+\)' "$source_dir/$page" | sed 's/^](\(.*\))$/\1/'); do
        case $link in http://* | https://* | mailto:*) continue ;; esac
        target=${link%%#*}
        [ -n "$target" ] && target=$(dirname "$page")/$target || target=$page
        target=$(realpath -m --relative-to="$source_dir" "$source_dir/$target")
        [ -e "$source_dir/$target" ] || fail "$page: the link $link leads nowhere"
        if [[ $link == *'#'* ]]; then
            grep -qx "${link#*#}" <<<"$(anchors "$source_dir/$target")" || fail "$page: no heading for $link"
        fi
    done
done
for page in $(cd "$source_dir" && ls docs/*.md); do
    grep -qF "]($page)" "$source_dir/README.md" || fail "the README does not link $page"
done

# The examples of the man page run one after the other in a folder of their
# own, with this build as its build/ folder.
mkdir "$work/tree"
ln -s "$build" "$work/tree/build"
run_examples() { # NAME MINIMUM; the commands come on standard input, one a line
    local name=$1 count=0 line
    rm -f "$work/tree/board.state"
    while IFS= read -r line; do
        count=$((count + 1))
        (cd "$work/tree" && bash -c "$line") </dev/null >"$work/out" 2>&1 ||
            fail "$name: '$line' failed: $(cat "$work/out")"
    done
    [ "$count" -ge "$2" ] || fail "$name: only $count examples found"
    echo "$name: $count examples ran"
}

echo "-- the README's first set-up command, its run of the tool"
sed -n 's/^    tools\/install-build-deps.sh && cmake --workflow --preset programs && \(build\/vboard .*\)$/\1/p' \
    "$source_dir/README.md" | run_examples README 1

echo "-- vboard(1)"
sed -n '/^\.SH EXAMPLES/,/^\.SH SEE/{/^\.EX/,/^\.EE/{/^\.E[XE]/!p}}' "$source_dir/man/vboard.1" |
    sed 's/\\-/-/g' | run_examples "vboard(1)" 3

echo "-- the pages' command blocks"
# Each page's blocks run in order, each with bash -e -o pipefail, in a folder
# of the page's own that stands for the top of the source tree (its entries
# linked, build/ this build), with the ports 1502, 18830 and 8080 made free
# ones of loopback. A block ends with status 0 and leaves no process running
# (found by a variable in its environment that whatever it starts inherits)
# and no file that git would show.
free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
started_by() { # ID: the processes of the block ID that still run
    grep -lzsxF "ZR4_DOCS_BLOCK=$1" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true
}
stop_started_by() { # ID: stops what the block ID left running, says what it was
    local pids pid
    pids=$(started_by "$1")
    [ -n "$pids" ] || return 0
    for pid in $pids; do tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null && echo; done
    # shellcheck disable=SC2086 # one word per process id
    kill $pids 2>/dev/null || true
}
run_block() { # PAGE LINE FOLDER; the block on standard input
    local id="$$:$1:$2" folder=$3 script name tries=0 status=0
    script=$(cat)
    (cd "$folder" && ZR4_DOCS_BLOCK=$id PYTHONDONTWRITEBYTECODE=1 \
        timeout 120 bash -e -o pipefail -c "$script") </dev/null >"$work/out" 2>&1 || status=$?
    [ "$status" -eq 0 ] ||
        fail "$1:$2: the block ended with status $status: $(tail -30 "$work/out")$(stop_started_by "$id")"
    # What it started has ended, or ends within five seconds.
    while [ -n "$(started_by "$id")" ] && [ $tries -lt 50 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    [ -z "$(started_by "$id")" ] || fail "$1:$2: the block leaves running: $(stop_started_by "$id")"
    for name in $(find "$folder" -mindepth 1 -maxdepth 1 ! -type l -printf '%P\n'); do
        [ -d "$folder/$name" ] && name=$name/
        git -C "$source_dir" check-ignore -q --no-index -- "$name" ||
            fail "$1:$2: the block leaves $name in the tree"
    done
}
# First every block of every page is looked at, so that none runs before all
# are known to be fit to: a fenced block says its kind; a block another test
# runs names a test that exists and names the page; and a block that
# installs or changes the machine is never run here (its own test runs it, as
# root in namespaces or in a throw-away tree).
machine='sudo|apt|apt-get|dpkg|systemctl|usermod|tools/install-build-deps\.sh'
for page in $pages; do
    while IFS= read -r -d '' record; do
        read -r line kind claim <<<"${record%%$'\n'*}"
        case $kind in
            commands) ;;
            text | ini | python | yaml | json | c) continue ;;
            -) fail "$page:$line: a fenced block without its kind (text, ini, python ...)" ;;
            *) fail "$page:$line: a fenced block of '$kind': commands are indented, other kinds named" ;;
        esac
        if [ "$claim" != - ]; then
            [ -f "$source_dir/$claim" ] || fail "$page:$line: $claim, which runs the block, does not exist"
            grep -qF "${page%.md}" "$source_dir/$claim" || fail "$page:$line: $claim does not name ${page%.md}"
        elif grep -qE "(^|[;&|(])[[:space:]]*($machine)([[:space:]]|\$)" <<<"${record#*$'\n'}"; then
            fail "$page:$line: a block that installs or changes the machine, without <!-- run by PATH -->"
        fi
    done < <(doc_blocks "$source_dir/$page")
done
blocks=0
for page in $pages; do
    folder=$work/pages/${page//\//_}
    mkdir -p "$folder"
    for entry in "$source_dir"/* "$source_dir"/.[!.]*; do
        case ${entry##*/} in build | build-* | .git) ;; *) ln -s "$entry" "$folder/" ;; esac
    done
    ln -s "$build" "$folder/build"
    ports="-e s/\b1502\b/$(free_port)/g -e s/\b18830\b/$(free_port)/g -e s/\b8080\b/$(free_port)/g"
    while IFS= read -r -d '' record; do
        read -r line kind claim <<<"${record%%$'\n'*}"
        [ "$kind" = commands ] || continue
        if [ "$claim" != - ]; then
            echo "$page:$line: run by $claim"
            continue
        fi
        # shellcheck disable=SC2086 # the sed expressions are words of their own
        run_block "$page" "$line" "$folder" < <(sed -E $ports <<<"${record#*$'\n'}")
        blocks=$((blocks + 1))
        echo "$page:$line: ran"
    done < <(doc_blocks "$source_dir/$page")
done
[ "$blocks" -ge 8 ] || fail "only $blocks command blocks of the pages ran"
echo "docs: all examples ran"
