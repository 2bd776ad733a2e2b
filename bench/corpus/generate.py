#!/usr/bin/env python3
"""Deterministic corpus of realistic mail for the benchmarks.

The same seed and count always give the same bytes. Messages are written one after the other
(never held together in memory) into a directory:

  messages.bin   the raw messages, CRLF line ends, concatenated
  index.txt      one line per message: "<offset> <length>" into messages.bin
  manifest.json  seed, count, sizes, and how many attachments there are and how many distinct

What the corpus looks like:
  * sizes from 2 KB to 2 MB, log-normal with a median near 20 KB;
  * headers as delivering servers write them: a chain of Received lines, DKIM-Signature,
    Authentication-Results, Message-ID, and In-Reply-To/References inside threads; a sixth of
    the threads are mailing lists (List-Id, List-Unsubscribe, Precedence: list);
  * English, German, Chinese and Japanese text, in UTF-8, ISO-8859-1, GB18030 and ISO-2022-JP,
    as 7bit, quoted-printable or base64; subjects as RFC 2047 encoded words where needed;
  * text/plain, text/html and multipart/alternative bodies;
  * about a third of the messages carry attachments; half of the attachments are taken from a
    shared pool, so that the same bytes reappear in other messages.

Every message has a participant in one of HOSTED_DOMAINS, so an archive that hosts them keeps
every message. Usage: generate.py --seed S --count N --out DIR
"""

import argparse
import base64
import binascii
import hashlib
import json
import math
import os
import random
import shutil
import sys
import urllib.parse
from email.header import Header

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vocab  # noqa: E402

FORMAT_VERSION = 1
HOSTED_DOMAINS = ["acme.example", "acme-gmbh.example"]
EXTERNAL_DOMAINS = ["example.com", "example.org", "partner.example", "supplier.example",
                    "kunde.example", "cn-trade.example", "jp-corp.example", "mail.example.net"]
LISTS = [("dev", "lists.example.org", "Developer discussion"),
         ("announce", "lists.example.org", "Announcements"),
         ("users", "community.example.net", "User questions"),
         ("entwickler", "listen.example.de", "Entwicklerliste")]
MEDIAN = 24_000
MIN_SIZE, MAX_SIZE = 2_048, 2_000_000
LANGS = [("en", 0.50), ("de", 0.25), ("zh", 0.13), ("ja", 0.12)]
START_EPOCH = 1672650000  # early January 2023
SPAN_SECONDS = 3 * 365 * 86400
DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
ATTACHMENT_KINDS = [
    # (extension, content type, compressible text?)
    ("pdf", "application/pdf", False),
    ("docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", False),
    ("xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", False),
    ("jpg", "image/jpeg", False),
    ("png", "image/png", False),
    ("zip", "application/zip", False),
    ("csv", "text/csv", True),
    ("txt", "text/plain", True),
    ("ics", "text/calendar", True),
    ("log", "text/plain", True),
]


class Words:
    """Picks words of one language with a skewed (roughly Zipf) frequency."""

    def __init__(self, words):
        self.words = words
        acc, self.cum = 0.0, []
        for rank in range(len(words)):
            acc += 1.0 / (rank + 1.5)
            self.cum.append(acc)

    def pick(self, rng, k):
        return rng.choices(self.words, cum_weights=self.cum, k=k)


WORDS = {"en": Words(vocab.EN), "de": Words(vocab.DE), "zh": Words(vocab.ZH),
         "ja": Words(vocab.JA)}
CJK = {"zh", "ja"}


def paragraph(rng, lang, nbytes):
    """One paragraph of about `nbytes` bytes of UTF-8, as lines under 80 columns."""
    words = WORDS[lang]
    cjk = lang in CJK
    stop = "。" if cjk else "."
    # CJK: about three bytes per character and no spaces between words.
    per_word = 7 if cjk else 6
    picked = words.pick(rng, max(4, nbytes // per_word))
    for k in range(10, len(picked), 11):
        picked[k] += stop
    if cjk:
        text = "".join(picked)
        lines = [text[k:k + 34] for k in range(0, len(text), 34)]
    else:
        picked[0] = picked[0][:1].upper() + picked[0][1:]
        lines, cur, n = [], [], 0
        for w in picked:
            if n + len(w) + 1 > 72 and cur:
                lines.append(" ".join(cur))
                cur, n = [], 0
            cur.append(w)
            n += len(w) + 1
        if cur:
            lines.append(" ".join(cur))
    return lines


def body_text(rng, lang, nbytes, greeting, signature):
    paras = [[greeting, ""]]
    left = max(200, nbytes)
    while left > 0:
        n = min(left, rng.randint(300, 1500))
        paras.append(paragraph(rng, lang, n) + [""])
        left -= n
    paras.append(["--", signature])
    return "\n".join(line for p in paras for line in p)  # LF here; CRLF once encoded


def html_of(text, rng):
    parts = ['<html><head><meta charset="utf-8"><style>p{margin:0 0 1em}'
             ' .sig{color:#777}</style></head><body>']
    for block in text.split("\n\n"):
        escaped = (block.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
                   .replace("\n", "<br>\n"))
        if rng.random() < 0.1:
            escaped = f'<b>{escaped}</b> <a href="https://intranet.acme.example/d/' \
                      f'{rng.randrange(10**6)}">link</a>'
        parts.append(f"<p>{escaped}</p>")
    parts.append('<div class="sig">Sent from the office</div></body></html>')
    return "\n".join(parts)


CHARSETS = {"en": [("us-ascii", "7bit")],
            "de": [("utf-8", "quoted-printable"), ("iso-8859-1", "quoted-printable"),
                   ("utf-8", "8bit")],
            "zh": [("utf-8", "base64"), ("gb18030", "base64")],
            "ja": [("iso-2022-jp", "7bit"), ("utf-8", "base64")]}


def encode_part(text, subtype, lang, rng):
    """A text part (headers and body) in a charset and transfer encoding usual for `lang`."""
    charset, cte = rng.choice(CHARSETS[lang])
    if lang == "en":
        charset = "utf-8" if subtype == "html" else charset
    try:
        data = text.encode(charset)
    except UnicodeEncodeError:
        charset, cte = "utf-8", "base64"
        data = text.encode(charset)
    if cte == "base64":
        b = base64.b64encode(data.replace(b"\n", b"\r\n")).decode()
        body = "\r\n".join(b[i:i + 76] for i in range(0, len(b), 76))
    elif cte == "quoted-printable":
        body = binascii.b2a_qp(data).decode("ascii").replace("\n", "\r\n")
    else:
        body = data.decode(charset if charset != "iso-2022-jp" else "ascii").replace("\n", "\r\n")
    head = f"Content-Type: text/{subtype}; charset=\"{charset}\"\r\n" \
           f"Content-Transfer-Encoding: {cte}\r\n"
    return head, body


def encoded_header(name, value):
    """`name: value` folded, with RFC 2047 encoded words when the value is not ASCII."""
    try:
        value.encode("ascii")
        return f"{name}: {value}\r\n"
    except UnicodeEncodeError:
        enc = Header(value, "utf-8", header_name=name).encode(linesep="\r\n")
        return f"{name}: {enc}\r\n"


def address(rng, lang, domain):
    first = rng.choice(vocab.FIRST_NAMES[lang])
    last = rng.choice(vocab.LAST_NAMES[lang])
    if lang in CJK:
        local = f"{rng.choice(vocab.LATIN[lang])}.{rng.choice(vocab.LATIN[lang])}"
        display = last + first
    else:
        local = f"{first}.{last}".lower().translate(str.maketrans(
            {"ä": "ae", "ö": "oe", "ü": "ue", "ß": "ss", "é": "e"}))
        display = f"{first} {last}"
    return display, f"{local}@{domain}"


def fmt_addr(display, addr):
    try:
        display.encode("ascii")
        return f'"{display}" <{addr}>'
    except UnicodeEncodeError:
        return Header(display, "utf-8").encode() + f" <{addr}>"


def rfc2822_date(epoch, offset_minutes):
    t = epoch + offset_minutes * 60
    days = t // 86400
    secs = t % 86400
    # Civil date from days since 1970-01-01 (proleptic Gregorian).
    z = days + 719468
    era = z // 146097
    doe = z - era * 146097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    y = yoe + era * 400
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    d = doy - (153 * mp + 2) // 5 + 1
    m = mp + 3 if mp < 10 else mp - 9
    y += m <= 2
    wd = DAYS[(days + 3) % 7]
    sign = "+" if offset_minutes >= 0 else "-"
    om = abs(offset_minutes)
    return (f"{wd}, {d} {MONTHS[m - 1]} {y} {secs // 3600:02d}:{secs // 60 % 60:02d}:"
            f"{secs % 60:02d} {sign}{om // 60:02d}{om % 60:02d}")


def b64_lines(data):
    b = base64.b64encode(data).decode()
    return "\r\n".join(b[i:i + 76] for i in range(0, len(b), 76))


def attachment_bytes(seed, key, kind, size):
    """Deterministic content for attachment `key`: noise for binary kinds, text otherwise."""
    rng = random.Random(f"{seed}/att/{key}")
    ext, _, is_text = kind
    if not is_text:
        magic = {"pdf": b"%PDF-1.7\n", "png": b"\x89PNG\r\n\x1a\n", "jpg": b"\xff\xd8\xff\xe0",
                 "zip": b"PK\x03\x04", "docx": b"PK\x03\x04", "xlsx": b"PK\x03\x04"}[ext]
        return magic + rng.randbytes(max(0, size - len(magic)))
    lines, n = [], 0
    words = WORDS["en"]
    while n < size:
        if ext == "csv":
            line = ",".join([str(rng.randrange(10**6)), *words.pick(rng, 3),
                             f"{rng.random() * 1000:.2f}"])
        else:
            line = " ".join(words.pick(rng, 12))
        lines.append(line)
        n += len(line) + 2
    return ("\r\n".join(lines) + "\r\n").encode()


def attachment_headers(content_type, name):
    """Part headers naming the file; a non-ASCII name as mail clients write it: an RFC 2047
    word in name= and RFC 2231 in filename*=."""
    try:
        name.encode("ascii")
        ct, cd = f'name="{name}"', f'filename="{name}"'
    except UnicodeEncodeError:
        ct = f'name="{Header(name, "utf-8").encode()}"'
        cd = "filename*=UTF-8''" + urllib.parse.quote(name, safe="")
    return (f"Content-Type: {content_type};\r\n\t{ct}\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            f"Content-Disposition: attachment;\r\n\t{cd}\r\n")


def lognormal_size(rng, median, sigma, lo, hi):
    return int(min(hi, max(lo, math.exp(rng.gauss(math.log(median), sigma)))))


class Generator:
    """Produces message i of the corpus; threads and the attachment pool carry state, so the
    messages must be produced in order."""

    def __init__(self, seed, count):
        self.seed = seed
        self.count = count
        self.rng = random.Random(seed)
        self.threads = []  # recent threads: dicts with subject, lang, ids, people, list
        self.pool_size = max(8, int(count * 0.35 * 0.5 / 4))
        self.attachments = 0
        self.distinct = set()

    def _pick_lang(self):
        r, acc = self.rng.random(), 0.0
        for lang, p in LANGS:
            acc += p
            if r < acc:
                return lang
        return "en"

    def _new_thread(self, i):
        rng = self.rng
        lang = self._pick_lang()
        mailing = rng.random() < 1 / 6
        hosted = rng.choice(HOSTED_DOMAINS) if lang != "de" else "acme-gmbh.example"
        people = [address(rng, lang, hosted)]
        for _ in range(rng.randint(1, 3)):
            dom = rng.choice(HOSTED_DOMAINS + EXTERNAL_DOMAINS)
            people.append(address(rng, lang, dom))
        subject = " ".join(WORDS[lang].pick(rng, rng.randint(3, 7)))
        if lang in CJK:
            subject = subject.replace(" ", "")
        return {"subject": subject, "lang": lang, "ids": [], "people": people,
                "list": rng.choice(LISTS) if mailing else None, "n": 0}

    def message(self, i):
        rng = self.rng
        if self.threads and rng.random() < 0.35:
            th = self.threads[rng.randrange(len(self.threads))]
        else:
            th = self._new_thread(i)
            self.threads.append(th)
            if len(self.threads) > 400:
                self.threads.pop(0)
        lang = th["lang"]
        epoch = START_EPOCH + i * SPAN_SECONDS // max(1, self.count) + rng.randrange(600)
        tz = {"en": rng.choice([0, 60, -300, -480]), "de": 60, "zh": 480, "ja": 540}[lang]
        people = th["people"]
        sender = people[rng.randrange(len(people))]
        rcpts = [p for p in people if p is not sender] or [people[0]]
        hosted_member = next((p for p in people if p[1].split("@")[1] in HOSTED_DOMAINS),
                             people[0])

        size = lognormal_size(rng, MEDIAN, 1.0, MIN_SIZE, MAX_SIZE)
        has_att = rng.random() < (0.10 if size < 25_000 else 0.70)
        msg_id = f"<{hashlib.sha1(f'{self.seed}/{i}'.encode()).hexdigest()[:24]}." \
                 f"{epoch}@{sender[1].split('@')[1]}>"

        h = []
        # Received chain, newest first, as the hops prepend them.
        mx = f"mx{rng.randint(1, 3)}.{hosted_member[1].split('@')[1]}"
        out_host = f"mail-{rng.choice(['eu', 'us', 'ap'])}{rng.randint(1, 40)}." \
                   f"{sender[1].split('@')[1]}"
        ip = f"203.0.113.{rng.randint(1, 254)}"
        qid = "".join(rng.choice("BCDFGHJKLMNPQRSTVWXZ0123456789") for _ in range(12))
        d_recv = rfc2822_date(epoch + rng.randint(1, 20), tz)
        h.append(f"Return-Path: <{sender[1]}>\r\n")
        h.append(f"Received: from {mx} (localhost [127.0.0.1])\r\n\tby archive.acme.example "
                 f"(Postfix) with ESMTP id {qid[:8]}\r\n\tfor <archive@archive.acme.example>; "
                 f"{d_recv}\r\n")
        h.append(f"Received: from {out_host} ({out_host} [{ip}])\r\n\t(using TLSv1.3 with "
                 f"cipher TLS_AES_256_GCM_SHA384 (256/256 bits))\r\n\tby {mx} (Postfix) with "
                 f"ESMTPS id {qid}\r\n\tfor <{hosted_member[1]}>; {d_recv}\r\n")
        for hop in range(rng.randint(0, 2)):
            h.append(f"Received: from [10.{rng.randint(0, 255)}.{rng.randint(0, 255)}."
                     f"{rng.randint(1, 254)}] (helo=client{hop})\r\n\tby {out_host} with "
                     f"ESMTPSA id {qid[hop:hop + 10]}; {rfc2822_date(epoch, tz)}\r\n")
        dom = sender[1].split("@")[1]
        bh = base64.b64encode(rng.randbytes(32)).decode()
        sig = base64.b64encode(rng.randbytes(256)).decode()
        sig_lines = "\r\n\t ".join(sig[k:k + 70] for k in range(0, len(sig), 70))
        h.append(f"DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d={dom};\r\n\t"
                 f"s=s{2022 + rng.randrange(3)}; t={epoch};\r\n\t"
                 f"h=from:to:cc:subject:date:message-id:mime-version:content-type;\r\n\t"
                 f"bh={bh};\r\n\tb={sig_lines}\r\n")
        h.append(f"Authentication-Results: {mx};\r\n\tdkim=pass (2048-bit key) header.d={dom};"
                 f"\r\n\tspf=pass smtp.mailfrom={sender[1]};\r\n\tdmarc=pass header.from={dom}"
                 "\r\n")
        h.append(f"From: {fmt_addr(*sender)}\r\n")
        lst = th["list"]
        if lst:
            lid = f"{lst[0]}@{lst[1]}"
            h.append(f"To: {lid}\r\n")
            h.append(f"X-Envelope-To: <{hosted_member[1]}>\r\n")
        else:
            h.append("To: " + ",\r\n ".join(fmt_addr(*r) for r in rcpts[:2]) + "\r\n")
            if len(rcpts) > 2:
                h.append("Cc: " + ",\r\n ".join(fmt_addr(*r) for r in rcpts[2:]) + "\r\n")
        subject = th["subject"]
        if th["n"] > 0:
            subject = {"en": "Re: ", "de": "AW: ", "zh": "回复: ", "ja": "Re: "}[lang] + subject
        if lst:
            subject = f"[{lst[0]}] {subject}"
        h.append(encoded_header("Subject", subject))
        h.append(f"Date: {rfc2822_date(epoch, tz)}\r\n")
        h.append(f"Message-ID: {msg_id}\r\n")
        if th["ids"]:
            h.append(f"In-Reply-To: {th['ids'][-1]}\r\n")
            refs = th["ids"][-8:]
            h.append("References: " + "\r\n ".join(refs) + "\r\n")
        if lst:
            h.append(f"List-Id: {lst[2]} <{lst[0]}.{lst[1]}>\r\n")
            h.append(f"List-Unsubscribe: <mailto:{lst[0]}-unsubscribe@{lst[1]}>,\r\n "
                     f"<https://{lst[1]}/unsubscribe/{lst[0]}>\r\n")
            h.append(f"List-Post: <mailto:{lst[0]}@{lst[1]}>\r\nPrecedence: list\r\n")
        h.append(rng.choice(["X-Mailer: Microsoft Outlook 16.0\r\n",
                             "User-Agent: Mozilla Thunderbird 115.6\r\n",
                             "X-Mailer: Apple Mail (2.3774)\r\n", ""]))
        h.append("MIME-Version: 1.0\r\n")
        th["ids"].append(msg_id)
        th["n"] += 1

        head_bytes = sum(len(x) for x in h) + 200
        greeting = {"en": f"Hi {rcpts[0][0].split()[0]},", "de": f"Hallo {rcpts[0][0]},",
                    "zh": f"{rcpts[0][0]}，您好：", "ja": f"{rcpts[0][0]}様"}[lang]
        style = rng.random()
        kind = "plain" if style < 0.45 else ("html" if style < 0.60 else "alt")
        if has_att:
            text_target = lognormal_size(rng, 3_000, 0.8, 300, 40_000)
        else:
            text_target = max(450, size - head_bytes)
        if kind == "alt":
            text_target = int(text_target / 2.6)
        elif kind == "html":
            text_target = int(text_target / 1.5)
        if lang in CJK:
            # Encoded as base64 or ISO-2022-JP, CJK text grows by about a third on the wire.
            text_target = int(text_target / 1.35)
        text = body_text(rng, lang, text_target, greeting, fmt_addr(*sender))

        boundary_n = 0

        def boundary():
            nonlocal boundary_n
            boundary_n += 1
            return f"----=_Part_{i}_{boundary_n}.{epoch}"

        def text_entity():
            if kind == "plain":
                return encode_part(text, "plain", lang, rng)
            if kind == "html":
                return encode_part(html_of(text, rng), "html", lang, rng)
            b = boundary()
            ph, pb = encode_part(text, "plain", lang, rng)
            hh, hb = encode_part(html_of(text, rng), "html", lang, rng)
            body = (f"--{b}\r\n{ph}\r\n{pb}\r\n--{b}\r\n{hh}\r\n{hb}\r\n--{b}--\r\n")
            return f"Content-Type: multipart/alternative; boundary=\"{b}\"\r\n", body

        th_head, th_body = text_entity()
        if not has_att:
            return "".join(h).encode() + th_head.encode() + b"\r\n" + th_body.encode()

        parts = []
        for k in range(1 if rng.random() < 0.8 else 2):
            self.attachments += 1
            if rng.random() < 0.5:
                key = f"pool{rng.randrange(self.pool_size)}"
                prng = random.Random(f"{self.seed}/pool/{key}")
                akind = prng.choice(ATTACHMENT_KINDS)
                asize = lognormal_size(prng, 60_000, 1.0, 1_000, 1_000_000)
                name = f"{prng.choice(WORDS['en'].words)}-{prng.randrange(1000)}.{akind[0]}"
            else:
                key = f"msg{i}.{k}"
                akind = rng.choice(ATTACHMENT_KINDS)
                asize = max(1_000, int((size - head_bytes - len(th_body)) * 3 / 4))
                name = f"{rng.choice(WORDS[lang].words)}_{i}_{k}.{akind[0]}"
            self.distinct.add(key)
            data = attachment_bytes(self.seed, key, akind, asize)
            ahead = attachment_headers(akind[1], name)
            parts.append((ahead, b64_lines(data)))
        b = boundary()
        out = [f"Content-Type: multipart/mixed; boundary=\"{b}\"\r\n\r\n"
               "This is a multi-part message in MIME format.\r\n",
               f"--{b}\r\n{th_head}\r\n{th_body}\r\n"]
        for ah, ab in parts:
            out.append(f"--{b}\r\n{ah}\r\n{ab}\r\n")
        out.append(f"--{b}--\r\n")
        return "".join(h).encode() + "".join(out).encode()


def generate(seed, count, out_dir, progress=None):
    """Writes the corpus into `out_dir` (created through a temporary sibling and a rename, so
    that an interrupted run leaves no half corpus behind). Returns the manifest."""
    tmp = out_dir + ".tmp-" + str(os.getpid())
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    gen = Generator(seed, count)
    sizes = []
    offset = 0
    with open(os.path.join(tmp, "messages.bin"), "wb") as data, \
            open(os.path.join(tmp, "index.txt"), "w") as index:
        for i in range(count):
            raw = gen.message(i)
            data.write(raw)
            index.write(f"{offset} {len(raw)}\n")
            offset += len(raw)
            sizes.append(len(raw))
            if progress and (i + 1) % 5000 == 0:
                progress(i + 1, count)
    sizes.sort()
    manifest = {
        "format": FORMAT_VERSION, "seed": seed, "messages": count, "bytes": offset,
        "median_bytes": sizes[len(sizes) // 2] if sizes else 0,
        "min_bytes": sizes[0] if sizes else 0, "max_bytes": sizes[-1] if sizes else 0,
        "attachments": gen.attachments, "distinct_attachments": len(gen.distinct),
        "hosted_domains": HOSTED_DOMAINS,
    }
    with open(os.path.join(tmp, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)
    shutil.rmtree(out_dir, ignore_errors=True)
    os.rename(tmp, out_dir)
    return manifest


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    if args.count <= 0:
        sys.exit("--count must be positive")
    m = generate(args.seed, args.count, os.path.abspath(args.out),
                 lambda n, t: print(f"  {n}/{t}", file=sys.stderr))
    print(json.dumps(m))


if __name__ == "__main__":
    main()
