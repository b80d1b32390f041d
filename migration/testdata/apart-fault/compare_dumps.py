#!/usr/bin/env python3
"""Compares two dumps of dump_installation.sh: BEFORE (fresh installation)
and AFTER (a Dessary run). Prints every difference that a finished run may
not have and exits 1 on one, 0 otherwise. With --unfinished, AFTER may be an
installation whose run did not finish: only lost or changed data counts."""
import re, sys

def parse(path):
    text = open(path, encoding='utf-8', errors='replace').read().splitlines()
    rows, cur, ids, fields, idx, counts = {}, None, [], [], [], {}
    blobs = {}
    i = 0
    in_ids = False
    for line in text:
        m = re.match(r'^(\w+)\s+(.*)$', line)
        if in_ids:
            ids.append(line.strip())
            continue
        if m and m.group(1) == 'NOM' and cur is not None and 'nom' not in cur:
            cur['nom'] = m.group(2)
            continue
        if m and m.group(1) == 'ID':
            cur = {'id': m.group(2)}
            rows[m.group(2)] = cur
        elif m and m.group(1) == 'LEN':
            cur['len'] = m.group(2)
        elif m and m.group(1) == 'NOM':
            nom = m.group(2)
        elif m and m.group(1).startswith('HEX'):
            if m.group(2) != '<null>':
                blobs[nom] = blobs.get(nom, '') + m.group(2)
        elif m and m.group(1) == 'GEN':
            counts['gen'] = m.group(2)
        elif m and m.group(1) == 'FIELD':
            fields.append(m.group(2))
        elif m and m.group(1) in ('SRC', 'NOTNULL'):
            fields[-1] += ' ' + m.group(2)
        elif m and m.group(1) == 'IDX':
            idx.append(m.group(2))
        elif m and m.group(1) in ('WITH_TIME_STAMP', 'WITH_DATA'):
            counts[m.group(1)] = m.group(2)
        elif re.match(r'^\s*\d+$', line) and 'total' not in counts:
            counts['total'] = line.strip()
            in_ids = True
    return rows, blobs, ids, fields, idx, counts

unfinished = '--unfinished' in sys.argv
args = [a for a in sys.argv[1:] if not a.startswith('--')]
b_rows, b_blobs, b_ids, b_fields, b_idx, b_counts = parse(args[0])
a_rows, a_blobs, a_ids, a_fields, a_idx, a_counts = parse(args[1])
bad = []
if b_ids != a_ids:
    lost = len(set(b_ids) - set(a_ids))
    bad.append('container owners differ: %d before, %d after, %d lost' % (len(b_ids), len(a_ids), lost))
for rid, r in b_rows.items():
    if rid not in a_rows:
        bad.append('sys_values row %s (%s) lost' % (rid, r.get('nom')))
    elif a_rows[rid].get('nom') != r.get('nom'):
        bad.append('sys_values row %s: name %r became %r' % (rid, r.get('nom'), a_rows[rid].get('nom')))
before_mod = bytes.fromhex(b_blobs.get('DBModules', ''))
after_mod = bytes.fromhex(a_blobs.get('DBModules', ''))
declared = after_mod.replace(b'DB_Dessary=,', b'DB_Dessary=ok,', 1)
if before_mod:
    want = before_mod.replace(b'DB_Dessary=,', b'DB_Dessary=ok,', 1)
    if after_mod == want:
        print('DBModules: declared, every other byte kept')
    elif after_mod == before_mod:
        print('DBModules: unchanged (not declared)')
        if not unfinished:
            bad.append('DBModules row not declared')
    else:
        bad.append('DBModules blob changed: %d bytes before, %d after; first difference at byte %d' % (
            len(before_mod), len(after_mod),
            next((i for i in range(min(len(want), len(after_mod))) if want[i] != after_mod[i]), min(len(want), len(after_mod)))))
else:
    new = [r for r in a_rows.values() if r.get('nom') == 'DBModules']
    print('DBModules rows after:', [(r['id'], r.get('len')) for r in new], after_mod[:40])
    if not unfinished and (len(new) != 1 or after_mod != b'\xef\xbb\xbfDB_Dessary=ok'):
        bad.append('DBModules row wrong after a run without one: %r %r' % (new, after_mod[:60]))
for k in ('WITH_TIME_STAMP',):
    if not unfinished and a_counts.get(k) != a_counts.get('total'):
        bad.append('%s %s of %s' % (k, a_counts.get(k), a_counts.get('total')))
if not unfinished:
    want_fields = ['OWNER RDB', 'DATA DOBJECT <null>', 'TIME_STAMP']
    if len(a_fields) != 3 or not a_fields[2].endswith(' 1'):
        bad.append('CONTAINER columns after: %r' % a_fields)
    if a_idx != ['CONTAINER_TIME_STAMP_IDX']:
        bad.append('CONTAINER indexes after: %r' % a_idx)
print('columns:', a_fields, 'indexes:', a_idx, 'counts:', a_counts)
for line in bad:
    print('DIFF:', line)
sys.exit(1 if bad else 0)
