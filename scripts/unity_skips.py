#!/usr/bin/env python3
"""Lists, per library or test program, the sources to name in ha_unity_skip.

A unity batch compiles several sources as one, so two sources of a target that define
the same file-local name (anonymous namespace, static, macro) cannot share a batch.
For each src/ and tests/ folder under the given roots this prints the smallest set it
finds (greedy) whose removal leaves no such name twice. Needs universal-ctags
(Debian universal-ctags).

  scripts/unity_skips.py [ROOT...]     (default: the checkout)
"""
import collections
import glob
import json
import os
import subprocess
import sys

KINDS = {'function', 'variable', 'struct', 'class', 'enum', 'typedef', 'union', 'alias',
         'macro', 'enumerator'}
# ctags reads a test body "TEST_F(suite, name) {" as a function named TEST_F; the
# class GoogleTest makes is named after suite and test, and a repeated pair fails to
# link anyway. Counted, they put all but one test file of a program in the skip list.
GTEST_MACROS = {'TEST', 'TEST_F', 'TEST_P', 'TYPED_TEST', 'TYPED_TEST_P', 'FRIEND_TEST',
                'INSTANTIATE_TEST_SUITE_P', 'INSTANTIATE_TYPED_TEST_SUITE_P',
                'TYPED_TEST_SUITE', 'TYPED_TEST_SUITE_P', 'REGISTER_TYPED_TEST_SUITE_P',
                'GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST'}


def local_names(sources):
    out = subprocess.run(['ctags', '--output-format=json', '--fields=+sKZFE', '--extras=+F',
                          '--kinds-C++=+p-l', '-o', '-'] + sources,
                         capture_output=True, text=True, check=True).stdout
    names = collections.defaultdict(set)
    for line in out.splitlines():
        tag = json.loads(line)
        if tag.get('_type') != 'tag' or tag.get('kind') not in KINDS:
            continue
        if tag['kind'] == 'function' and tag['name'] in GTEST_MACROS:
            continue
        scope = tag.get('scope', '')
        parts = scope.split('::') if scope else []
        if tag['kind'] == 'enumerator' and tag.get('scopeKind') == 'enum':
            parts = parts[:-1]  # a plain enum's values belong to its namespace
        elif tag.get('scopeKind') not in (None, 'namespace'):
            continue  # members clash with nothing
        local = (tag['kind'] == 'macro' or tag.get('file')
                 or (parts and parts[-1].startswith('__anon')))
        if not local:
            continue
        key = '::'.join(p for p in parts if not p.startswith('__anon')) + '::' + tag['name']
        names[key].add(os.path.basename(tag['path']))
    return names


def skips(sources):
    clash = {k: v for k, v in local_names(sources).items() if len(v) > 1}
    chosen = []
    while clash:
        count = collections.Counter(f for v in clash.values() for f in sorted(v))
        most = max(count.values())
        f = min(f for f, n in count.items() if n == most)
        chosen.append(f)
        clash = {k: v - {f} for k, v in clash.items() if len(v - {f}) > 1}
    return sorted(chosen)


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    roots = sys.argv[1:] or [here]
    for root in roots:
        for d, _, _ in sorted(os.walk(root)):
            rel = os.path.relpath(d, root)
            if rel.startswith(('build', '.git')):
                continue
            # A test program whose sources sit beside its CMakeLists.txt (ha_tests DIR .).
            own = os.path.join(d, 'CMakeLists.txt')
            beside = os.path.exists(own) and 'DIR .' in open(own).read()
            if not beside and os.path.basename(d) not in ('src', 'tests'):
                continue
            if not beside and not os.path.exists(os.path.join(os.path.dirname(d), 'CMakeLists.txt')):
                continue
            sources = sorted(glob.glob(os.path.join(d, '*.cpp')))
            if len(sources) < 2:
                continue
            chosen = skips(sources)
            if chosen:
                folder, prefix = (d, '') if beside else (os.path.dirname(d), os.path.basename(d) + '/')
                print(f'{os.path.relpath(folder, root)}/CMakeLists.txt: '
                      f'ha_unity_skip({" ".join(prefix + f for f in chosen)})')


if __name__ == '__main__':
    main()
