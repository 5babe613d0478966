#!/usr/bin/env python3
"""Fills a claim ledger (claims.sqlite3) with N claims spread evenly over the
last D days, for measuring the node against a big ledger.

    bench/ledger_fill.py PATH [--rows 1000000] [--days 730]

Each row is what the node would have stored: a real proof (Base64 of zlib of
the mint call's hexadecimal text), its decoded recipient and amount, and the
quarter-hour totals and the summary that the node keeps beside the rows.
Every 50th claim disagrees with its proof; every 100,000th is near 2^256.
The tables are the node's own (node/ledger_store.cpp); the file is written
in one transaction without syncing, then switched to WAL as the node uses it.
"""

import argparse
import base64
import os
import random
import sqlite3
import sys
import time
import zlib

SCHEMA = """
CREATE TABLE IF NOT EXISTS claims(time INTEGER NOT NULL, id INTEGER NOT NULL, amount TEXT NOT NULL,
  proof TEXT UNIQUE, recipient TEXT NOT NULL, proof_amount TEXT NOT NULL, checked INTEGER NOT NULL,
  reason TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS totals(start INTEGER PRIMARY KEY, amount TEXT NOT NULL, claims INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS summary(one INTEGER PRIMARY KEY CHECK (one = 1), amount TEXT NOT NULL,
  claims INTEGER NOT NULL, unchecked INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS attempts(time INTEGER NOT NULL, outcome TEXT NOT NULL, error TEXT NOT NULL);
"""
ADDRESS = "0x52908400098527886E0F7030069857D2E4169EE7"
SELECTOR = bytes.fromhex("b2f8c625")


def proof(amount, claim_id):
    def word(n):
        return n.to_bytes(32, "big")
    sig = random.randbytes(65)
    call = (SELECTOR + word(int(ADDRESS, 16)) + word(amount) + word(claim_id) + word(1) + word(160)
            + word(65) + sig + b"\0" * 31)
    return base64.b64encode(zlib.compress(call.hex().encode())).decode()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("path")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--days", type=int, default=730)
    args = ap.parse_args()
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(args.path + suffix):
            os.remove(args.path + suffix)
    random.seed(1)
    now = int(time.time())
    first = now - args.days * 86400
    step = args.days * 86400 / max(args.rows, 1)
    db = sqlite3.connect(args.path, isolation_level=None)
    db.executescript("PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF; PRAGMA cache_size=-262144;" + SCHEMA)
    db.execute("BEGIN")
    totals = {}
    all_amount = unchecked = 0
    rows = []
    for i in range(args.rows):
        t = first + int(i * step)
        amount = random.randrange(10**17, 10**19) if i % 100_000 else 2**256 - 1 - i
        checked = i % 50 != 0
        sent = amount if checked else amount + 1
        reason = "" if checked else f"amount differs from proof: {sent} vs {amount}"
        rows.append((t, i + 1, str(sent), proof(amount, i + 1), ADDRESS, str(amount), int(checked), reason))
        bucket = t - t % 900
        s, c = totals.get(bucket, (0, 0))
        totals[bucket] = (s + sent, c + 1)
        all_amount += sent
        unchecked += not checked
        if len(rows) == 10_000:
            db.executemany("INSERT INTO claims VALUES(?,?,?,?,?,?,?,?)", rows)
            rows.clear()
            print(f"\r{i + 1} rows", end="", file=sys.stderr)
    db.executemany("INSERT INTO claims VALUES(?,?,?,?,?,?,?,?)", rows)
    db.executemany("INSERT INTO totals VALUES(?,?,?)", ((b, str(s), c) for b, (s, c) in sorted(totals.items())))
    db.execute("INSERT INTO summary VALUES(1,?,?,?)", (str(all_amount), args.rows, unchecked))
    db.executemany("INSERT INTO attempts VALUES(?,?,?)",
                   ((now - 60 * (1000 - k), "success", "") for k in range(1000)))
    db.execute("COMMIT")
    db.execute("PRAGMA journal_mode=WAL")
    db.close()
    print(f"\r{args.rows} rows, {len(totals)} quarter hours, {os.path.getsize(args.path) >> 20} MiB", file=sys.stderr)


if __name__ == "__main__":
    main()
