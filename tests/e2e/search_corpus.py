"""The mail of the search pages' suite: a report with a Chinese and a German attachment name, a
conversation of five, a message between two other people, a hostile message whose remote parts
point at `remote` (another origin on loopback), and 40 newsletters for paging. Every message
carries a fixed date in March 2026, so that date ranges have known answers."""
import base64
from email.message import EmailMessage
from email.utils import format_datetime, make_msgid
import datetime

PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAFklEQVR4nGP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==")
PDF = b"%PDF-1.4\n1 0 obj<</Type/Catalog>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n" + bytes(range(256))
DOCX = b"PK\x03\x04" + b"Korvid test document " * 50
# The report's attachments: name and content, by kind.
ATTACHMENTS = {"pdf": ("报告.pdf", PDF), "docx": ("Prüfbericht Größe.docx", DOCX)}


def when(day, hour=10):
    return format_datetime(datetime.datetime(2026, 3, day, hour, 0, tzinfo=datetime.timezone.utc))


def message(sender, to, subject, text, day, html=None, attachments=(), msgid=None, reply_to=None,
            refs=None, cc=None):
    m = EmailMessage()
    m["From"] = sender
    m["To"] = to
    if cc:
        m["Cc"] = cc
    m["Subject"] = subject
    m["Date"] = when(day)
    m["Message-ID"] = msgid or make_msgid(domain="example.com")
    if reply_to:
        m["In-Reply-To"] = reply_to
    if refs:
        m["References"] = " ".join(refs)
    m.set_content(text)
    if html is not None:
        m.add_alternative(html, subtype="html")
    for name, data, maintype, subtype in attachments:
        m.add_attachment(data, maintype=maintype, subtype=subtype, filename=name)
    return m


def hostile(remote):
    m = EmailMessage()
    m["From"] = '"<img src=x onerror=alert(1)>Mallory" <mallory@example.com>'
    m["To"] = "ann@example.com"
    m["Subject"] = "<script>alert('subject')</script> hostile quarterly"
    m["Date"] = when(20)
    m["Message-ID"] = "<hostile-1@example.com>"
    m.set_content("Text body <script>alert('text')</script> <b onmouseover=alert(2)>bold</b> quarterly")
    html = """<html><head><script>alert('head')</script><style>body{color:#123}</style></head>
<body onload="alert('onload')"><p>HTML body quarterly <img src="cid:logo@example.com" alt="inline logo"></p>
<p><img src="REMOTE/track.png" alt="remote"><a href="javascript:alert('link')">click</a></p>
<form action="REMOTE/steal"><input name=a><button>Send</button></form>
<iframe src="REMOTE/frame"></iframe><svg onload="alert('svg')"></svg>
<a href="https://example.org/" id="outside">outside link</a></body></html>""".replace("REMOTE", remote)
    m.add_alternative(html, subtype="html")
    m.get_payload()[1].add_related(PNG, maintype="image", subtype="png", cid="<logo@example.com>")
    m.add_attachment(b"<script>alert('att')</script>", maintype="text", subtype="html",
                     filename="<script>alert(1)</script>.html")
    return m


def corpus(remote):
    """[(label, EmailMessage)] in sending order."""
    out = [("report", message(
        "Alice Example <alice@example.com>", "Bob <bob@example.com>",
        "Quarterly report for March", "The quarterly report is attached.\nRegards", 2,
        attachments=[(ATTACHMENTS["pdf"][0], PDF, "application", "pdf"),
                     (ATTACHMENTS["docx"][0], DOCX, "application",
                      "vnd.openxmlformats-officedocument.wordprocessingml.document")]))]
    out.append(("lunch", message(
        "Bob <bob@example.com>", "Ann <ann@example.com>", "Lunch on Friday",
        "Shall we have lunch on Friday? The report can wait.", 3,
        html="<p>Shall we have <b>lunch</b> on Friday?</p><p>The report can wait.</p>")))
    out.append(("salary", message("Carol <carol@example.com>", "Dave <dave@example.com>",
                                  "Salary review", "Confidential: the salary review for Dave.", 4)))
    root = "<thread-root@example.com>"
    out.append(("thread-0", message("Ann <ann@example.com>", "Bob <bob@example.com>",
                                    "Project kickoff", "Let us start the project.", 5,
                                    msgid=root)))
    prev, refs = root, [root]
    for i in range(1, 5):
        mid = f"<thread-{i}@example.com>"
        ann_writes = i % 2 == 0
        out.append((f"thread-{i}", message(
            "Ann <ann@example.com>" if ann_writes else "Bob <bob@example.com>",
            "Bob <bob@example.com>" if ann_writes else "Ann <ann@example.com>",
            "Re: Project kickoff", f"Reply number {i} about the project.", 5 + i, msgid=mid,
            reply_to=prev, refs=list(refs))))
        prev = mid
        refs.append(mid)
    out.append(("hostile", hostile(remote)))
    for i in range(40):
        out.append((f"digest-{i}", message(
            "Newsletter <news@example.com>", "Ann <ann@example.com>", f"Weekly digest number {i}",
            f"Digest {i}: nothing much happened.", 1 + (i % 25))))
    return out
