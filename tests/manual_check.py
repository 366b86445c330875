#!/usr/bin/env python3
"""Checks of a manual page, kaltro.1 or kaltro-query.1, against its program.

  manual_check.py warnings PAGE            the page renders without a warning
  manual_check.py messages PAGE SRCDIR     every console text of SRCDIR/**/*.cpp is in DIAGNOSTICS
  manual_check.py selftest PAGE SRCDIR     the messages check notices a dropped, new or stale text
  manual_check.py examples PAGE PROGRAM... the output under EXAMPLES is what the programs print

Which texts are messages. The program keeps its texts as named constants in src/**/*.cpp:
`const char *const kName = "...";` and arrays `const char *const kName[] = {"...", ...};`.
Every such constant is a console text, except the ones that lay out a file or name one
(FILE_CONSTANTS below), which are checked against the FILES section instead. Also taken as
console texts: string literals that a function returns (the debug level BADDEBUG, true and
false of the echo) and literals written straight into a con() call. A new constant is thus a
message until it is documented, or listed here as a file constant.

How a text is matched. The C escapes are decoded; the line ends CR and LF split a text into
lines, and the blanks at either end of a line are not compared (a page cannot show them).
Each line must appear in the section, as man renders it, character for character, with
each printf-style placeholder (%s, %d, %i, %D, %10D, %f) standing for one italic word of
the page, or for an example value: a number for %d, %i and %D, a decimal number for %f, a
word without blanks for %s. The page is rendered with "-" as a hyphen and "'" as a closing
quote, so a text only matches where the page writes \\- and \\(aq, as a reader copying a
command or a message from the terminal needs.

The other way round, every message that DIAGNOSTICS lists (the tag line of each entry and
each line of its displays) must be made of the program's texts, so that a message the
program no longer prints is noticed too.
"""

import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

# Constants that lay out the page files and the control file, or name a file.
FILE_CONSTANTS = {
    "kConfigName", "kControlSuffix", "kTempSuffix",
    "kPageStartLine", "kPageSizeLine", "kPageBreak", "kPageHeaderFormat", "kPageSuffix",
    "kControlHeader", "kControlMaxPrime", "kControlLastPage", "kControlPageSize",
    "kControlLastSize", "kControlHeaderFormat", "kControlValueFormat",
}

ITALIC_ON, ITALIC_OFF = "\x01", "\x02"
ITALIC_WORD = ITALIC_ON + "[^" + ITALIC_ON + ITALIC_OFF + "]+" + ITALIC_OFF
PLACEHOLDER = re.compile(r"%%|%[-+ 0#]*[0-9]*(?:\.[0-9]+)?([sdiDf])")
PLACEHOLDER_VALUE = {
    "s": "(?:" + ITALIC_WORD + "|[^\\s" + ITALIC_ON + ITALIC_OFF + "]+)",
    "d": "(?:" + ITALIC_WORD + "|-?[0-9]+)",
    "i": "(?:" + ITALIC_WORD + "|-?[0-9]+)",
    "D": "(?:" + ITALIC_WORD + "|-?[0-9]+)",
    "f": "(?:" + ITALIC_WORD + "|-?[0-9]+\\.[0-9]+)",
}

# Makes a hyphen and an apostrophe look different from "\-" and "\(aq" in the rendering.
STRICT_PRELUDE = ".char - \\[u2010]\n.char ' \\[u2019]\n"


def fail(lines):
    for line in lines:
        print(line)
    sys.exit(1)


def need_tool(name, package):
    if shutil.which(name) is None:
        fail([f"{name} not found: install the Debian package {package}"])


# ---- the page -----------------------------------------------------------------------------

def render(page_text):
    """Renders the page for a terminal of unlimited width, without hyphenation; italic
    runs are marked ITALIC_ON ... ITALIC_OFF, bold is dropped."""
    need_tool("groff", "groff-base")
    lines = page_text.split("\n")
    # Right after the title line: the macro package sets its own mapping of the two there.
    at = next((i + 1 for i, l in enumerate(lines) if l.startswith(".TH")), 0)
    text = "\n".join(lines[:at] + [STRICT_PRELUDE.rstrip("\n")] + lines[at:])
    out = subprocess.run(
        ["groff", "-man", "-Tutf8", "-P-c", "-rLL=5000n", "-rHY=0"],
        input=text.encode(), capture_output=True, check=True).stdout.decode("utf-8")
    plain, italic, i = [], False, 0
    while i < len(out):
        ch, is_italic = out[i], False
        if i + 2 < len(out) and out[i + 1] == "\b":
            under, ch = out[i], out[i + 2]
            is_italic = under == "_" and ch != "_"
            i += 3
            while i + 1 < len(out) and out[i] == "\b":  # bold italic: more overstrikes
                i += 2
        else:
            i += 1
        if ch == "\n" or ch == " ":
            is_italic = False
        if is_italic != italic:
            plain.append(ITALIC_ON if is_italic else ITALIC_OFF)
            italic = is_italic
        plain.append(ch)
    return "".join(plain)


def section(rendered, name):
    """The rendered text of one section, from its heading to the next one."""
    lines = rendered.split("\n")
    heading = re.compile(r"^[A-Z][A-Z ]*$")
    try:
        start = lines.index(name)
    except ValueError:
        fail([f"the manual has no section {name}"])
    end = next((j for j in range(start + 1, len(lines)) if heading.match(lines[j])), len(lines))
    return "\n".join(lines[start + 1:end])


# ---- the source ---------------------------------------------------------------------------

def strip_comments(code):
    """C++ source without its comments; string and character literals stay as they are,
    and every newline stays, so line numbers keep."""
    out, i, n = [], 0, len(code)
    while i < n:
        c = code[i]
        if code.startswith("//", i):
            while i < n and code[i] != "\n":
                i += 1
        elif code.startswith("/*", i):
            j = code.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * code.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and code[j] != c:
                j += 2 if code[j] == "\\" else 1
            out.append(code[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ESCAPES = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\", '"': '"', "'": "'", "0": "\0",
           "a": "\a", "b": "\b", "f": "\f", "v": "\v", "?": "?"}


def decode(body):
    return re.sub(r"\\(.)", lambda m: ESCAPES.get(m.group(1), m.group(1)), body)


def until_semicolon(code, pos):
    """The text from pos to the next ';' that stands outside a literal."""
    j = pos
    while j < len(code) and code[j] != ";":
        if code[j] == '"':
            m = LITERAL.match(code, j)
            j = m.end() if m else j + 1
        else:
            j += 1
    return code[pos:j]


def balanced(code, open_at):
    """The text inside the parentheses that open at code[open_at]."""
    depth, j = 0, open_at
    while j < len(code):
        if code[j] == '"':
            m = LITERAL.match(code, j)
            j = m.end() if m else j + 1
            continue
        if code[j] == "(":
            depth += 1
        elif code[j] == ")":
            depth -= 1
            if depth == 0:
                return code[open_at + 1:j]
        j += 1
    return code[open_at + 1:]


def split_top_level(init):
    """The elements of a brace initializer, split at the commas outside literals."""
    parts, depth, cur, j = [], 0, [], 0
    while j < len(init):
        ch = init[j]
        if ch == '"':
            m = LITERAL.match(init, j)
            end = m.end() if m else j + 1
            cur.append(init[j:end])
            j = end
            continue
        if ch in "{(":
            depth += 1
        elif ch in "})":
            depth -= 1
        if ch == "," and depth == 1:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(ch)
        j += 1
    parts.append("".join(cur))
    return parts


DEFINITION = re.compile(r"\bconst\s+char\s*\*\s*const\s+(\w+)\s*(\[[^\]]*\])?\s*=")
RETURN = re.compile(r"\breturn\b")
CON_CALL = re.compile(r"\bcon\s*\(")


# Which texts belong to which manual page. kaltro-query.1 covers the sources of kaltro-query
# and of its read library (store*.cpp), and the reasons of kaltro's readers that it prints
# too: the constants that the named functions of a library source return. kaltro.1 covers
# every other source. The page's file name says which.
QUERY_SOURCES = ("query*.cpp", "store*.cpp")
QUERY_SHARED = {"page_file.cpp": ["readPageText", "pageSizeWrong"], "control_file.cpp": ["controlProblem"]}


def program_of(page):
    return os.path.basename(page).rsplit(".", 1)[0]


def function_names(code, function):
    """The names of the constants used in the body of a function defined in code."""
    m = re.search(r"\b" + function + r"\s*\([^)]*\)\s*\{", code)
    if not m:
        fail([f"no function {function} found"])
    depth, j = 0, m.end() - 1
    while j < len(code):
        depth += {"{": 1, "}": -1}.get(code[j], 0)
        if depth == 0:
            break
        j += 1
    return set(re.findall(r"\bk[A-Z]\w*", code[m.end():j]))


def source_texts(srcdir, program="kaltro"):
    """Every text of the program: (name, where, text, is_file_constant)."""
    files = sorted(glob.glob(os.path.join(srcdir, "**", "*.cpp"), recursive=True))
    if not files:
        fail([f"no source files in {srcdir}"])
    query = {path for sources in QUERY_SOURCES for path in glob.glob(os.path.join(srcdir, sources))}
    texts, names = [], set()
    for path in files:
        code = strip_comments(open(path, encoding="utf-8").read())
        rel = os.path.relpath(path, os.path.dirname(os.path.abspath(srcdir)))
        own = (path in query) == (program == "kaltro-query")
        shared = set()
        if program == "kaltro-query":
            for function in QUERY_SHARED.get(os.path.basename(path), []):
                shared |= function_names(code, function)

        def where(pos):
            return f"{rel}:{code.count(chr(10), 0, pos) + 1}"

        for m in DEFINITION.finditer(code):
            name, is_array = m.group(1), m.group(2) is not None
            names.add(name)
            if not own and name not in shared:
                continue
            init = until_semicolon(code, m.end())
            elements = split_top_level(init) if is_array else [init]
            for k, element in enumerate(elements):
                bodies = LITERAL.findall(element)
                if bodies:
                    label = f"{name}[{k}]" if is_array else name
                    texts.append((label, where(m.start()), decode("".join(bodies)),
                                  name in FILE_CONSTANTS))
        if not own:
            continue
        for m in RETURN.finditer(code):
            for body in LITERAL.findall(until_semicolon(code, m.end())):
                texts.append(("returned", where(m.start()), decode(body), False))
        for m in CON_CALL.finditer(code):
            for body in LITERAL.findall(balanced(code, m.end() - 1)):
                texts.append(("in con()", where(m.start()), decode(body), False))
    stale = sorted(FILE_CONSTANTS - names)
    return texts, stale


# ---- matching -----------------------------------------------------------------------------

def pattern(line):
    out, pos = [], 0
    for m in PLACEHOLDER.finditer(line):
        out.append(re.escape(line[pos:m.start()]))
        out.append("%" if m.group(0) == "%%" else PLACEHOLDER_VALUE[m.group(1)])
        pos = m.end()
    out.append(re.escape(line[pos:]))
    return re.compile("".join(out))


def text_lines(text):
    return [piece.strip(" ") for piece in re.split(r"[\r\n]+", text) if piece.strip(" ")]


def c_literal(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\r", "\\r") \
        .replace("\n", "\\n").replace("\t", "\\t") + '"'


def listed_messages(page_text):
    """The messages that DIAGNOSTICS lists, as rendered: the tag line of every entry (the
    line after .TP) and every line of its displays (.EX to .EE)."""
    source = page_text.split("\n.SH DIAGNOSTICS", 1)[-1].split("\n.SH ", 1)[0].split("\n")
    picked, in_display = [], False
    for k, line in enumerate(source):
        if line == ".EX":
            in_display = True
        elif line == ".EE":
            in_display = False
        elif in_display or (k > 0 and source[k - 1] == ".TP"):
            picked.append(line)
    doc = ".TH X 1\n.SH LISTED\n.nf\n" + "\n".join(picked) + "\n.fi\n.SH END\n"
    return [l.strip(" ") for l in section(render(doc), "LISTED").split("\n") if l.strip(" ")]


def composed(line, patterns):
    """Whether the line is a sequence of program texts, blanks between them."""
    def rest(pos):
        if pos == len(line):
            return True
        return any(m and m.end() > pos and rest(len(line) - len(line[m.end():].lstrip(" ")))
                   for m in (p.match(line, pos) for p in patterns))
    return rest(0)


def check_messages(page_text, srcdir, program):
    """Returns the list of problems, empty when every text is documented and every message
    that the page lists is one the program prints."""
    rendered = render(page_text)
    sections = {"DIAGNOSTICS": section(rendered, "DIAGNOSTICS"), "FILES": section(rendered, "FILES")}
    texts, stale = source_texts(srcdir, program)
    for name in stale:
        print(f"note: FILE_CONSTANTS names {name}, which src/ no longer defines")
    problems = []
    counts = {"DIAGNOSTICS": 0, "FILES": 0}
    for label, where, text, is_file in texts:
        target = "FILES" if is_file else "DIAGNOSTICS"
        counts[target] += 1
        missing = [line for line in text_lines(text) if not pattern(line).search(sections[target])]
        if missing:
            problems.append(f"{where} {label} {c_literal(text)}: not in {target}: "
                            + ", ".join(c_literal(line) for line in missing))
    if counts["DIAGNOSTICS"] == 0:
        problems.append(f"no message text found in {srcdir}")
    patterns = [pattern(line) for _, _, text, is_file in texts if not is_file
                for line in text_lines(text)]
    for line in listed_messages(page_text):
        if not composed(line, patterns):
            shown = line.replace(ITALIC_ON, "<").replace(ITALIC_OFF, ">")
            problems.append(f"DIAGNOSTICS lists {shown!r}, which the program never prints")
    return problems, counts


def cmd_messages(page, srcdir):
    problems, counts = check_messages(open(page, encoding="utf-8").read(), srcdir, program_of(page))
    if problems:
        fail([f"{len(problems)} text(s) of the program are missing from {page}:"] + problems
             + ["Document each message under DIAGNOSTICS (literal text in bold, each value in "
                "italics); a new constant that lays out a file goes into FILE_CONSTANTS of "
                "this script and is documented under FILES."])
    print(f"{counts['DIAGNOSTICS']} message texts found in DIAGNOSTICS, "
          f"{counts['FILES']} file texts in FILES")


# For the self-test of each page: the start of the tag line of one of its messages, the
# constant of that message, and the name of a source file that would belong to the program.
SELFTEST = {"kaltro": ("\\fBtime out:", "kTimeOut", "added.cpp"),
            "kaltro-query": ("\\fBno command given", "kNoCommand", "query_added.cpp")}


def cmd_selftest(page, srcdir):
    program = program_of(page)
    tag, constant, added = SELFTEST[program]
    page_text = open(page, encoding="utf-8").read()
    problems, _ = check_messages(page_text, srcdir, program)
    if problems:
        fail(["the manual does not pass the messages check itself:"] + problems)
    errors = []
    # A message dropped from the page: its tag line.
    dropped = [l for l in page_text.split("\n") if not l.startswith(tag)]
    if len(dropped) != len(page_text.split("\n")) - 1:
        errors.append(f"the page has no single tag line for the {constant} message")
    problems, _ = check_messages("\n".join(dropped), srcdir, program)
    if not any(constant in p for p in problems):
        errors.append(f"dropping the {constant} line gave: " + repr(problems))
    # A message the program does not print, listed on the page.
    listed = page_text.replace("\n.SH DIAGNOSTICS\n",
                               "\n.SH DIAGNOSTICS\n.TP\n\\fBERROR: never printed\\fP\nBody.\n", 1)
    problems, _ = check_messages(listed, srcdir, program)
    if len(problems) != 1 or "ERROR: never printed" not in problems[0]:
        errors.append("listing a message the program never prints gave: " + repr(problems))
    # A message added to the program: a new constant and a new literal in a con() call.
    with tempfile.TemporaryDirectory() as tmp:
        for path in glob.glob(os.path.join(srcdir, "**", "*.cpp"), recursive=True):
            shutil.copy(path, tmp)
        with open(os.path.join(tmp, added), "w") as f:
            f.write('// "a quote in a comment" con("not code")\n'
                    'const char *const kAdded = "ERROR: brand new %s\\r\\n";\n'
                    'void f() { con("written inline\\n\\r"); }\n')
        problems, _ = check_messages(page_text, tmp, program)
        if len(problems) != 2 or "brand new" not in problems[0] or "inline" not in problems[1]:
            errors.append("adding two messages to the source gave: " + repr(problems))
    if errors:
        fail(["the messages check does not notice drift:"] + errors)
    print("the messages check notices a dropped, an added and a stale message")


# ---- rendering warnings -------------------------------------------------------------------

def cmd_warnings(page):
    need_tool("groff", "groff-base")
    need_tool("man", "man-db")
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MANPAGER="cat", PAGER="cat")
    runs = [["groff", "-man", "-ww", "-z", page],
            ["groff", "-man", "-ww", "-z", "-Tutf8", page],
            ["groff", "-man", "-ww", "-z", "-Tascii", page],
            ["man", "--warnings", "-l", page]]
    problems = []
    for run in runs:
        r = subprocess.run(run, capture_output=True, env=env)
        if r.returncode != 0 or r.stderr.strip():
            problems.append(f"{' '.join(run)}: exit status {r.returncode}")
            problems += ["  " + l for l in r.stderr.decode(errors="replace").splitlines()]
        elif run[0] == "man" and b"DIAGNOSTICS" not in r.stdout:
            problems.append(f"{' '.join(run)}: no DIAGNOSTICS section in its output")
    if problems:
        fail([f"{page} does not render cleanly:"] + problems)
    print(f"{page} renders without warnings ({len(runs)} renderings)")


# ---- examples -----------------------------------------------------------------------------

SECONDS = re.compile(r"sec: [0-9]+\.[0-9]{6}")


def example_blocks(page_text):
    """The shell sessions of EXAMPLES, one for each display (.EX to .EE) of the section:
    lists of (command, expected output lines)."""
    source = page_text.split("\n.SH EXAMPLES", 1)[-1].split("\n.SH ", 1)[0]
    blocks = []
    for display in re.findall(r"^\.EX\n(.*?)^\.EE$", source, re.S | re.M):
        text = render(".TH X 1\n.SH EXAMPLES\n.EX\n" + display + ".EE\n.SH END\n")
        text = section(text, "EXAMPLES").replace(ITALIC_ON, "").replace(ITALIC_OFF, "")
        block = []
        for line in text.split("\n"):
            body = line.strip()
            if body.startswith("$ "):
                block.append((body[2:], []))
            elif body and block:
                block[-1][1].append(body)
        blocks.append(block)
    return blocks


def cmd_examples(page, programs):
    """Runs the sessions one after the other, each going on where the one before it left off
    (in the same home directory and the same current directory), with the programs on the
    PATH under their own names."""
    problems, checked = [], 0
    with tempfile.TemporaryDirectory() as home:
        bindir = os.path.join(home, ".bin")
        os.mkdir(bindir)
        for program in programs:
            os.symlink(os.path.abspath(program), os.path.join(bindir, os.path.basename(program)))
        cwd_file = os.path.join(bindir, "cwd")
        with open(cwd_file, "w") as f:
            f.write(home)
        env = dict(os.environ, HOME=home, PATH=bindir + os.pathsep + os.environ["PATH"],
                   COLUMNS="80")
        for block in example_blocks(open(page, encoding="utf-8").read()):
            if not any(out for _, out in block):
                continue  # a run whose end the page does not show, such as the endless one
            script = [f"cd \"$(cat {shlex.quote(cwd_file)})\"", "ls() { command ls -C \"$@\"; }"]
            for command, _ in block:
                script.append(f"printf '%s\\n' {shlex.quote('$ ' + command)}")
                script.append(command + " </dev/null")
            script.append(f"pwd > {shlex.quote(cwd_file)}")
            r = subprocess.run(["sh", "-c", "\n".join(script)], capture_output=True, env=env,
                               timeout=60)
            actual = [l.strip() for l in r.stdout.decode().replace("\r", "").split("\n")
                      if l.strip()]
            expected = []
            for command, out in block:
                expected += ["$ " + command] + out
            if [SECONDS.sub("sec: S", l) for l in actual] != \
                    [SECONDS.sub("sec: S", l) for l in expected]:
                problems.append("the example that begins with $ " + block[0][0] + ":")
                problems += ["  expected: " + l for l in expected]
                problems += ["  actual:   " + l for l in actual]
            checked += 1
    if checked == 0:
        problems.append("no example with console output found under EXAMPLES")
    if problems:
        fail(["the examples of the manual differ from what the programs print:"] + problems)
    print(f"{checked} example sessions print what the manual shows")


def main(argv):
    usage = __doc__.split("\n\n")[1]
    if len(argv) < 3:
        fail([usage])
    mode, page = argv[1], argv[2]
    if mode == "warnings" and len(argv) == 3:
        cmd_warnings(page)
    elif mode == "messages" and len(argv) == 4:
        cmd_messages(page, argv[3])
    elif mode == "selftest" and len(argv) == 4:
        cmd_selftest(page, argv[3])
    elif mode == "examples" and len(argv) >= 4:
        cmd_examples(page, argv[3:])
    else:
        fail([usage])


if __name__ == "__main__":
    main(sys.argv)
