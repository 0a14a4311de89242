"""The byte stream a receipt printer must receive for a job, computed on its own.

Kept deliberately separate from the program's printer output: the test states what the printer
must see (initialise, the text with Turkish letters made ASCII, a closing line feed when missing,
feed six lines, full cut) and compares bytes.
"""

import base64

INIT = b"\x1b\x40"
FEED_AND_CUT = b"\x1b\x64\x06" + b"\x1d\x56\x00"

TURKISH_TO_ASCII = str.maketrans({
    "\u00c7": "C", "\u00d6": "O", "\u00dc": "U",
    "\u00e7": "c", "\u00f6": "o", "\u00fc": "u",
    "\u011e": "G", "\u011f": "g",
    "\u0130": "I", "\u0131": "i",
    "\u015e": "S", "\u015f": "s",
})


def stream_for_text(text: str) -> bytes:
    body = text.translate(TURKISH_TO_ASCII).encode("utf-8")
    if not body.endswith(b"\n"):
        body += b"\n"
    return INIT + body + FEED_AND_CUT


def stream_for_base64(document: str) -> bytes:
    raw = base64.b64decode(document, validate=True)
    return stream_for_text(raw.decode("utf-8", errors="replace"))


def encode_document(text: str) -> str:
    return base64.b64encode(text.encode("utf-8")).decode("ascii")
