#!/usr/bin/env python3
"""Finds the coroutine forms that g++ 12 miscompiles (CONTRIBUTING.md,
"Coroutines"), as clang sees them: clang-query dumps the AST of every
function in the tree that holds a co_await, co_return or co_yield, and this
walks it. Prints file:line for each form found and exits 1; exits 2 when a
file could not be parsed, since a partial AST could hide a site.

  coroutine_check.py [-j N] [BUILD_DIR [FILE...]]  the tree (or those of its files), from BUILD_DIR's
                                                   compile_commands.json
  coroutine_check.py [-j N] --files F... -- ARGS   the given files, compiled with ARGS

The files are parsed N at a time (by default, one a processor): a file costs
a few seconds of clang. From the tree: each file that holds a coroutine; each
that includes a header holding a coroutine template, since every file that
instantiates one makes its own; one that includes each other header holding
a coroutine.
"""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
FOLDERS = ["KelvoCore", "router", "agents", "KelvoDaemon", "kelvod", "Orvane", "testing", "bench", "fuzz"]
KEYWORD = re.compile(rb"\bco_(await|return|yield)\b")
# Comments, strings and character literals: a keyword in them makes no coroutine.
NOT_CODE = re.compile(rb'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
INCLUDE = re.compile(rb'^[ \t]*#[ \t]*include[ \t]*[<"]([^>"\n]+)[>"]', re.M)
TEMPLATE = re.compile(rb"\btemplate\s*<")

MESSAGES = {
    "temporary": "a temporary in the same full-expression as a co_await (name it first)",
    "aggregate": "an aggregate built in the same full-expression as a co_await (name it first)",
    "closure": "a lambda with captures built in the same full-expression as a co_await (name it first)",
    "conditional": "?: makes an object in the same full-expression as a co_await (name it first)",
    "condition": "co_await in a condition (await into a named value, then test it)",
    "return": "co_return co_await (await into a named value, then co_return it)",
    "lambda": "a coroutine lambda with captures, called by hand (pass its inputs as parameters of a free function)",
}


def clang_query():
    for name in ("clang-query-14", "clang-query"):
        if shutil.which(name):
            return name
    sys.exit("coroutine check: clang-query is missing (Debian: clang-tools-14, in scripts/setup.sh)")


# --- the dump -------------------------------------------------------------

class Node:
    __slots__ = ("kind", "address", "text", "begin", "end", "children", "parent")

    def __init__(self, kind, address, text, begin, end):
        self.kind, self.address, self.text, self.begin, self.end = kind, address, text, begin, end
        self.children, self.parent = [], None


LINE = re.compile(r"^((?:[| ] )*)(?:[|`]-)?(.*)$")
HEAD = re.compile(r"^(\S+)(?: (0x[0-9a-f]+))?((?: (?:parent|prev) 0x[0-9a-f]+)*)(.*)$")
LOC = re.compile(r"^(?:col:(\d+)|line:(\d+):(\d+)|(.+):(\d+):(\d+)|<invalid sloc>)$")


class Locations:
    """clang's text dump writes each location relative to the one before
    it (only the column when file and line are unchanged)."""

    def __init__(self):
        self.file, self.line = None, 0

    def read(self, token):
        m = LOC.match(token)
        if not m:
            return None
        if token == "<invalid sloc>":
            return None
        if m.group(1):
            return (self.file, self.line, int(m.group(1)))
        if m.group(2):
            self.line = int(m.group(2))
            return (self.file, self.line, int(m.group(3)))
        self.file, self.line = m.group(4), int(m.group(5))
        return (self.file, self.line, int(m.group(6)))


def split_range(inner):
    # "<built-in>:1:1, col:5": the file name may hold "<" and ">".
    parts, depth, current = [], 0, ""
    for ch in inner:
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    parts.append(current.strip())
    return parts


def parse_node(body, locations):
    m = HEAD.match(body)
    kind, address, rest = m.group(1), m.group(2), m.group(4)
    begin = end = None
    if rest.startswith(" <"):
        depth, i = 0, 1
        for i in range(1, len(rest)):
            if rest[i] == "<":
                depth += 1
            elif rest[i] == ">":
                depth -= 1
                if depth == 0:
                    break
        parts = split_range(rest[2:i])
        begin = locations.read(parts[0])
        end = locations.read(parts[1]) if len(parts) > 1 else begin
        rest = rest[i + 1:]
        # A declaration's own location follows its range.
        token = rest.split(" ", 2)[1] if rest.startswith(" ") and len(rest.split(" ", 2)) > 1 else ""
        if token and not token.startswith("'") and locations.read(token) is not None:
            rest = rest[len(token) + 1:]
    return Node(kind, address, rest, begin, end)


def parse_dump(text):
    """The matches' trees, from clang-query's `set output dump`."""
    roots, stack, locations = [], [], None
    for raw in text.splitlines():
        if raw.startswith("Binding for "):
            locations, stack = Locations(), []
            continue
        if locations is None or not raw.strip() or raw.startswith("Match #") or raw.endswith(" matches.") or \
                raw.endswith(" match."):
            continue
        m = LINE.match(raw)
        prefix, body = m.group(1), m.group(2)
        depth = len(prefix) // 2 + (0 if body == raw else 1)
        if body == raw:
            depth = 0
        node = parse_node(body, locations)
        while len(stack) > depth:
            stack.pop()
        if stack:
            node.parent = stack[-1]
            stack[-1].children.append(node)
        else:
            roots.append(node)
        stack.append(node)
    return roots


# --- the forms ----------------------------------------------------------------

STATEMENTS = {
    "CompoundStmt", "IfStmt", "WhileStmt", "DoStmt", "ForStmt", "CXXForRangeStmt", "SwitchStmt", "CaseStmt",
    "DefaultStmt", "ReturnStmt", "CoreturnStmt", "DeclStmt", "NullStmt", "BreakStmt", "ContinueStmt", "CXXTryStmt",
    "CXXCatchStmt", "LabelStmt", "GotoStmt", "AttributedStmt", "CoroutineBodyStmt",
}
AWAITS = {"CoawaitExpr", "CoyieldExpr", "DependentCoawaitExpr"}
SEE_THROUGH = {"ImplicitCastExpr", "ParenExpr", "CXXFunctionalCastExpr", "CStyleCastExpr", "CXXStaticCastExpr",
               "ConstantExpr", "ExprWithCleanups"}
CALLS = {"CallExpr", "CXXMemberCallExpr", "CXXOperatorCallExpr", "CXXConstructExpr", "CXXTemporaryObjectExpr",
         "CXXUnresolvedConstructExpr", "UnresolvedLookupExpr", "ParenListExpr"}


def is_expr(node):
    return re.search(r"(Expr|Operator|Literal|Cleanups)$", node.kind) is not None


def is_coroutine(decl):
    return any(c.kind == "CoroutineBodyStmt" for c in decl.children)


def operands(node):
    """The nodes of an expression that its own evaluation makes: an await's
    operand but not the ready/suspend/resume calls clang adds, a lambda's
    captures but not its body."""
    if node.kind in AWAITS or node.kind == "CoreturnStmt":
        return node.children[:1]
    if node.kind == "LambdaExpr":
        return [c for c in node.children if is_expr(c)][: capture_count(node)]
    return node.children


def capture_count(lambda_node):
    # Children: the closure's class, one initialiser per capture, the body.
    return max(0, len([c for c in lambda_node.children if c.kind != "CXXRecordDecl"]) - 1)


def walk_expr(node):
    yield node
    for child in operands(node):
        yield from walk_expr(child)


def up(node):
    parent = node.parent
    while parent is not None and parent.kind in SEE_THROUGH:
        parent = parent.parent
    return parent


def down(node):
    while node.kind in SEE_THROUGH and node.children:
        node = node.children[0]
    return node


class Finder:
    def __init__(self):
        self.found = set()
        self.handoffs = set()  # the unit's references to a HANDOFF function, by address

    def report(self, node, form):
        if node.begin and node.begin[0]:
            self.found.add((node.begin[0], node.begin[1], form))

    # Declarations: a coroutine's body is checked; any other body only for
    # the lambdas in it.
    def decl(self, decl):
        for child in decl.children:
            if child.kind == "CoroutineBodyStmt":
                if child.children:
                    self.stmt(child.children[0], True)
            elif child.kind in STATEMENTS:
                self.stmt(child, False)

    def stmt(self, node, coroutine):
        if is_expr(node):
            self.full_expression(node, coroutine)
            return
        if node.kind == "CXXRecordDecl":
            return
        if node.kind.endswith("Decl"):
            for child in node.children:
                if is_expr(child):
                    self.full_expression(child, coroutine, owner=node)
            return
        if coroutine:
            for condition in conditions(node):
                for inner in walk_expr(condition) if is_expr(condition) else self.decl_exprs(condition):
                    if inner.kind in AWAITS:
                        self.report(inner, "condition")
            if node.kind == "CoreturnStmt" and node.children:
                for inner in walk_expr(node.children[0]):
                    if inner.kind in AWAITS:
                        self.report(node, "return")
        children = node.children[:1] if node.kind == "CoreturnStmt" else node.children
        for child in children:
            self.stmt(child, coroutine)

    def decl_exprs(self, stmt):
        for decl in stmt.children:
            for child in decl.children:
                if is_expr(child):
                    yield from walk_expr(child)

    def full_expression(self, root, coroutine, owner=None):
        nodes = list(walk_expr(root))
        for node in nodes:
            if node.kind == "LambdaExpr":
                self.lambda_expr(node)
        if not coroutine:
            return
        awaits = [n for n in nodes if n.kind in AWAITS]
        if not awaits:
            return
        # What the await itself makes is not in question: the awaited
        # object (its operand) and the value it gives.
        spared = set()
        for a in awaits:
            spared.add((a.begin, a.end))
            if a.children:
                spared.add((a.children[0].begin, a.children[0].end))
        for node in nodes:
            if node.kind == "InitListExpr" and not node.text.rstrip().endswith("]'"):
                holder = up(node)
                if holder is not None and (holder.kind == "CXXBindTemporaryExpr" or
                                           (holder is owner and " destroyed" in owner.text)):
                    self.report(node, "aggregate")
            elif node.kind == "LambdaExpr":
                holder = up(node)
                if holder is not None and holder.kind == "CXXBindTemporaryExpr":
                    self.report(node, "closure")
            elif node.kind == "CXXBindTemporaryExpr":
                holder = up(node)
                made = down(node.children[0]) if node.children else None
                if holder is None or made is None or made.kind in ("InitListExpr", "LambdaExpr"):
                    continue
                if (node.begin, node.end) in spared or made.kind in AWAITS:
                    continue
                if holder.kind in ("ConditionalOperator", "BinaryConditionalOperator"):
                    self.report(node, "conditional")
                elif holder.kind == "MaterializeTemporaryExpr":
                    if (holder.begin, holder.end) not in spared:
                        self.report(node, "temporary")
                elif holder.kind in CALLS or holder.kind.endswith("Decl") or holder.kind == "InitListExpr":
                    continue  # a by-value argument or a variable, made in place
                else:
                    self.report(node, "temporary")

    def lambda_expr(self, node):
        record = next((c for c in node.children if c.kind == "CXXRecordDecl"), None)
        if record is None:
            return
        for method in record.children:
            if method.kind in ("CXXMethodDecl", "FunctionTemplateDecl"):
                bodies = [method] + [c for c in method.children if c.kind == "CXXMethodDecl"]
                for body in bodies:
                    if is_coroutine(body) and capture_count(node) > 0 and not handed_to_spawn(node, self.handoffs):
                        self.report(node, "lambda")
                    self.decl(body)


# co_spawn keeps a callable it is handed in its own frame until the
# coroutine ends; these pass theirs on to it as they are. By full name: a
# function of the same name may call the closure by hand (the tests'
# IoThread::call does, and destroys it).
HANDOFF = ["::asio::co_spawn", "::kelvo::async::runUntilDone", "::kelvo::async::Task::start",
           "::kelvo::async::Serial::call", "::kelvo::async::Serial::spawn", "::kelvo::testing::FleetFixture::onFleet",
           "::kelvo::FleetServers::onStrand", "::kelvo::FleetRecovery::onStrand"]
# A template's call that its parameters resolve: each instantiation's says.
DEPENDENT = {"UnresolvedLookupExpr", "UnresolvedMemberExpr", "CXXDependentScopeMemberExpr"}


def handed_to_spawn(lambda_node, handoffs):
    """The closure goes, uninvoked, to co_spawn or a helper that passes it
    there: straight, or through a variable used for nothing else."""
    holder, child = lambda_node.parent, lambda_node
    while holder is not None and (holder.kind in SEE_THROUGH or
                                  holder.kind in ("MaterializeTemporaryExpr", "CXXBindTemporaryExpr")):
        holder, child = holder.parent, holder
    if holder is not None and holder.kind == "VarDecl" and holder.address:
        root = holder
        while root.parent is not None:
            root = root.parent
        # A lambda that captures the variable is no use of it: its body's are.
        uses = [n for n in walk_all(root) if n.kind == "DeclRefExpr" and f"Var {holder.address} " in n.text and
                (n.parent is None or n.parent.kind != "LambdaExpr")]
        return bool(uses) and all(argument_of_handoff(use, handoffs) for use in uses)
    return argument_of_handoff(lambda_node, handoffs)


def argument_of_handoff(node, handoffs):
    holder, child = node.parent, node
    while holder is not None and (holder.kind in SEE_THROUGH or holder.kind in (
            "MaterializeTemporaryExpr", "CXXBindTemporaryExpr", "CXXConstructExpr")):
        holder, child = holder.parent, holder
    if holder is None or holder.kind not in ("CallExpr", "CXXMemberCallExpr") or holder.children[0] is child:
        return False
    callee = down(holder.children[0])
    return callee.kind in DEPENDENT or callee.address in handoffs


def walk_all(node):
    yield node
    for child in node.children:
        yield from walk_all(child)


def conditions(node):
    flags = node.text.split()
    c = [x for x in node.children]
    if node.kind in ("IfStmt", "SwitchStmt"):
        i = ("has_init" in flags)
        n = 1 + ("has_var" in flags)
        return c[i:i + n]
    if node.kind == "WhileStmt":
        return c[: 1 + ("has_var" in flags)]
    if node.kind == "DoStmt":
        return c[1:2]
    if node.kind == "ForStmt":
        return [x for x in c[1:3] if x.kind != "<<<NULL>>>"]
    return []


# --- running clang ------------------------------------------------------------

MATCHER = ('functionDecl(isExpansionInFileMatching("{where}"), isDefinition(), '
           'hasDescendant(stmt(anyOf(coreturnStmt(), coawaitExpr(), coyieldExpr()))))')
# The references to a HANDOFF function, each instantiation's its own.
HANDOFF_NAMES = "hasAnyName(" + ", ".join(f'"{name}"' for name in HANDOFF) + ")"
HANDOFF_MATCHER = (f'expr(isExpansionInFileMatching("{{where}}"), anyOf(declRefExpr(to(namedDecl({HANDOFF_NAMES}))), '
                   f'memberExpr(member(namedDecl({HANDOFF_NAMES})))))')
MATCHES = re.compile(r"^\d+ match(?:es)?\.$", re.M)
HANDOFF_REFERENCE = re.compile(r'^Binding for "root":\n(?:DeclRefExpr|MemberExpr) (0x[0-9a-f]+) ', re.M)


# asio turns on its coroutines for g++ only; clang 14 has them too.
CLANG_ARGS = ["-DASIO_HAS_CO_AWAIT=1", "-Wno-unknown-warning-option", "-Wno-everything"]
DROPPED = {"-c": 0, "-o": 1, "-MD": 0, "-MMD": 0, "-MF": 1, "-MT": 1, "-MQ": 1, "-Winvalid-pch": 0}


def command(entry):
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])


def clang_args(entry, scratch):
    """The compile command of `entry` for clang: no outputs, and a g++
    precompiled header replaced by its text (clang cannot read it)."""
    args = command(entry)[1:]
    out, skip = [], 0
    for i, arg in enumerate(args):
        if skip:
            skip -= 1
            continue
        if arg in DROPPED:
            skip = DROPPED[arg]
            continue
        if os.path.realpath(os.path.join(entry["directory"], arg)) == os.path.realpath(entry["file"]):
            continue
        if i > 0 and args[i - 1] == "-include" and os.path.exists(arg + ".gch"):
            copy = os.path.join(scratch, str(abs(hash(arg))) + ".h")
            if not os.path.exists(copy):
                shutil.copyfile(arg, copy)
            arg = copy
        out.append(arg)
    return out


def run_query(path, args, where, directory):
    """The coroutines' dump, and the addresses of the references to a
    HANDOFF function in it (one parse, so the addresses are the dump's)."""
    command = [clang_query(), "-c", "set output dump", "-c", "match " + MATCHER.format(where=where),
               "-c", "match " + HANDOFF_MATCHER.format(where=where), path, "--"]
    done = subprocess.run(command + args + CLANG_ARGS, capture_output=True, text=True, errors="replace",
                          cwd=directory)
    errors = [line for line in done.stderr.splitlines() if " error: " in line or line.startswith("error:")]
    ends = list(MATCHES.finditer(done.stdout))
    if done.returncode != 0 or errors or len(ends) != 2:
        return None, "\n".join(errors[:10] or done.stderr.splitlines()[-5:])
    cut = ends[0].end()
    return (done.stdout[:cut], set(HANDOFF_REFERENCE.findall(done.stdout, cut))), None


def check(units, scope, jobs=None):
    """`units`: (path, compile arguments, working folder) each; `jobs` at a
    time, by default one a processor."""
    # clang-query's strings take no escapes: special characters go in brackets.
    where = "^" + "".join(f"[{c}]" if c in ".^$*+?()[]{}|-" else c for c in scope) + "/"
    finder, failures = Finder(), []
    with ThreadPoolExecutor(max_workers=jobs or os.cpu_count() or 2) as pool:
        results = pool.map(lambda u: run_query(u[0], u[1], where, u[2]), units)
        for (path, _, _), (result, error) in zip(units, results):
            if error is not None:
                failures.append(f"{os.path.relpath(path, ROOT)}: clang could not parse it:\n{error}")
                continue
            dump, finder.handoffs = result
            for root in parse_dump(dump):
                finder.decl(root)
    return finder.found, failures


# --- which files to parse -----------------------------------------------------

class Sources:
    """The tree's files, each read once, and what each unit includes."""

    def __init__(self, root, folders):
        self.root = root
        self.folders = tuple(os.path.join(root, folder) + os.sep for folder in folders)
        self.texts, self.codes, self.names, self.resolved = {}, {}, {}, {}

    def include_dirs(self, entry):
        """The folders of the tree that `entry`'s command searches for its
        includes: no file of the tree is found through any other."""
        dirs, args = [], command(entry)
        for i, arg in enumerate(args):
            for flag in ("-I", "-iquote", "-isystem"):
                if arg == flag and i + 1 < len(args):
                    dirs.append(args[i + 1])
                elif arg.startswith(flag) and len(arg) > len(flag):
                    dirs.append(arg[len(flag):])
        dirs = [os.path.realpath(os.path.join(entry["directory"], d)) for d in dirs]
        return tuple(d for d in dirs if d == self.root or d.startswith(self.root + os.sep))

    def inside(self, path):
        return path.startswith(self.folders)

    def text(self, path):
        if path not in self.texts:
            with open(path, "rb") as f:
                self.texts[path] = f.read()
        return self.texts[path]

    def code(self, path):
        if path not in self.codes:
            self.codes[path] = NOT_CODE.sub(b" ", self.text(path))
        return self.codes[path]

    def included(self, unit, dirs):
        """The tree's files that `unit` includes, directly or not, as its
        compile command finds them; an include under any #if counts."""
        seen, todo = set(), [unit]
        while todo:
            path = todo.pop()
            if path not in self.names:
                self.names[path] = [n.decode(errors="replace") for n in INCLUDE.findall(self.text(path))]
            for name in self.names[path]:
                header = self.resolve(os.path.dirname(path), name, dirs)
                if header is not None and header not in seen:
                    seen.add(header)
                    todo.append(header)
        return seen

    def resolve(self, here, name, dirs):
        key = (here, name, dirs)
        if key not in self.resolved:
            self.resolved[key] = None
            for folder in (here,) + dirs:
                candidate = os.path.join(folder, name)
                if os.path.isfile(candidate):
                    candidate = os.path.realpath(candidate)
                    self.resolved[key] = candidate if self.inside(candidate) else None
                    break
        return self.resolved[key]


def coroutine_in_template(code):
    """Whether a coroutine keyword in `code` stands in a template's body (its
    own or an enclosing class's): each unit that instantiates it makes it
    anew, with its own types."""
    templated, starts, parens = [False], [0], [0]
    for m in re.finditer(rb"[{};()\[\]]|\bco_(?:await|return|yield)\b", code):
        token = m.group()
        if token in (b"(", b"["):
            parens[-1] += 1
        elif token in (b")", b"]"):
            parens[-1] -= 1
        elif token == b"{":
            # A body's head runs from the end of the declaration before it.
            templated.append(templated[-1] or TEMPLATE.search(code, starts[-1], m.start()) is not None)
            starts.append(m.end())
            parens.append(0)
        elif token == b"}":
            if len(starts) > 1:
                templated.pop()
                starts.pop()
                parens.pop()
            starts[-1] = m.end()
        elif token == b";":
            if parens[-1] == 0:
                starts[-1] = m.end()
        elif templated[-1]:
            return True
    return False


def tree_units(build_dir, scratch, only=None, root=ROOT, folders=FOLDERS):
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = {os.path.realpath(os.path.join(e["directory"], e["file"])): e for e in json.load(f)}
    sources = Sources(root, folders)
    inside = sorted(s for s in entries if sources.inside(s))
    units = {s for s in inside if KEYWORD.search(sources.code(s))}
    included = {s: sources.included(s, sources.include_dirs(entries[s])) for s in inside}
    headers = []
    for folder in folders:
        for top, _, files in os.walk(os.path.join(root, folder)):
            headers += [os.path.join(top, f) for f in files if f.endswith(".h")]
    for header in sorted(os.path.realpath(h) for h in headers):
        code = sources.code(header)
        if not KEYWORD.search(code):
            continue
        users = [s for s in inside if header in included[s]]
        if not users:
            print(f"coroutine check: no file includes {os.path.relpath(header, root)}; it is not checked",
                  file=sys.stderr)
        elif coroutine_in_template(code):
            units.update(users)
        elif units.isdisjoint(users):
            units.add(users[0])
    if only:
        units &= only
    return [(u, clang_args(entries[u], scratch), entries[u]["directory"]) for u in sorted(units)]


def main(argv):
    jobs = None
    if len(argv) > 2 and argv[1] == "-j":
        jobs = int(argv[2])
        argv = argv[:1] + argv[3:]
    if "--files" in argv:
        i = argv.index("--files")
        cut = argv.index("--") if "--" in argv else len(argv)
        paths = [os.path.realpath(p) for p in argv[i + 1:cut]]
        units = [(p, argv[cut + 1:], os.getcwd()) for p in paths]
        found, failures = check(units, os.path.commonpath([os.path.dirname(p) for p in paths]), jobs)
    else:
        build_dir = os.path.realpath(argv[1] if len(argv) > 1 else os.path.join(ROOT, "build"))
        if not os.path.exists(os.path.join(build_dir, "compile_commands.json")):
            sys.exit(f"coroutine check: {build_dir}/compile_commands.json is missing; configure with cmake first")
        only = {os.path.realpath(p) for p in argv[2:]}
        with tempfile.TemporaryDirectory() as scratch:
            found, failures = check(tree_units(build_dir, scratch, only), ROOT, jobs)
    for failure in failures:
        print(failure, file=sys.stderr)
    for path, line, form in sorted(found):
        print(f"{os.path.relpath(path, ROOT)}:{line}: {MESSAGES[form]}", flush=True)
    if failures:
        return 2
    if found:
        print(f"coroutine check: {len(found)} forms that g++ 12 miscompiles (CONTRIBUTING.md, Coroutines)",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
