"""The reference api_com and halvedo-send on the kernel's own serial drivers: ftdi_sio's
/dev/ttyUSB0 and the 8250 driver's /dev/ttyS1, cases that run in the rig's one boot."""

PORTS = {USB: "/dev/ttyUSB0", UART: "/dev/ttyS1"}


def one_line_each_port(guest):
    for port, path in PORTS.items():
        guest.ask("clear " + port)
        guest.ask("pace %s max" % port)
        status, errors, _ = guest.halvedo_send(path, [b"first line"])
        if status != 0:
            raise Failed("%s: halvedo-send ended %d: %s" % (path, status, errors))
        guest.ask("wait %s 0.2 5" % port)
        guest.expect(port, [b"first line"])
    return "one line exact on each"


cases = [one_line_each_port]
