#!/bin/sh
# Checks tvxbus.sys, the driver built for its platform: a native (kernel-mode) image whose
# entry point is DriverEntry and which imports only from the platform's kernel and HAL, and
# only routines that our kernel layer provides as well (besides the C library routines the
# kernel exports), so that the tests over platform/kernel cover every call it makes.
# Usage: check_image.sh IMAGE LIBORVIK_KERNEL LAYER_INCLUDE_DIR; an empty IMAGE means the
# toolchain is missing, which skips the test.
set -eu
image=$1 layer_lib=$2 layer_include=$3

if [ -z "$image" ]; then
    echo "SKIP: no mingw-w64 toolchain for x86_64-w64-mingw32 with kernel headers; install"
    echo "      gcc-mingw-w64-x86-64 g++-mingw-w64-x86-64 mingw-w64-x86-64-dev libz-mingw-w64-dev"
    echo "      (scripts/deps.sh does) and configure again to build tvxbus.sys"
    exit 77
fi
objdump=x86_64-w64-mingw32-objdump
nm=x86_64-w64-mingw32-nm
fail=0
bad() { echo "FAIL: $*"; fail=1; }

headers=$($objdump -p "$image")

echo "$headers" | grep -Eq '^Subsystem[[:space:]]+00000001[[:space:]]+\(NT native\)' ||
    bad "subsystem is not native: $(echo "$headers" | grep '^Subsystem')"

entry=$(echo "$headers" | awk '$1 == "AddressOfEntryPoint" { print $2 }')
base=$(echo "$headers" | awk '$1 == "ImageBase" { print $2 }')
driver_entry=$($nm "$image" | awk '$3 == "DriverEntry" { print $1 }')
[ -n "$driver_entry" ] || bad "no symbol DriverEntry in the image"
if [ -n "$driver_entry" ] &&
    [ $((0x$base + 0x$entry)) -ne $((0x$driver_entry)) ]; then
    bad "entry point $entry is not DriverEntry ($driver_entry - $base)"
fi

# "DLL Name: X" starts each import table; its routines follow as "<rva> <hint> <name>".
dlls=$(echo "$headers" | awk '/DLL Name:/ { print $3 }')
echo "$dlls" | grep -qx ntoskrnl.exe || bad "no imports from ntoskrnl.exe"
for dll in $dlls; do
    case $dll in ntoskrnl.exe | HAL.dll) ;; *) bad "imports from $dll" ;; esac
done
imports=$(echo "$headers" | awk '/DLL Name:/ { table = 1; next }
    table && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print $3; next }
    table && NF == 0 { table = 0 }')
[ -n "$imports" ] || bad "no imported routines found"

# What our kernel layer provides: the routines and variables its library defines, and the
# routines its headers define inline.
provided=$(
    nm -C --defined-only "$layer_lib" | awk '$2 ~ /^[TDBR]$/ { print $3 }' | sed 's/(.*//'
    grep -ohE '^inline [A-Za-z_][A-Za-z0-9_ *]*[ *]([A-Za-z_][A-Za-z0-9_]*)\(' \
        "$layer_include"/kernel/*.h | sed -E 's/.*[ *]([A-Za-z_][A-Za-z0-9_]*)\($/\1/'
)
# The C library routines the kernel exports, which the compiler and the format routines call.
crt='^(mem(cpy|move|set|cmp|chr)|str(len|nlen|cmp|ncmp|chr)|wcs(len|nlen|cmp|ncmp|chr)|_?v?sn?w?printf)$'
# Used by the image's own glue (driver/kbuild/KernelBuild.cpp), not by the driver.
glue='^MmUserProbeAddress$'
count=0
for name in $imports; do
    count=$((count + 1))
    echo "$name" | grep -Eq "$crt|$glue" && continue
    echo "$provided" | grep -qx "$name" || bad "imports $name, which platform/kernel does not provide"
done

[ $fail -eq 0 ] || exit 1
echo "tvxbus.sys: native, entry DriverEntry, $count imports from $(echo $dlls), all provided by platform/kernel"
