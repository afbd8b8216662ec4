"""The wire figure, a benchmark run in the rig by hand (bench/README.md): 2,000 lines through
halvedo-send at 115,200 baud, the device reading at that rate's pace (11,520 bytes a second),
with API_COM_DRAIN unset and set to 1; the share of the wire's time that carries bytes, as the
device saw it (its bytes over the span from its first byte to its last) and as the guest saw it
(the same bytes over halvedo-send's run). Prints the figures; asserts nothing of them."""

import time

PACE = 11520


def wire_figure(guest):
    lines = [b"wire %05d" % i for i in range(1, 2001)]
    total = sum(len(line(t)) for t in lines)
    figures = []
    for port, path, drain in ((UART, "/dev/ttyS1", "0"), (UART, "/dev/ttyS1", "1"),
                              (USB, "/dev/ttyUSB0", "0")):
        guest.ask("pace %s max" % port)
        guest.ask("wait %s 0.3 30" % port)
        guest.ask("clear " + port)
        guest.ask("pace %s %d" % (port, PACE))
        status, errors, seconds = guest.halvedo_send(
            path, lines, {"API_COM_BAUD": "115200", "API_COM_DRAIN": drain}, keep_going=False)
        guest.ask("wait %s 0.3 60" % port)
        stats = dict(w.split("=", 1) for w in guest.ask("stats " + port).split())
        if status != 0 or int(stats["bytes"]) != total:
            raise Failed("%s drain %s: status %d, %s bytes of %d: %s"
                         % (port, drain, status, stats["bytes"], total, errors[:300]))
        device = total / PACE / float(stats["span"])
        run = total / PACE / seconds
        figures.append("%s API_COM_DRAIN=%s: %d bytes, device span %.2f s (%.1f %%), "
                       "halvedo-send's run %.2f s (%.1f %%)"
                       % (port, drain, total, float(stats["span"]), 100 * device, seconds,
                          100 * run))
        guest.say("note wire " + figures[-1])
    return "; ".join(figures)


cases = [wire_figure]
