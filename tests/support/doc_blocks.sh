# Sourced by the tests that run or read the documentation's code blocks
# (docs/contributing.md, "The documentation and its tests"): a block
# indented by four spaces after a blank line is commands; a fenced block is
# something else and its info string says what; a command block after a line
# that ends with `<!-- run by PATH -->` is run by the test PATH.

# doc_blocks PAGE: every code block of PAGE, each as a record ended by a NUL:
# a first line "LINE KIND CLAIM" (the number of the block's first line;
# `commands`, or a fence's first word, `-` when it has none; the PATH of a
# `<!-- run by PATH -->` on the last line before the block, or `-`), then
# the block's lines, without the indentation of a command block.
doc_blocks() {
    awk '
        function emit() {
            if (kind != "") printf "%d %s %s\n%s%c", start, kind, claim, body, 0
            kind = ""; body = ""; blanks = ""
        }
        function claimed(line,    path) {
            if (!match(line, /<!-- run by [^ ]+ -->[ \t]*$/)) return "-"
            path = substr(line, RSTART + length("<!-- run by "))
            sub(/ -->[ \t]*$/, "", path)
            return path
        }
        BEGIN { blank = 1 }
        fence != "" {
            if (index($0, fence) == 1 && $0 ~ /^(```+|~~~+)[ \t]*$/) { emit(); fence = ""; blank = 0; last = ""; next }
            body = body $0 "\n"; next
        }
        kind == "commands" {
            if ($0 ~ /^    /) { body = body blanks substr($0, 5) "\n"; blanks = ""; next }
            if ($0 ~ /^[ \t]*$/) { blanks = blanks "\n"; next }
            emit(); blank = 1
        }
        /^(```+|~~~+)/ {
            match($0, /^(```+|~~~+)/); fence = substr($0, 1, RLENGTH)
            info = substr($0, RLENGTH + 1); sub(/^[ \t]+/, "", info); sub(/[ \t].*/, "", info)
            kind = info == "" ? "-" : info; start = NR + 1; claim = claimed(last); next
        }
        blank && /^    +[^ \t]/ {
            kind = "commands"; start = NR; claim = claimed(last); body = substr($0, 5) "\n"; next
        }
        { if ($0 ~ /^[ \t]*$/) blank = 1; else { blank = 0; last = $0 } }
        END { emit() }
    ' "$1"
}

# doc_block PAGE KIND TEXT: the first block of KIND in PAGE that holds TEXT
# (a fixed string), without its last newline; fails when there is none.
doc_block() {
    local record header body kind
    while IFS= read -r -d '' record; do
        header=${record%%$'\n'*}
        body=${record#*$'\n'}
        read -r _ kind _ <<<"$header"
        if [ "$kind" = "$2" ] && [[ $body == *"$3"* ]]; then
            printf '%s' "$body"
            return 0
        fi
    done < <(doc_blocks "$1")
    echo "no $2 block with '$3' in $1" >&2
    return 1
}
