#!/bin/sh
# Fails when a static library meant to be linked by the driver calls the
# heap, throws, or carries static constructors.
#   check_kernel_style.sh LIBRARY.a
set -eu
lib=$1
[ -f "$lib" ] || { echo "no such library: $lib" >&2; exit 2; }

undefined=$(nm -u --format=posix "$lib" | awk '{print $1}' | sort -u)
bad=$(printf '%s\n' "$undefined" | grep -E \
  '^(malloc|calloc|realloc|free|_Zn[wa]m.*|_Zd[la]Pv.*|__cxa_throw|__cxa_allocate_exception|__gxx_personality_v0|__cxa_guard_acquire)$' || true)
if [ -n "$bad" ]; then
  echo "$lib uses what the driver cannot link:" >&2
  printf '  %s\n' $bad >&2
  exit 1
fi

# Sanitizer builds add module constructors of their own: look for static
# constructors only in plain builds.
if printf '%s\n' "$undefined" | grep -qE '^__(asan|tsan)'; then
  echo "$lib: no heap, no exceptions (sanitized build: constructors not checked)"
  exit 0
fi
if objdump -h "$lib" | grep -qE '\.(init_array|ctors)'; then
  echo "$lib has static constructors" >&2
  exit 1
fi
echo "$lib: no heap, no exceptions, no static constructors"
