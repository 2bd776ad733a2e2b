#!/usr/bin/env python3
"""Writes the C++ source of the stop-word tables from the stopwords-iso JSON file.

Usage: gen_stopwords.py STOPWORDS_ISO_JSON FILTERS_JSON OUTPUT_CPP LANG...

Every language named on the command line must be present in the JSON file; the words are
emitted unchanged (the analyzers normalise them the way they normalise text). FILTERS_JSON
narrows the list of a language: "keep_only" keeps just the named words of the list, "drop"
removes the named words. Either is a list of words or an object of named lists (one per word
class, so that a reviewer sees why a word is there), which count as their union. A filter
naming a word the list does not hold, or naming a word twice, is an error, so an upgrade of
the package that changes a list is noticed and every word is placed in one class.
"""
import json
import sys


def literal(word: str) -> str:
    out = []
    for b in word.encode("utf-8"):
        if 0x20 <= b < 0x7F and b not in (0x22, 0x5C, 0x3F):
            out.append(chr(b))
        else:
            out.append("\\%03o" % b)
    return '"' + "".join(out) + '"'


def filter_words(rule: dict, key: str) -> list:
    value = rule.get(key, [])
    if isinstance(value, dict):
        return [w for group in value.values() for w in group]
    return list(value)


def main() -> int:
    if len(sys.argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    source, filters_path, target, langs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    with open(source, encoding="utf-8") as f:
        lists = json.load(f)
    with open(filters_path, encoding="utf-8") as f:
        filters = json.load(f)
    lines = [
        "// Generated from the stopwords-iso package by gen_stopwords.py. Do not edit.",
        '#include "internal/fts/analysis/stopwords.h"',
        "",
        "namespace korvid::fts::analysis {",
        "namespace {",
        "using namespace std::string_view_literals;",
    ]
    for lang in langs:
        words = lists.get(lang)
        if not isinstance(words, list) or not words:
            print(f"gen_stopwords: no stop words for '{lang}' in {source}", file=sys.stderr)
            return 1
        words = {w for w in words if isinstance(w, str) and w}
        rule = filters.get(lang, {})
        named = {key: filter_words(rule, key) for key in ("keep_only", "drop")}
        for key, names in named.items():
            unknown = sorted(set(names) - words)
            if unknown:
                print(f"gen_stopwords: {key} of '{lang}' names words not in the list: {unknown}",
                      file=sys.stderr)
                return 1
            twice = sorted({w for w in names if names.count(w) > 1})
            if twice:
                print(f"gen_stopwords: {key} of '{lang}' names words twice: {twice}",
                      file=sys.stderr)
                return 1
        if "keep_only" in rule:
            words &= set(named["keep_only"])
        words -= set(named["drop"])
        words = sorted(words)
        ident = "k_" + lang.replace("-", "_")
        lines.append(f"constexpr std::string_view {ident}[] = {{")
        lines.extend(f"    {literal(w)}sv," for w in words)
        lines.append("};")
    lines.append("}  // namespace")
    lines.append("")
    lines.append("std::span<const std::string_view> StopWordList(std::string_view lang) {")
    for lang in langs:
        ident = "k_" + lang.replace("-", "_")
        lines.append(f'  if (lang == "{lang}") return {ident};')
    lines.append("  return {};")
    lines.append("}")
    lines.append("")
    lines.append("}  // namespace korvid::fts::analysis")
    text = "\n".join(lines) + "\n"
    tmp = target + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    import os
    os.replace(tmp, target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
