#!/usr/bin/env python3
"""Trades with lp_simulator over real TCP on 127.0.0.1, with messages framed by
hand: malformed orders get a session-level Reject, good ones are acknowledged
and filled, limit orders rest, are replaced and canceled, and order status,
positions, trade capture and security lists come back as the gateway reads them.

Usage: lp_trading_check.py PATH_TO_LP_SIMULATOR
Starts and stops the simulator itself; exits 0 when every check passes.
"""

import os
import sys
import tempfile

from lp_simulator_check import CheckFailed, Client, check, run_simulator, sending_time

ACCOUNT = "ACC-1"
STEP = 0.00005  # one move of the EURUSD mid (half a pip)
TX_TIME = "20240102-10:00:00.000"

# The tags every execution report carries, whatever it says.
ER_TAGS = ("37", "11", "17", "150", "39", "1", "55", "54", "38", "40", "59", "14", "151", "6",
           "60")


def px(value):
    return f"{value:.5f}"


def order_fields(cl_ord_id, side="1", qty="1000000", symbol="EURUSD", price=None, tif="0",
                 orig=None, ord_type=None):
    """A NewOrderSingle body (a replace body with orig), field for field the wire contract."""
    fields = [("11", cl_ord_id), ("1", ACCOUNT), ("55", symbol), ("54", side),
              ("60", TX_TIME)]
    if orig is not None:
        fields.insert(0, ("41", orig))
    if qty is not None:
        fields.append(("38", qty))
    fields.append(("40", ord_type or ("1" if price is None else "2")))
    if price is not None:
        fields.append(("44", price))
    fields.append(("59", tif))
    return fields


def without(fields, tag):
    return [(t, v) for t, v in fields if t != tag]


def replaced(fields, tag, value):
    return [(t, value if t == tag else v) for t, v in fields]


class Trader(Client):
    def report(self, what):
        """The next execution report (or cancel reject); any session Reject fails."""
        msg = self.expect(lambda m: m.type in ("8", "9", "3", "j"), what)
        check(msg.type in ("8", "9"), f"{what}: got {msg}")
        return msg

    def reports(self, n, what):
        return [self.report(f"{what} ({i + 1} of {n})") for i in range(n)]

    def quiet(self, what):
        """Nothing else was sent before the answer to a TestRequest."""
        test_id = f"quiet-{self.seq}"
        self.send("1", [("112", test_id)])
        msg = self.expect(lambda m: True, f"the Heartbeat after {what}")
        check(msg.type == "0" and msg.get("112") == test_id, f"after {what} came {msg}")


def expect_fields(msg, want, what):
    for tag, value in want.items():
        check(msg.get(tag) == value, f"{what}: {tag}={msg.get(tag)!r}, want {value!r} in {msg}")


def check_er(msg, want, what):
    check(msg.type == "8", f"{what}: not an execution report: {msg}")
    missing = [t for t in ER_TAGS if msg.get(t) is None]
    check(not missing, f"{what}: tags {missing} missing from {msg}")
    expect_fields(msg, want, what)


def snapshot(c, symbol):
    """Bid, ask and the MsgSeqNum of a snapshot-only answer, which starts no stream."""
    c.md_request(f"MD_SNAP_{symbol}", symbol, sub_type=0)
    w = c.expect(lambda m: m.type in ("W", "Y", "3"), "the snapshot")
    check(w.type == "W", f"snapshot answered with {w}")
    bid, ask = w.all("270")
    return bid, ask, int(w.get("34"))


def check_session_rejects(c):
    """Malformed orders never reach the engine: the session layer refuses them."""
    good = order_fields("BAD-1")
    cases = [
        ("Side missing", without(good, "54"), "54", "1"),
        ("OrdType not a known value", replaced(good, "40", "Z"), "40", "5"),
        ("OrderQty not a number", replaced(good, "38", "abc"), "38", "6"),
        ("TransactTime not a time", replaced(good, "60", "yesterday"), "60", "6"),
        ("a tag of another message", good + [("262", "X")], "262", "2"),
        ("a tag no message has", good + [("4999", "1")], "4999", "0"),
        ("NoPartyIDs 2 with one entry", good[:2] + [("453", "2"), ("448", "P1"), ("447", "D"),
                                                    ("452", "1")] + good[2:], "453", "16"),
    ]
    for what, body, tag, reason in cases:
        c.send("D", body)
        rej = c.expect(lambda m: m.type in ("3", "8", "9", "j"), f"the answer to {what}")
        check(rej.type == "3", f"{what}: answered with {rej}")
        expect_fields(rej, {"45": str(c.seq), "371": tag, "372": "D", "373": reason}, what)


def check_market_order(c, ask):
    c.send("D", order_fields("MKT-1"))
    new, fill = c.reports(2, "the market order's answers")
    check_er(new, {"11": "MKT-1", "150": "0", "39": "0", "1": ACCOUNT, "55": "EURUSD", "54": "1",
                   "38": "1000000", "40": "1", "59": "0", "14": "0", "151": "1000000",
                   "6": "0"}, "New")
    check(new.get("44") is None and new.get("31") is None, f"market New with a price: {new}")
    check_er(fill, {"11": "MKT-1", "37": new.get("37"), "150": "F", "39": "2", "32": "1000000",
                    "31": ask, "14": "1000000", "151": "0", "6": ask}, "Filled")
    check(fill.get("17") != new.get("17"), f"ExecID reused: {new} / {fill}")
    return fill


def check_business_rejects(c):
    cases = [
        ("unknown symbol", order_fields("REJ-1", symbol="XYZ"), "1", "Unknown symbol: XYZ"),
        ("zero quantity", order_fields("REJ-2", qty="0"), "13", "Invalid quantity: 0"),
        ("negative quantity", order_fields("REJ-3", qty="-5"), "13", "Invalid quantity: -5"),
        ("no quantity", order_fields("REJ-4", qty=None), "13", "Missing quantity"),
        ("limit without price", order_fields("REJ-5", ord_type="2"), "99",
         "Limit order without a price"),
    ]
    for what, body, reason, text in cases:
        c.send("D", body)
        rej = c.report(what)
        check_er(rej, {"11": body[0][1], "150": "8", "39": "8", "103": reason, "58": text,
                       "14": "0", "151": "0"}, what)


def check_limit_orders(c, bid, ask):
    far_below = px(float(bid) - 0.01)
    far_above = px(float(ask) + 0.01)

    # Rests, answers its status, and fills once replaced with a price that crosses.
    c.send("D", order_fields("LMT-1", price=far_below, tif="1"))
    new = c.report("the resting buy's New")
    check_er(new, {"150": "0", "39": "0", "40": "2", "44": far_below, "59": "1",
                   "151": "1000000"}, "resting New")
    c.send("H", [("37", new.get("37")), ("11", "LMT-1"), ("55", "EURUSD"), ("54", "1")])
    check_er(c.report("the status"), {"150": "I", "39": "0", "11": "LMT-1", "44": far_below,
                                      "151": "1000000", "14": "0"}, "status of a resting order")
    c.send("G", order_fields("LMT-2", qty="2000000", price=far_above, tif="1", orig="LMT-1"))
    rep, fill = c.reports(2, "the replace's answers")
    check_er(rep, {"150": "5", "39": "0", "11": "LMT-2", "41": "LMT-1", "37": new.get("37"),
                   "38": "2000000", "44": far_above, "151": "2000000"}, "Replaced")
    check_er(fill, {"150": "F", "39": "2", "11": "LMT-2", "31": ask, "32": "2000000",
                    "14": "2000000", "151": "0"}, "filled after the replace")

    # Rests and is canceled; a second cancel is too late, an unknown order is unknown.
    c.send("D", order_fields("LMT-3", side="2", price=far_above))
    check_er(c.report("the resting sell's New"), {"150": "0", "39": "0", "54": "2"}, "sell New")
    c.send("F", [("41", "LMT-3"), ("11", "CXL-3"), ("1", ACCOUNT), ("55", "EURUSD"), ("54", "2"),
                 ("60", TX_TIME), ("38", "1000000")])
    check_er(c.report("the cancel"), {"150": "4", "39": "4", "11": "CXL-3", "41": "LMT-3",
                                      "151": "0", "14": "0"}, "Canceled")
    for orig, reason, status in (("LMT-3", "0", "4"), ("NO-SUCH", "1", "8")):
        c.send("F", [("41", orig), ("11", f"CXL-{orig}"), ("1", ACCOUNT), ("55", "EURUSD"),
                     ("54", "2"), ("60", TX_TIME)])
        rej = c.report(f"the cancel of {orig}")
        check(rej.type == "9", f"cancel of {orig} answered with {rej}")
        expect_fields(rej, {"11": f"CXL-{orig}", "41": orig, "39": status, "434": "1",
                            "102": reason}, f"cancel reject for {orig}")
        check(rej.get("37") and rej.get("58"), f"cancel reject without 37 or 58: {rej}")

    # IOC and FOK that cannot fill at once are canceled with a text.
    for tif, name in (("3", "IOC"), ("4", "FOK")):
        c.send("D", order_fields(f"{name}-1", price=far_below, tif=tif))
        new, out = c.reports(2, f"the {name} order's answers")
        check_er(new, {"150": "0", "39": "0"}, f"{name} New")
        check_er(out, {"150": "4", "39": "4", "151": "0"}, f"{name} canceled")
        check(out.get("58", "").startswith(f"{name} order not filled"), f"{name} text: {out}")
    return fill


def check_tick_fill(c, bid, ask):
    """A buy one step under the ask and a sell one step over the bid: the first
    price move, up or down, fills exactly one of them."""
    c.send("D", order_fields("TICK-B", price=px(float(ask) - STEP)))
    c.send("D", order_fields("TICK-S", side="2", price=px(float(bid) + STEP)))
    for name in ("TICK-B", "TICK-S"):
        check_er(c.report(f"{name}'s New"), {"11": name, "150": "0", "39": "0"}, f"{name} New")
    fill = c.report("a fill on the next price")
    check_er(fill, {"150": "F", "39": "2"}, "fill on a price move")
    filled = fill.get("11")
    check(filled in ("TICK-B", "TICK-S"), f"unexpected fill {fill}")
    other, side = ("TICK-S", "2") if filled == "TICK-B" else ("TICK-B", "1")
    c.send("F", [("41", other), ("11", f"CXL-{other}"), ("1", ACCOUNT), ("55", "EURUSD"),
                 ("54", side), ("60", TX_TIME)])
    check_er(c.report("the cancel of the other"), {"150": "4", "41": other}, "other canceled")
    return fill


def check_duplicate(c, market_fill):
    """The market order again, as a resend after a restart: its state, no second fill."""
    c.send("D", order_fields("MKT-1"), header_extra=[("43", "Y"), ("122", sending_time())])
    again = c.report("the answer to the resent order")
    check_er(again, {"150": "I", "39": "2", "11": "MKT-1", "37": market_fill.get("37"),
                     "14": "1000000"}, "duplicate ClOrdID")
    c.quiet("the resent order")


def check_positions(c, fills):
    # An empty Parties block (NoPartyIDs 0) is as good as none.
    c.send("AN", [("710", "POS-1"), ("724", "0"), ("453", "0"), ("1", ACCOUNT), ("581", "1"),
                  ("715", "20240102"), ("60", TX_TIME)])
    ack = c.expect(lambda m: m.type in ("AO", "3", "j"), "the positions ack")
    expect_fields(ack, {"35": "AO", "710": "POS-1", "727": "1", "728": "0", "729": "0",
                        "1": ACCOUNT, "581": "1"}, "positions ack")
    check(ack.get("721"), f"ack without PosMaintRptID: {ack}")
    rpt = c.expect(lambda m: m.type in ("AP", "3", "j"), "the position report")
    net = sum(float(f.get("32")) * (1 if f.get("54") == "1" else -1) for f in fills)
    held = [f for f in fills if (f.get("54") == "1") == (net > 0)]
    entry = sum(float(f.get("32")) * float(f.get("31")) for f in held) / \
        sum(float(f.get("32")) for f in held)
    expect_fields(rpt, {"35": "AP", "710": "POS-1", "728": "0", "715": "20240102",
                        "1": ACCOUNT, "581": "1", "55": "EURUSD", "702": "1", "703": "TQ",
                        "731": "1"}, "position report")
    check(float(rpt.get("704")) == max(net, 0) and float(rpt.get("705")) == max(-net, 0),
          f"net {net} reported as {rpt}")
    check(abs(float(rpt.get("730")) - entry) < 1e-8 and rpt.get("734") and rpt.get("721"),
          f"entry price {entry} reported as {rpt}")
    c.quiet("the position report")

    c.send("AN", [("710", "POS-2"), ("724", "0"), ("1", "NOBODY"), ("581", "1"),
                  ("715", "20240102"), ("60", TX_TIME)])
    ack = c.expect(lambda m: m.type in ("AO", "3", "j"), "the empty positions ack")
    expect_fields(ack, {"35": "AO", "710": "POS-2", "728": "2", "1": "NOBODY"}, "no positions")
    c.quiet("the ack of an account without positions")


def check_trade_capture(c, fills):
    c.send("AD", [("568", "TRD-1"), ("569", "0"), ("263", "0")])
    ack = c.expect(lambda m: m.type in ("AQ", "3", "j"), "the trade capture ack")
    expect_fields(ack, {"35": "AQ", "568": "TRD-1", "569": "0", "748": str(len(fills)),
                        "749": "0", "750": "0"}, "trade capture ack")
    trades = [c.expect(lambda m: m.type in ("AE", "3", "j"), "a trade capture report")
              for _ in fills]
    for trade, fill in zip(trades, fills):
        expect_fields(trade, {"35": "AE", "568": "TRD-1", "570": "N", "17": fill.get("17"),
                              "55": "EURUSD", "32": fill.get("32"), "31": fill.get("31"),
                              "552": "1", "54": fill.get("54"), "37": fill.get("37"),
                              "11": fill.get("11"), "1": ACCOUNT, "60": fill.get("60"),
                              "75": fill.get("60")[:8]}, "trade capture report")
        check(trade.get("571"), f"no TradeReportID: {trade}")
    check(len({t.get("571") for t in trades}) == len(trades), f"TradeReportIDs repeat: {trades}")
    c.quiet("the trade capture reports")


def check_security_list(c):
    c.send("x", [("320", "SEC-1"), ("559", "4")])
    sl = c.expect(lambda m: m.type in ("y", "3", "j"), "the security list")
    symbols = sl.all("55")
    expect_fields(sl, {"35": "y", "320": "SEC-1", "560": "0", "393": str(len(symbols)),
                       "146": str(len(symbols))}, "security list")
    check(sorted(symbols) == sorted(["EURUSD", "GBPUSD", "USDJPY"]), f"symbols {symbols}")
    currencies = dict(zip(symbols, sl.all("15")))
    check(currencies == {"EURUSD": "USD", "GBPUSD": "USD", "USDJPY": "JPY"},
          f"currencies {currencies}")
    check(sl.get("322"), f"no SecurityResponseID: {sl}")


def check_resend(c, snapshot_seq, first_report_seq):
    """Order answers are stored and resent; the quote and the Rejects before them
    are gap-filled."""
    c.send("2", [("7", snapshot_seq), ("16", 0)])
    gap = c.expect(lambda m: m.get("43") == "Y", "the first resent message")
    check(gap.type == "4" and gap.get("123") == "Y" and gap.get("34") == str(snapshot_seq) and
          gap.get("36") == str(first_report_seq), f"resend began with {gap}")
    copy = c.expect(lambda m: m.get("43") == "Y", "the first resent report")
    check(copy.type == "8" and copy.get("34") == str(first_report_seq) and copy.get("122"),
          f"resent report {copy}")


def run(sim, port):
    c = Trader(port, "RUZU1")
    c.logon()
    ack = c.expect(lambda m: True, "the Logon answer")
    check(ack.type == "A", f"Logon answered with {ack}")
    bid, ask, snapshot_seq = snapshot(c, "EURUSD")
    check_session_rejects(c)
    fills = [check_market_order(c, ask)]
    first_report_seq = int(fills[0].get("34")) - 1  # the market order's New
    check_business_rejects(c)
    fills.append(check_limit_orders(c, bid, ask))
    fills.append(check_tick_fill(c, bid, ask))
    check_duplicate(c, fills[0])
    check_positions(c, fills)
    check_trade_capture(c, fills)
    check_security_list(c)
    check_resend(c, snapshot_seq, first_report_seq)
    for line in ("Reject to RUZU1: RefSeqNum=3, RefMsgType=D, RefTagID=54, SessionRejectReason=1, "
                 "Text=Required tag missing",
                 "NewOrderSingle from RUZU1: ClOrdID=MKT-1, Account=" + ACCOUNT,
                 "ExecutionReport to RUZU1: ClOrdID=MKT-1, OrderID=",
                 "OrderCancelReject to RUZU1: ClOrdID=CXL-NO-SUCH, OrigClOrdID=NO-SUCH",
                 "NewOrderSingle from RUZU1: ClOrdID=MKT-1, Account=" + ACCOUNT +
                 ", Symbol=EURUSD, Side=1, OrderQty=1000000, OrdType=1, TimeInForce=0, "
                 "PossDupFlag=Y",
                 "PositionReport to RUZU1: PosReqID=POS-1",
                 "TradeCaptureReport to RUZU1: TradeReportID=",
                 "SecurityList to RUZU1: SecurityReqID=SEC-1, SecurityRequestResult=0, Symbols=3"):
        sim.wait_for(line, timeout=1)
    c.send("5", [])
    c.expect(lambda m: m.type == "5", "the Logout answer")
    c.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2

    def checks(sim, port):
        run(sim, port)
        check(sim.stop() == 0, "simulator did not exit 0")

    with tempfile.TemporaryDirectory(prefix="lp_trade_") as tmp:
        # Two price moves a second: the first one after the two one-step
        # orders fills one of them, and the other needs two more.
        return run_simulator("lp_trading_check", sys.argv[1],
                             ["--dir", os.path.join(tmp, "data"), "--rate", "2",
                              "--symbols", "EURUSD,GBPUSD,USDJPY"], checks)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except CheckFailed as e:
        print(f"lp_trading_check: FAILED: {e}", file=sys.stderr)
        sys.exit(1)
