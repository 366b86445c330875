#!/usr/bin/env python3
"""Checks of the bash completions of kaltro and kaltro-query, sourced in bash.

  completion_check.py cases COMPLETIONS_DIR
      the words offered at each position of a table of command lines
  completion_check.py coverage COMPLETIONS_DIR KALTRO_MANUAL KALTRO_QUERY
      every command word and option of kaltro's synopsis, and every command, option and
      command's flag of kaltro-query --help, is offered

A command line of the table is completed at its end: the text after the last blank (or
after an =, which bash splits off as a word of its own) is the word being completed (empty
when the line ends in a blank, the = itself when it ends in one). Each runs in a fresh bash
without start-up files, in a directory that holds the directories store1 (with inner.svg,
prime0000.klt and sub/deep.svg) and stuff and the files notes.txt, new.svg and OLD.SVG, so
that the completion of a directory or a file name is seen.
"""

import os
import re
import subprocess
import sys
import tempfile

# (command line, the words offered, sorted); the line is completed at its end.
CASES = [
    # kaltro: the command word, then the options of G and their values.
    ("kaltro ", "--help -ver G"),
    ("kaltro -", "--help -ver"),
    ("kaltro G", "G"),
    ("kaltro G ", "-c -d -f -i -m -p -t"),
    ("kaltro G -", "-c -d -f -i -m -p -t"),
    ("kaltro G -i ", "-c -d -f -i -m -p -t"),
    ("kaltro G -m ", ""),
    ("kaltro G -t 5 -", "-c -d -f -i -m -p -t"),
    ("kaltro G -c no", "notes.txt"),
    ("kaltro G -p ", ""),
    # a value is the next word whatever it holds, and only the second character names it
    ("kaltro G -p -m ", "-c -d -f -i -m -p -t"),
    ("kaltro G -debug 5 -", "-c -d -f -i -m -p -t"),
    ("kaltro Go -", "-c -d -f -i -m -p -t"),
    ("kaltro -ver ", ""),
    ("kaltro --help -", ""),
    ("kaltro X -", ""),
    # kaltro-query: the options before the command, then the command.
    ("kaltro-query ", "count is next nth plot prev range repair stats verify"),
    ("kaltro-query -", "-- --directory= --help --prefix= --version -C -V -h -p"),
    ("kaltro-query --", "-- --directory= --help --prefix= --version"),
    ("kaltro-query --d", "--directory="),
    ("kaltro-query --directory ", "store1 stuff"),
    ("kaltro-query --directory store1 --prefix x ", "count is next nth plot prev range repair stats verify"),
    ("kaltro-query --directory=", "store1 stuff"),
    ("kaltro-query --directory=sto", "store1"),
    ("kaltro-query --directory=store1 ", "count is next nth plot prev range repair stats verify"),
    ("kaltro-query --directory=store1 --prefix=x ra", "range"),
    ("kaltro-query --prefix=", ""),
    ("kaltro-query --prefix=x -", "-- --directory= --help --prefix= --version -C -V -h -p"),
    ("kaltro-query s", "stats"),
    ("kaltro-query -C ", "store1 stuff"),
    ("kaltro-query -C sto", "store1"),
    ("kaltro-query -C store1 ", "count is next nth plot prev range repair stats verify"),
    ("kaltro-query -C store1 -p x r", "range repair"),
    ("kaltro-query -p ", ""),
    ("kaltro-query -p -C ", "count is next nth plot prev range repair stats verify"),
    ("kaltro-query -- ", "count is next nth plot prev range repair stats verify"),
    ("kaltro-query -- -", ""),
    ("kaltro-query nth ", ""),
    ("kaltro-query range 10 ", ""),
    ("kaltro-query stats ", "--json"),
    ("kaltro-query -C store1 stats --", "--json"),
    ("kaltro-query stats --json ", ""),
    ("kaltro-query is --", "--primes"),
    ("kaltro-query verify -", ""),
    ("kaltro-query repair ", "--dry-run"),
    ("kaltro-query repair --dry-run ", ""),
    # plot: the .svg names (in any case) and the directories, in the one -C leads to
    ("kaltro-query plot ", "OLD.SVG new.svg store1/ stuff/"),
    ("kaltro-query plot st", "store1/ stuff/"),
    ("kaltro-query plot out.svg ", ""),
    ("kaltro-query -C store1 plot ", "inner.svg sub/"),
    ("kaltro-query -Cstore1 plot ", "inner.svg sub/"),
    ("kaltro-query --directory store1 plot i", "inner.svg"),
    ("kaltro-query --directory=store1 plot sub/", "sub/deep.svg"),
    ("kaltro-query -C store1 -C sub plot ", "deep.svg"),
    ("kaltro-query -C store1 -C ", "sub"),
    ("kaltro-query -C missing plot ", ""),
]

DRIVER = r'''
source "$1/$2" || exit 3
shift 2
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
registered=$(complete -p "$1") || exit 4
function=${registered#*-F }
function=${function%% *}
"$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
'''


def comp_words(line):
    """The words bash gives a completion function for the line: split at the blanks, and an
    = a word of its own (it is in COMP_WORDBREAKS), the last word the one being completed."""
    words = []
    for word in line.split(" "):
        parts = [p for p in re.split(r"(=)", word) if p]
        words += parts or [""]
    return words


def offered(completions, line, cwd):
    """The words the completion of the line's program offers at the line's end, sorted."""
    words = comp_words(line)
    completions = os.path.abspath(completions)
    result = subprocess.run(["bash", "--norc", "--noprofile", "-c", DRIVER, "driver",
                             completions, words[0]] + words,
                            cwd=cwd, capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        return None, result.stderr
    return sorted(w for w in result.stdout.split("\n") if w), result.stderr


def check_cases(completions):
    failures = []
    with tempfile.TemporaryDirectory() as cwd:
        for directory in ("store1", "stuff", "store1/sub"):
            os.mkdir(os.path.join(cwd, directory))
        for name in ("notes.txt", "new.svg", "OLD.SVG", "store1/inner.svg", "store1/prime0000.klt",
                     "store1/sub/deep.svg"):
            open(os.path.join(cwd, name), "w").close()
        for line, expected in CASES:
            words, errors = offered(completions, line, cwd)
            if words != sorted(expected.split()):
                failures.append(f"{line!r}: offers {words}, expected {sorted(expected.split())}"
                                + (f"\n  bash said: {errors.strip()}" if errors.strip() else ""))
            elif errors.strip():
                failures.append(f"{line!r}: bash said: {errors.strip()}")
    return failures


def synopsis_words(manual):
    """kaltro's command words and the options of G, as the manual page's synopsis has them."""
    text = open(manual, encoding="utf-8").read()
    synopsis = text.split(".SH SYNOPSIS", 1)[1].split(".SH ", 1)[0]
    commands, options = set(), set()
    for line in synopsis.split("\n"):
        macro = line.split(" ", 2)
        if macro[0] == ".B":
            commands.add(macro[1].replace("\\-", "-"))
        elif macro[0] == ".OP":
            options.add(macro[1].replace("\\-", "-"))
    return commands, options


def help_words(program):
    """kaltro-query's commands, its options and the flags of its commands, as its --help
    lists them on the indented lines: a command with the flags that follow it ("stats
    --json"), or options separated by commas ("-h, --help"), each with its value."""
    result = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30)
    commands, options, flags = set(), set(), set()
    for line in result.stdout.split("\n"):
        if not line.startswith("  "):
            continue
        words = line.split()
        if not words[0].startswith("-"):
            commands.add(words[0])
            for word in words[1:]:
                if not word.startswith("--"):
                    break
                flags.add((words[0], word))
            continue
        for word in words:
            options.add(re.split(r"[=\[,]", word)[0])
            if not word.endswith(","):
                break
    return commands, options, flags


def check_coverage(completions, manual, query):
    failures = []
    with tempfile.TemporaryDirectory() as cwd:
        def offered_or_fail(line):
            words, errors = offered(completions, line, cwd)
            if words is None:
                failures.append(f"{line!r}: the completion failed: {errors.strip()}")
                return set()
            return {w.rstrip("=") for w in words}

        commands, options = synopsis_words(manual)
        query_commands, query_options, query_flags = help_words(query)
        for program, kind, listed, line in (
                ("kaltro", "command", commands, "kaltro "),
                ("kaltro", "option", options, "kaltro G -"),
                ("kaltro-query", "command", query_commands, "kaltro-query "),
                ("kaltro-query", "option", query_options, "kaltro-query -")):
            if not listed:
                failures.append(f"{program}: found no {kind} to compare")
            got = offered_or_fail(line)
            got.discard("--")  # the end of the options, which no list names
            for word in sorted(listed - got):
                failures.append(f"{program}: the {kind} {word} is not offered")
            for word in sorted(got - listed):
                failures.append(f"{program}: {word} is offered, but is no {kind} of it")
        for command, flag in sorted(query_flags):
            if flag not in offered_or_fail(f"kaltro-query {command} -"):
                failures.append(f"kaltro-query: the flag {flag} of {command} is not offered")
    return failures


def main(argv):
    if len(argv) == 3 and argv[1] == "cases":
        failures = check_cases(argv[2])
    elif len(argv) == 5 and argv[1] == "coverage":
        failures = check_coverage(argv[2], argv[3], argv[4])
    else:
        print(__doc__)
        return 2
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
