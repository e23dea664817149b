#!/usr/bin/env python3
"""Compares the kernel interface our kernel layer declares (platform/kernel/include) with
the platform's own kernel headers as the mingw-w64 toolchain ships them.

Every numeric constant (#define and enumerator) of the layer must have the same value
under the same name there, and every routine the same type (return and parameter types,
spelled as the layer spells them, compiled in the platform's headers). The names that
differ on purpose are listed with their reason in known_differences.txt; the check fails
on a difference that is not listed there, and on a listed one that no longer occurs.

Usage: compare_interface.py LAYER_INCLUDE KBUILD_INCLUDE KNOWN_DIFFERENCES WORK_DIR
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys

CXX = "x86_64-w64-mingw32-g++"
# The compiler's messages in plain ASCII, whatever the caller's locale.
ENV = dict(os.environ, LC_ALL="C")
DDK = "/usr/x86_64-w64-mingw32/include/ddk"
# The layer's headers that declare the platform's interface (KernelHost.h is the host's).
HEADERS = ["NtDef.h", "Ke.h", "Io.h", "Scsi.h", "MountMgr.h", "Zw.h"]
MAX_ROUNDS = 6


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def join_continuations(text):
    return text.replace("\\\n", " ")


def constants(text):
    """(name, value text) of object-like numeric macros."""
    found = []
    for m in re.finditer(r"^\s*#\s*define\s+([A-Za-z_]\w*)(?!\()\s+(.+?)\s*$", text, re.M):
        name, value = m.groups()
        if '"' in value or "'" in value or name.startswith("ORVIK_"):
            continue
        found.append((name, value))
    return found


def enumerators(text):
    """(name, value text) of every enumerator, implicit values counted."""
    found = []
    for body in re.findall(r"\benum\s+\w*\s*(?::\s*\w+\s*)?\{([^}]*)\}", text):
        value = -1
        for item in body.split(","):
            item = item.strip()
            if not item:
                continue
            if "=" in item:
                name, expr = (s.strip() for s in item.split("=", 1))
                value = int(expr, 0)
            else:
                name, value = item, value + 1
            found.append((name, str(value)))
    return found


def top_level_statements(text):
    """Statements at brace depth 0; a block's head is kept when it starts a function."""
    text = "\n".join(l for l in text.splitlines() if not l.lstrip().startswith("#"))
    out, current, depth = [], [], 0
    i = 0
    while i < len(text):
        c = text[i]
        if depth == 0 and c == ";":
            out.append("".join(current).strip())
            current = []
        elif c == "{":
            if depth == 0:
                head = "".join(current).strip()
                if head.endswith(")") and "=" not in head:
                    out.append(head)  # a function defined in the header
                    current = []
            depth += 1
        elif c == "}":
            depth -= 1
        elif depth == 0:
            current.append(c)
        i += 1
    return out


def split_params(params):
    parts, depth, current = [], 0, []
    for c in params:
        if c == "," and depth == 0:
            parts.append("".join(current).strip())
            current = []
            continue
        depth += c in "(<"
        depth -= c in ")>"
        current.append(c)
    if "".join(current).strip():
        parts.append("".join(current).strip())
    return parts


def param_type(param):
    param = " ".join(param.split())
    if param in ("...", "void"):
        return param
    m = re.match(r"^(.*?[\w*&\s])\s*\b([A-Za-z_]\w*)$", param)
    if m and re.search(r"[A-Za-z_]\w*[\s*&]+$", m.group(1) + " "):
        head = m.group(1).strip()
        # A lone type has no name to drop ("PDEVICE_OBJECT", "const void*" keeps its type).
        if head and head not in ("const", "volatile", "unsigned", "signed"):
            return head
    return param


def routines(text):
    """(name, return type, [parameter types]) of every routine declared or defined."""
    found = []
    for statement in top_level_statements(text):
        s = " ".join(statement.split())
        if not s or s.startswith(("typedef", "static_assert", "struct", "union", "enum", "extern \"")):
            continue
        s = re.sub(r"\[\[\w+\]\]\s*", "", s)
        s = re.sub(r"^(?:inline|extern|static)\s+", "", s)
        m = re.match(r"^(.+?[\s*])([A-Za-z_]\w*)\s*\((.*)\)$", s)
        if not m or "(" in m.group(1):
            continue
        ret, name, params = m.groups()
        types = [param_type(p) for p in split_params(params)]
        found.append((name, ret.strip(), types))
    return found


def known_differences(path):
    known = {}
    for line in pathlib.Path(path).read_text().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        name, kind, reason = (s.strip() for s in line.split("|", 2))
        known[name] = (kind, reason)
    return known


def generate(consts, enums, funcs, skip):
    """The check as C++ source, and which name each of its lines checks."""
    lines = ['#include "kernel/Kernel.h"', "#include <type_traits>", "",
             "template <class Platform, class Layer> struct SameRoutine {",
             "    static_assert(std::is_same_v<Platform, Layer>, \"routine types differ\");",
             "    static constexpr bool value = std::is_same_v<Platform, Layer>;", "};", "",
             "template <class T> constexpr long long AsValue(T v) { return (long long)v; }", ""]
    line_names = {}

    def add(name, line):
        lines.append(line)
        line_names[len(lines)] = name

    for name, value in consts + enums:
        if name not in skip:
            add(name, f"static_assert(AsValue({name}) == AsValue({value}), \"value of {name}\");")
    for name, ret, types in funcs:
        if name not in skip:
            params = ", ".join(t for t in types if t != "void")
            add(name, f"static_assert(SameRoutine<decltype(&{name}), {ret} (*)({params})>::value,"
                      f" \"type of {name}\");")
    return "\n".join(lines) + "\n", line_names


def macros(kbuild_include, names, work):
    """The names that the platform's headers define as function-like macros."""
    path = work / "macros.cpp"
    path.write_text('#include "kernel/Kernel.h"\n' + "".join(
        f"#ifdef {n}\n#warning ORVIK_MACRO {n}\n#endif\n" for n in sorted(names)))
    result = subprocess.run([CXX, "-std=c++20", "-fsyntax-only", f"-I{kbuild_include}",
                             "-isystem", DDK, str(path)], capture_output=True, text=True, env=ENV)
    return set(re.findall(r"ORVIK_MACRO (\w+)", result.stderr))


def compile_once(source, kbuild_include, work):
    path = work / "compare_interface.cpp"
    path.write_text(source)
    result = subprocess.run(
        [CXX, "-std=c++20", "-fsyntax-only", "-fno-exceptions", "-fno-rtti",
         "-fmax-errors=0", f"-I{kbuild_include}", "-isystem", DDK, str(path)],
        capture_output=True, text=True, env=ENV)
    return result.stderr


def main():
    layer_include, kbuild_include, known_path, work = sys.argv[1:5]
    if shutil.which(CXX) is None or not os.path.exists(f"{DDK}/ntddk.h"):
        print(f"SKIP: {CXX} or its kernel headers ({DDK}) are not installed; scripts/deps.sh"
              " installs gcc-mingw-w64-x86-64, g++-mingw-w64-x86-64 and mingw-w64-x86-64-dev")
        return 77
    work = pathlib.Path(work)
    work.mkdir(parents=True, exist_ok=True)
    text = ""
    for header in HEADERS:
        text += join_continuations(strip_comments(
            (pathlib.Path(layer_include) / "kernel" / header).read_text())) + "\n"
    consts, enums, funcs = constants(text), enumerators(text), routines(text)
    known = known_differences(known_path)

    # Each compile names what the platform's headers lack or define otherwise; the next
    # round leaves those out, until a round finds nothing new.
    routine_names = {n for n, *_ in funcs}
    function_macros = macros(kbuild_include, routine_names, work)
    found, skip, unexplained = {}, set(), []
    for _ in range(MAX_ROUNDS):
        source, line_names = generate(consts, enums, funcs, skip)
        errors = compile_once(source, kbuild_include, work)
        new = {}
        for line, message in re.findall(r"compare_interface\.cpp:(\d+):\d+: error: (.*)", errors):
            name = line_names.get(int(line))
            if name is None:
                if "routine types differ" not in message:
                    unexplained.append(f"line {line}: {message}")
                continue
            if name in new:
                continue
            if "was not declared" in message or "has not been declared" in message:
                undeclared = re.findall(r"'(\w+)'", message)
                if name in undeclared:
                    new[name] = "macro" if name in function_macros else "missing"
                else:
                    new[name] = "parameter type missing"
            elif "overloaded function" in message:
                new[name] = "overloaded"
            elif name in routine_names:
                new[name] = "type"
            else:
                new[name] = "value"
        if not new:
            break
        for name, kind in new.items():
            found.setdefault(name, kind)
        skip |= set(new)
    else:
        unexplained.append(f"still finding differences after {MAX_ROUNDS} rounds")
    # A routine the platform defines as a function-like macro is compared where the driver
    # calls it (the build of tvxbus.sys), not here.
    not_comparable = sorted(n for n, k in found.items() if k == "macro")
    found = {n: k for n, k in found.items() if k != "macro"}

    failed = False
    for name, kind in sorted(found.items()):
        if name in known and known[name][0] == kind:
            continue
        failed = True
        expected = f" (listed as {known[name][0]})" if name in known else ""
        print(f"FAIL: {name}: {kind} in the platform's headers{expected}")
    for message in unexplained:
        failed = True
        print(f"FAIL: {message}")
    for name in sorted(set(known) - set(found)):
        failed = True
        print(f"FAIL: {name} is listed in {known_path} but no longer differs")
    if failed:
        print(f"(generated check: {work / 'compare_interface.cpp'})")
        return 1
    print(f"{len(consts)} constants, {len(enums)} enumerators, {len(funcs)} routines compared; "
          f"{len(found)} listed differences; macros on the platform: {' '.join(not_comparable)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
