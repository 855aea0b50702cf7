"""The calls an `strace -y` log records, for the scripts that check their order."""
import re

fd_path = re.compile(r'\d+<([^>]*)>')
# A name, after the folder descriptor it is looked up in where there is one.
named_path = re.compile(r'(?:(?:\d+<([^>]*)>|AT_FDCWD), )?"((?:[^"\\]|\\.)*)"')


def paths_of(args):
    """The paths a call names, each joined to the folder it is looked up in."""
    result = []
    for folder, name in named_path.findall(args):
        result.append(name if not folder or name.startswith('/') else folder + '/' + name)
    return result


def calls(trace):
    """Each call that succeeded, as (line number, call, arguments)."""
    for n, raw in enumerate(open(trace, encoding='utf-8', errors='replace')):
        line = re.sub(r'^\d+ +', '', raw.rstrip('\n'))
        m = re.match(r'(\w+)\((.*)\) += (-?\d+)', line)
        if m and int(m.group(3)) >= 0:
            yield n, m.group(1), m.group(2)
