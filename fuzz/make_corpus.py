#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/: a handful of small, realistic
inputs per target. Run it again after changing a seed; files it does not
write (reproducers added by hand) are left alone."""
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"
SOH = "\x01"


def fix(body, begin="FIX.4.4"):
    """A framed message: BodyLength and CheckSum filled in ('|' stands for SOH)."""
    body = body.replace("|", SOH)
    head = f"8={begin}{SOH}9={len(body)}{SOH}{body}"
    return f"{head}10={sum(head.encode()) % 256:03d}{SOH}"


def raw(text):
    return text.replace("|", SOH)


def stream(content, chunks=(0,), timeout=False):
    """Stream input: the content, then the read script of fuzz/fake_stream.h
    (chunk sizes, first last; their count less one; how the stream ends)."""
    if isinstance(content, str):
        content = content.encode("latin-1")
    return content + bytes(reversed(chunks)) + bytes([len(chunks) - 1, int(timeout)])


HDR = "49=RUZU|56=RUZU2|52=20240102-10:11:12.345|"
LOGON = fix(f"35=A|{HDR}34=1|98=0|108=30|")
HEARTBEAT = fix(f"35=0|{HDR}34=2|")
SNAPSHOT = fix(f"35=W|{HDR}34=3|262=MD_EURUSD_1|55=EURUSD|268=2|269=0|270=1.08512|271=1000000|"
               "269=1|270=1.08515|271=2000000|")
INCREMENTAL = fix(f"35=X|{HDR}34=4|268=3|279=0|269=0|55=EURUSD|270=1.0851|271=500000|"
                  "279=1|269=1|55=GBPUSD|270=1.2701|271=1000000|279=2|269=0|55=EURUSD|270=1.08|271=1|")
MD_REJECT = fix(f"35=Y|{HDR}34=5|262=MD_EURUSD_1|281=0|58=Unknown symbol|")
EXEC_REPORT = fix(f"35=8|{HDR}34=6|37=ORD1|17=EXEC1|150=F|39=2|55=EURUSD|54=1|32=1000000|"
                  "31=1.08512|58=filled|")
CANCEL_REJECT = fix(f"35=9|{HDR}34=7|11=C2|41=C1|39=8|102=1|58=Too late to cancel|")
POSITION = fix(f"35=AP|{HDR}34=8|710=POS_1|728=0|1=00000|55=EURUSD|704=2.5|705=0|730=1.0850|")
POSITION_NONE = fix(f"35=AP|{HDR}34=9|710=POS_2|728=2|")
POSITIONS_ACK = fix(f"35=AO|{HDR}34=10|710=POS_1|728=1|729=2|727=0|58=not permitted|")
TRADE = fix(f"35=AE|{HDR}34=11|17=T1|37=ORD1|11=C1|55=EURUSD|1=00000|75=20240102|54=2|"
            "32=250000|31=1.08500|60=20240102-10:11:12.345|")
TRADE_ACK = fix(f"35=AQ|{HDR}34=12|568=TR_1|749=99|750=2|748=0|58=rejected|")
GAP_FILL = fix(f"35=4|{HDR}34=13|43=Y|123=Y|36=20|")
RESET = fix(f"35=4|{HDR}34=1|36=5|")
RESEND = fix(f"35=2|{HDR}34=14|7=1|16=0|")
POSS_DUP = fix(f"35=0|49=RUZU|56=RUZU2|34=1|43=Y|52=20240102-10:11:12.345|122=20240102-10:11:10.000|")
GAP = fix(f"35=0|{HDR}34=50|")
LOGOUT = fix(f"35=5|{HDR}34=2|58=Invalid credentials|")

SEEDS = {
    "framing": {
        "logon": LOGON,
        "two_messages": HEARTBEAT + SNAPSHOT,
        "noise_then_message": "garbage\r\n" + HEARTBEAT,
        "cut_after_soh": HEARTBEAT + SNAPSHOT[:40],
        "cut_in_start": HEARTBEAT + "8=FI",
        "bad_checksum_format": raw("8=FIX.4.4|9=5|35=0|10=7|"),
        "bad_body_length": raw("8=FIX.4.4|9=6|35=0|10=164|"),
        "position_710": POSITION,
        "restart_without_trailer": raw("8=FIX.4.4|9=5|35=0|8=FIX.4.4|9=5|35=0|10=163|"),
        "noise_with_trailer": raw("noise|10=000|"),
    },
    "decoders": {
        "snapshot": SNAPSHOT,
        "incremental": INCREMENTAL,
        "md_reject": MD_REJECT,
        "execution_report": EXEC_REPORT,
        "cancel_reject": CANCEL_REJECT,
        "position": POSITION,
        "position_none": POSITION_NONE,
        "positions_ack": POSITIONS_ACK,
        "trade": TRADE,
        "trade_ack": TRADE_ACK,
        "gap_fill": GAP_FILL,
        "reset": RESET,
        "resend_request": RESEND,
        "poss_dup": POSS_DUP,
        "gap": GAP,
    },
    "logon_answer": {
        "logon": stream(LOGON),
        "logon_then_heartbeat": stream(LOGON + HEARTBEAT, chunks=(7, 0)),
        "byte_by_byte": stream(LOGON, chunks=(1,)),
        "logout": stream(LOGOUT, chunks=(30, 2)),
        "noise_then_logon": stream("\r\nnoise" + LOGON + SNAPSHOT[:20], chunks=(5, 64, 3)),
        "no_trailer": stream(LOGON[:-8], timeout=True),
    },
    "socks5": {
        "ipv4": stream(b"\x05\x02" + b"\x01\x00" + b"\x05\x00\x00\x01\x7f\x00\x00\x01\x30\x39"
                       + LOGON.encode(), chunks=(1, 3)),
        "domain": stream(b"\x05\x02\x01\x00\x05\x00\x00\x03\x09localhost\x01\xbb" + LOGON.encode()),
        "ipv6": stream(b"\x05\x02\x01\x00\x05\x00\x00\x04" + bytes(15) + b"\x01\x01\xbb",
                       chunks=(2, 5)),
        "no_acceptable_method": stream(b"\x05\xff"),
        "auth_rejected": stream(b"\x05\x02\x01\x01"),
        "connect_rejected": stream(b"\x05\x02\x01\x00\x05\x05", timeout=True),
    },
    "http_proxy": {
        "established": stream("HTTP/1.1 200 Connection established\r\n\r\n" + LOGON, chunks=(0,)),
        "headers_split": stream("HTTP/1.1 200 OK\r\nProxy-Agent: tinyproxy/1.11.1\r\n\r\n" + LOGON,
                                chunks=(3, 1, 7)),
        "auth_required": stream("HTTP/1.1 407 Proxy Authentication Required\r\nServer: tinyproxy\r\n"
                                "Proxy-Authenticate: Basic realm=\"tinyproxy\"\r\n"
                                "Content-Length: 0\r\n\r\n"),
        "short_first_read": stream("HTTP/1.0 200 OK\r\n\r\n", chunks=(5, 0)),
        "closed_early": stream("HTTP/1.1 200 Connection est"),
        "bare_lf": stream("HTTP/1.1 200 OK\n\n", timeout=True),
    },
    "seqfile": {
        "plain": "42:17",
        "crlf": "42:17\r\nfurther line\n",
        "bad_in": "42:abc",
        "one_part": "42",
        "three_parts": "1:2:3",
        "empty": "",
        "space": " 5:6",
        "limits": "9223372036854775808:-9223372036854775809",
        "signs": "+1:-1",
    },
}


def main():
    for target, seeds in SEEDS.items():
        d = ROOT / target
        d.mkdir(parents=True, exist_ok=True)
        for name, content in seeds.items():
            data = content if isinstance(content, bytes) else content.encode("latin-1")
            (d / name).write_bytes(data)


if __name__ == "__main__":
    main()
