#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are the byte examples of the wire format (request and reply frames) and a few
Settings.ini files. Run it again after changing it; the files it writes are checked in.
"""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def i32(v):
    return struct.pack('<i', v)


def s(text):
    if text is None:
        return b'\x00'
    b = text.encode() if isinstance(text, str) else text
    c = len(b) + 1
    return (bytes([c]) if c <= 253 else b'\xff' + i32(c)) + b + b'\x00'


def frame(body):
    return i32(len(body)) + body


def req(code, *args):
    return frame(bytes([code]) + b''.join(args))


DIGEST = hashlib.sha512('p'.encode('utf-16-le')).hexdigest()

requests = {
    'ping': req(0),
    'auth_ok': req(1, s('fuzz'), s('pass')),
    'auth_dba': req(1, s('dba'), s(DIGEST)),
    'auth_null': req(1, s(None), s(None)) + req(7),
    'open_file': req(2, s('test.db'), i32(6)),
    'open_memory_ro': req(2, s(':memory:'), i32(1)) + req(4),
    'exec_table': req(8, s('create table t(a, b); insert into t values(1, null), (x\'00ff\', 2.5);')) + req(4) + req(5),
    'get_table': req(8, s('create table t(a); insert into t values(1),(2)')) + req(9, s('select a, a*2 as b from t')),
    'get_table_empty': req(9, s('select 1 where 0')),
    'get_table_error': req(9, s('selec nothing')),
    'long_sql': req(8, s('select ' + '1+' * 150 + '1')),
    'close_then_changes': req(3) + req(4) + req(6) + req(9, s('select 1')),
    'interrupt_version': req(6) + req(7),
    'deauth': req(1, s('x'), s('y')) + req(7) + req(1, s('fuzz'), s('pass')) + req(7),
    'code10': req(10),
    'code255': req(255),
    'empty_body': frame(b''),
    'too_large': i32(1048577) + b'\x00',
    'negative': i32(-1),
    'short_string': frame(b'\x08\xff\x00\x10\x00\x00abc'),
    'count_fe': frame(b'\x08\xfe' + b'a' * 253 + b'\x00'),
    'cut_body': i32(20) + b'\x08\x05ab',
    'int_past_end': frame(b'\x02\x02a\x00\x06'),
}

replies = {
    'ping_reply': frame(i32(0)),
    'not_authorized': frame(i32(9)),
    'open_ok': frame(i32(0) + i32(0) + b'\x00'),
    'open_error': frame(i32(0) + i32(14) + s('unable to open database file')),
    'libversion': frame(i32(0) + s('3.5.4')),
    'get_table_1x1': frame(i32(0) + i32(0) + b'\x00' + i32(1) + i32(1) + i32(2) + s('a') + s('1')),
    'get_table_2x3': frame(i32(0) + i32(0) + b'\x00' + i32(2) + i32(3) + i32(9) +
                           b''.join(s(x) for x in ['a', 'b', 'c', '1', None, 'x', '\u00e9\u4e2d', '', '3'])),
    'get_table_0x2': frame(i32(0) + i32(0) + b'\x00' + i32(0) + i32(2) + i32(2) + s('a') + s('b')),
    'get_table_short': frame(i32(0) + i32(0) + b'\x00' + i32(2) + i32(2) + i32(2) + s('a') + s('b')),
    'get_table_bad_utf8': frame(i32(0) + i32(0) + b'\x00' + i32(1) + i32(1) + i32(2) + s(b'\xc3') + s(b'\xed\xa0\x80')),
    'changes': frame(i32(0) + i32(3)),
    'exception': frame(i32(7)),
    'too_large': i32(1048577),
    'negative': i32(-5),
    'cut': i32(9) + i32(0),
    'rowid': frame(i32(0) + i32(2)),
}

inis = {
    'one_user': '[Quorvel]\nServerPort=1278\nNumUsers=1\n\n[Quorvel_User0]\nUserName=dba\nPassWord=%s\nRights=7\n' % DIGEST,
    'three_users_gap': '[Quorvel]\nNumUsers=3\n[Quorvel_User0]\nUserName=a\nPassWord=x\nRights=1\n'
                       '[Quorvel_User2]\nUserName=c\nPassWord=y\nRights=-1\n',
    'duplicates': '[quorvel]\nnumusers=2\n[QUORVEL_USER0]\nusername=Bob\npassword=1\n[Quorvel_User1]\nUserName=BOB\nPassWord=2\nRights=4\n',
    'garbage': '\xef\xbb\xbf; comment\n[Quorvel]\nNumUsers=99999999999\nnot a line\n=\n[Quorvel_User0\nUserName=x\n'
               '[Quorvel_User1]\nUserName=%s\nPassWord=%s\nRights=2147483648\n' % ('n' * 40, 'd' * 200),
    'crlf_utf8': '[Quorvel]\r\nNumUsers=1\r\n[Quorvel_User0]\r\nUserName=J\u00fcrgen \u4e2d\r\nPassWord=abc\r\nRights=3\r\n',
    'missing_keys': '[Quorvel]\nNumUsers=2\n[Quorvel_User0]\nUserName=only_name\n[Quorvel_User1]\nPassWord=only_digest\n',
    'nul_comment': b'[Quorvel]\nNumUsers=2\n[Quorvel_User0]\nUserName=a\nPassWord=p\n; x\x00y\n[Quorvel_User1]\nUserName=b\nPassWord=q\n',
    'latin1_name': b'[Quorvel]\nNumUsers=2\n[Quorvel_User0]\nUserName=J\xf6rg\nPassWord=p\n[Quorvel_User1]\nUserName=b\nPassWord=q\n',
    'keys_before_section': 'Owner = ops\nNumUsers=3\nno equals\n[Quorvel]\nNumUsers=1\nNumUsers = 1 \n[Quorvel_User0]\nUserName=x\nUserName=a\nPassWord=p',
    'utf16le_bom': b'\xff\xfe' + '[Quorvel]\r\nNumUsers=1\r\n[Quorvel_User0]\r\nUserName=J\u00f6rg\r\nPassWord=p\r\n'.encode('utf-16-le'),
    'utf16be_bom': b'\xfe\xff' + '[Quorvel]\nNumUsers=1\n[Quorvel_User0]\nUserName=\U0001F600\nPassWord=p\nRights=7\n'.encode('utf-16-be') + b'\x00',
}


def write(target, items):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    for name, data in items.items():
        with open(os.path.join(d, name), 'wb') as f:
            f.write(data if isinstance(data, bytes) else data.encode('latin-1' if data.startswith('\xef') else 'utf-8'))


write('fuzz_serve_request', requests)
write('fuzz_client_replies', replies)
write('fuzz_ini_users', inis)
