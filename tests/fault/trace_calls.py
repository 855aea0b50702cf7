"""The calls an `strace -f -y` log records, for the scripts that check their order.

With several threads a call can be cut in two in the log ("<unfinished ...>"
where it began, "<... NAME resumed>" where it ended); such a call is put
together again and keeps both places, so a check can ask that one call
ended before another began.
"""
import re

fd_path = re.compile(r'\d+<([^>]*)>')
# A name, after the folder descriptor it is looked up in where there is one.
named_path = re.compile(r'(?:(?:\d+<([^>]*)>|AT_FDCWD), )?"((?:[^"\\]|\\.)*)"')
_call = re.compile(r'(\w+)\((.*)\) += (-?\d+)')
_unfinished = re.compile(r'^(\d+) +(.*) <unfinished \.\.\.>$')
_resumed = re.compile(r'^(\d+) +<\.\.\. \w+ resumed>(.*)$')


def paths_of(args):
    """The paths a call names, each joined to the folder it is looked up in."""
    result = []
    for folder, name in named_path.findall(args):
        result.append(name if not folder or name.startswith('/') else folder + '/' + name)
    return result


def timed_calls(trace):
    """Each call that succeeded, as (line it began on, line it ended on,
    call, arguments), in the order the calls ended."""
    begun = {}  # thread -> (line, the call's text so far)
    for n, raw in enumerate(open(trace, encoding='utf-8', errors='replace')):
        raw = raw.rstrip('\n')
        start = n
        m = _unfinished.match(raw)
        if m:
            begun[m.group(1)] = (n, m.group(2))
            continue
        m = _resumed.match(raw)
        if m and m.group(1) in begun:
            start, head = begun.pop(m.group(1))
            line = head + m.group(2)
        else:
            line = re.sub(r'^\d+ +', '', raw)
        m = _call.match(line)
        if m and int(m.group(3)) >= 0:
            yield start, n, m.group(1), m.group(2)


def calls(trace):
    """Each call that succeeded, as (line number, call, arguments); a call
    cut in two is given at the line it ended on."""
    for _, end, call, args in timed_calls(trace):
        yield end, call, args
