#!/usr/bin/env bash
# Fails when a class or struct name is defined in more than one library linked into
# the engine program (haengine), listing each with its libraries: two definitions of
# one name in one program are one name for the linker (its inline members, its
# vtable), and whichever it keeps, one library calls the other's code.
#   scripts/one_definition.sh [TREE]     (TREE defaults to the checkout)
# The program is add_executable(haengine ...) with its target_link_libraries; a library
# is an ha_library() call (DEPS and PRIVATE_DEPS count), its sources those below its
# folder's src/ and include/. A name counts with its namespaces and enclosing classes;
# what an unnamed namespace or a function body defines is private to its file.
# TREE/scripts/one_definition.allow lists the names still defined twice, "<name> <why>"
# a line: an entry without a reason, or one no longer defined twice, fails too, so the
# list only shrinks.
set -euo pipefail
tree=${1:-"$(dirname "$0")/.."}
cd "$tree"
exec python3 - <<'EOF'
import os, re, sys

prune = {"build", ".git"}
libs, program = {}, set()
call = re.compile(r"\b(ha_library|add_executable|target_link_libraries)\s*\(([^)]*)\)")
for root, dirs, files in os.walk("."):
    dirs[:] = sorted(d for d in dirs if not (root == "." and d in prune))
    if "CMakeLists.txt" not in files:
        continue
    text = re.sub(r"#[^\n]*", "", open(os.path.join(root, "CMakeLists.txt"), errors="replace").read())
    for kind, args in call.findall(text):
        w = args.split()
        if not w:
            continue
        if kind == "ha_library":
            deps = [d for d in w[2:] if d not in ("DEPS", "PRIVATE_DEPS")]
            libs[w[0]] = (os.path.normpath(root), deps)
        elif kind == "target_link_libraries" and w[0] == "haengine":
            program.update(d for d in w[1:] if d not in ("PRIVATE", "PUBLIC", "INTERFACE"))

linked, todo = set(), sorted(program)
while todo:
    name = todo.pop()
    if name in linked or name not in libs:
        continue
    linked.add(name)
    todo.extend(libs[name][1])

noise = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
token = re.compile(r"::|\[\[|\]\]|[A-Za-z_]\w*|\S")

def named(toks, i):
    # class [[attr]] MACRO(...) a::b final : bases {  -> "a::b"; None when no body follows
    while i < len(toks) and toks[i] == "[[":
        while i < len(toks) and toks[i] != "]]":
            i += 1
        i += 1
    if i + 1 < len(toks) and re.fullmatch(r"[A-Z][A-Z0-9_]*", toks[i]) and toks[i + 1] == "(":
        depth, i = 0, i + 1
        while i < len(toks):
            depth += toks[i] == "("
            depth -= toks[i] == ")"
            i += 1
            if depth == 0:
                break
    parts = []
    while i < len(toks) and re.fullmatch(r"[A-Za-z_]\w*", toks[i]):
        parts.append(toks[i])
        if i + 1 < len(toks) and toks[i + 1] == "::":
            i += 2
        else:
            i += 1
            break
    if not parts:
        return None
    if i < len(toks) and toks[i] == "final":
        i += 1
    if i < len(toks) and toks[i] == "{":
        return "::".join(parts)
    if i < len(toks) and toks[i] == ":":
        depth = 0
        while i < len(toks):
            t = toks[i]
            if t == "<":
                depth += 1
            elif t == ">":
                depth -= 1
            elif depth == 0 and t == "{":
                return "::".join(parts)
            elif depth == 0 and t in (";", "(", ")", "=", "}"):
                return None
            i += 1
    return None

def opened(head):
    defs = [h for h in head if isinstance(h, tuple)]
    words = [h for h in head if isinstance(h, str)]
    if defs:
        name = defs[-1][1]
        return ("class", name)
    if words and words[0] == "inline":
        words = words[1:]
    if words and words[0] == "namespace":
        rest = [w for w in words[1:] if w != "::"]
        return ("ns", "::".join(rest)) if rest else ("anon", "")
    if words[:2] == ["extern", '""']:
        return ("extern", "")
    return ("other", "")

def scan(path):
    # The definitions of one file with their enclosing namespaces and classes.
    text = open(path, errors="replace").read()
    text = re.sub(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", "", text, flags=re.M)
    text = noise.sub(lambda m: " " if m.group(0).startswith("/") else '""', text)
    toks = token.findall(text)
    scopes, out, head = [], [], []
    for i, t in enumerate(toks):
        if t == "{":
            s = opened(head)
            if s[0] == "class":
                outer = [n for k, n in scopes if k in ("ns", "class")]
                out.append("::".join(outer + [s[1]]))
            scopes.append(s)
            head = []
        elif t == "}":
            if scopes:
                scopes.pop()
            head = []
        elif t == ";":
            head = []
        else:
            head.append(t)
            if t in ("class", "struct") and not (len(head) > 1 and head[-2] == "enum") \
                    and all(k in ("ns", "class", "extern") for k, _ in scopes):
                name = named(toks, i + 1)
                if name:
                    head.append(("def", name))
    return out

where = {}
for lib in sorted(linked):
    folder = libs[lib][0]
    for sub in ("src", "include"):
        for root, dirs, files in os.walk(os.path.join(folder, sub)):
            dirs.sort()
            for f in sorted(files):
                if f.endswith((".c", ".cc", ".cpp", ".h", ".hpp")):
                    for name in scan(os.path.join(root, f)):
                        where.setdefault(name, set()).add(lib)
twice = {n: sorted(l) for n, l in where.items() if len(l) > 1}

allowed, bad = {}, []
allow = os.path.join("scripts", "one_definition.allow")
if os.path.exists(allow):
    for n, line in enumerate(open(allow), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        name, _, why = line.partition(" ")
        if not why.strip():
            bad.append(f"{allow}:{n}: {name}: no reason given")
        allowed[name] = n
for name in sorted(twice):
    if name not in allowed:
        bad.append(f"{name}: defined in {' '.join(twice[name])}")
for name, n in sorted(allowed.items()):
    if name not in twice:
        bad.append(f"{allow}:{n}: {name} is defined once now: remove its line")
for b in bad:
    print(b)
if bad:
    print("one_definition: one class or struct name, one definition in the engine program (see above)", file=sys.stderr)
    sys.exit(1)
EOF
