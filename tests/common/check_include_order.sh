#!/bin/sh
# Fails when an #include goes against the order of the source folders, lowest first:
#   common, disccore, platform, driver, imagelib, tools, capture, service, manager, cli,
#   then bench, fuzz, tests and packaging, which use everything and each other.
# A file may include from its own folder and from folders before it, never from one after
# it. Outside platform/kernel no two files include each other, and no two source files
# each include the other's header (a header and its source file are one part: when
# DeviceMap.cpp includes SavedMounts.h and SavedMounts.cpp includes DeviceMap.h, the two
# parts call each other). A header that names the types of the part whose source file
# includes it (a backend interface, say) is not such a pair.
#
# `#include "x"` is resolved as the compiler finds it: x beside the including file, else the
# one source file whose path ends in /x (the include directories of the targets name folders
# such as driver/, disccore/include or imagelib/uif, and every quoted name in the tree is
# unique below them); a name several files end in goes to the one nearest the including
# file. Names that match no file (system and generated headers) are not checked; a
# generated header counts as its template x.in.
#   check_include_order.sh [SOURCE_DIR]
set -eu
top=${1:-$(dirname "$0")/../..}
cd "$top"

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files=$(git ls-files --cached --others --exclude-standard)
else
  files=$(find . -path ./.git -prune -o -path './build*' -prune -o -type f -print | sed 's|^\./||')
fi
sources=$(printf '%s\n' "$files" | grep -E '\.(h|hpp|c|cc|cpp|inc|h\.in)$' || true)
[ -n "$sources" ] || { echo "no sources below $(pwd)" >&2; exit 2; }

printf '%s\n' "$sources" | awk '
function layer(path,    top, n, parts) {
    n = split(path, parts, "/")
    top = parts[1]
    return (top in rank) ? top : ""
}
# The file a quoted include names, or "" when no file of the tree is meant.
function resolve(from, name,    dir, here, best, bestShared, i, n, shared) {
    dir = from
    sub(/[^\/]*$/, "", dir)
    here = normal(dir name)
    if (here in known) return here
    if ((here ".in") in known) return here ".in"
    best = ""; bestShared = -1
    for (i = 1; i <= count; i++) {
        n = list[i]
        if (!ends(n, name) && !ends(n, name ".in")) continue
        shared = common(dir, n)
        if (shared > bestShared) { best = n; bestShared = shared }
    }
    return best
}
function ends(path, name) {
    if (path == name) return 1
    return length(path) > length(name) && substr(path, length(path) - length(name)) == "/" name
}
# Characters of the leading folders two paths share.
function common(a, b,    i, last) {
    last = 0
    for (i = 1; i <= length(a) && i <= length(b) && substr(a, i, 1) == substr(b, i, 1); i++)
        if (substr(a, i, 1) == "/") last = i
    return last
}
function normal(path,    parts, n, i, out, k, stack) {
    n = split(path, parts, "/")
    k = 0
    for (i = 1; i <= n; i++) {
        if (parts[i] == "." || parts[i] == "") continue
        if (parts[i] == ".." && k > 0) { k--; continue }
        stack[++k] = parts[i]
    }
    out = ""
    for (i = 1; i <= k; i++) out = out (i > 1 ? "/" : "") stack[i]
    return out
}
# A header and its source file are one unit.
function unit(path) {
    sub(/\.in$/, "", path)
    sub(/\.[^.\/]*$/, "", path)
    return path
}
# Pairs that include each other, both ways named; platform/kernel keeps the header web of
# the kernel it stands in for.
function mutual(edges,    key, pair, found) {
    found = 0
    for (key in edges) {
        split(key, pair, SUBSEP)
        if (pair[1] >= pair[2] || !((pair[2] SUBSEP pair[1]) in edges)) continue
        if (pair[1] ~ /^platform\/kernel\// && pair[2] ~ /^platform\/kernel\//) continue
        printf "%s and %s include each other (%s, %s)\n", pair[1], pair[2], edges[key],
               edges[pair[2], pair[1]]
        found++
    }
    return found
}
BEGIN {
    split("common disccore platform driver imagelib tools capture service manager cli", order, " ")
    for (i = 1; i in order; i++) rank[order[i]] = i
    rank["bench"] = rank["fuzz"] = rank["tests"] = rank["packaging"] = i
}
{ list[++count] = $0; known[$0] = 1 }
END {
    bad = 0
    for (f = 1; f <= count; f++) {
        from = list[f]
        lineNo = 0
        while ((getline line < from) > 0) {
            lineNo++
            if (line !~ /^[ \t]*#[ \t]*include[ \t]*"/) continue
            name = line
            sub(/^[^"]*"/, "", name)
            sub(/".*$/, "", name)
            to = resolve(from, name)
            if (to == "" || to == from) continue
            a = layer(from); b = layer(to)
            if (a != "" && b != "" && rank[b] > rank[a]) {
                printf "%s:%d: includes %s: %s comes after %s\n", from, lineNo, to, b, a
                bad++
            }
            # Files that include each other, and parts whose source files do.
            fileEdge[from, to] = from ":" lineNo
            ua = unit(from); ub = unit(to)
            if (ua != ub && from ~ /\.(c|cc|cpp)$/ && !((ua SUBSEP ub) in edge))
                edge[ua, ub] = from ":" lineNo
        }
        close(from)
    }
    bad += mutual(fileEdge) + mutual(edge)
    if (bad) {
        printf "%d include(s) against the folder order or in a cycle\n", bad
        exit 1
    }
    printf "includes follow the folder order (%d files)\n", count
}
'
