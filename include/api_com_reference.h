/*
 * The reference api_com (api_com/), one communications library among others: its settings and
 * what its results mean. Another api_com's results are its own; include/api_com.h is the
 * contract every one of them meets.
 *
 * Each com_send writes its bytes, all of them and only them, and returns their number. Settings
 * are read from the process's environment at each call, without the spaces and tabs around the
 * value:
 *   API_COM_PORT           a device path such as /dev/ttyUSB0 (a USB adapter plugged back may
 *                          come back as another ttyUSBn: /dev/serial/by-id/ names it for
 *                          good; a FIFO or an existing file too), or a port name such as
 *                          COM3 (COM3: too); at most 1023 bytes.
 *                          Unset or empty: standard output, untranslated (a Windows
 *                          program without one, as a GUI program started without handles
 *                          is: API_COM_ERROR_OPEN, whose reason says to set API_COM_PORT).
 *   API_COM_BAUD           300, 600, 1200, 2400, 4800, 9600 (the default), 19200, 38400, 57600,
 *                          115200, 230400, 460800 or 921600; raw.
 *   API_COM_FRAME          data bits (5 to 8), parity (N, E or O) and stop bits (1 or 2), as
 *                          8N1 (the default), 7E1, 8O2; lower case too.
 *   API_COM_FLOW           none (the default), xonxoff (the port's own XON 0x11 / XOFF 0x13 flow
 *                          control, both ways) or rtscts (RTS/CTS handshake).
 *   API_COM_DRAIN          1: com_send returns once the driver's output queue is empty, within
 *                          the write time-out; 0 (the default): once the driver has taken the
 *                          bytes. What "empty" tells: on Linux TIOCOUTQ is 0, and the last byte
 *                          has left the UART only where the driver also answers TIOCSERGETLSR
 *                          (the serial core's ports, ttyS and the like, and some USB adapters),
 *                          which is then waited for too; elsewhere, most USB adapters, the last
 *                          bytes may still be in the adapter. A pseudo-terminal reports no
 *                          queue (the call returns once the bytes are taken), a FIFO's queue is
 *                          its unread bytes, a file is synced (fdatasync). On Windows the
 *                          COMSTAT output queue (ClearCommError) is empty and FlushFileBuffers
 *                          has returned, which the driver answers once it has handed every byte
 *                          to the hardware: the last may still be in the UART's FIFO or in a USB
 *                          adapter. Standard output is not drained.
 *   API_COM_WRITE_TIMEOUT  1 to 86400000 (a day): milliseconds in which no byte leaves the
 *                          port before the line is given up, however long the line takes
 *                          while bytes keep leaving (default 10000); a port held by XOFF or
 *                          CTS that long is given up too.
 * Any other value of a setting is API_COM_ERROR_SETTINGS, and nothing is sent.
 * The port stays open between calls, kept from other users of this library (on POSIX a real
 * serial tty from every other program but root's too, a pseudo-terminal only from users of the
 * lock), and is opened afresh when the settings change or a write
 * fails or times out (or, a file, when its name no longer names it); it is closed when the settings switch to standard output and when the
 * library is unloaded.
 * On POSIX each setting is read with getenv, so a host that changes its environment while
 * another of its threads sends a line is outside POSIX's promise. A thread cancelled
 * (pthread_cancel) during a call is cancelled after it, at its next cancellation point: the
 * call returns first, within its write time-out.
 * Why the last call to finish failed, in the system's words, is kept for the process (one
 * reason, not one a thread): api_com_last_error gives it.
 */
#ifndef API_COM_REFERENCE_H
#define API_COM_REFERENCE_H

/* >= 0: the number of bytes written, which is always count. */
#define API_COM_ERROR_ARGUMENT (-1) /* buf is null with a count, or count is negative */
#define API_COM_ERROR_OPEN (-2)     /* the port cannot be opened (also a folder; on Windows a
                                       name that opens but is no serial port, such as NUL, and
                                       no standard output with API_COM_PORT unset) */
#define API_COM_ERROR_SETTINGS (-3) /* the port refuses the settings or, read back once they are
                                       set, did not keep the rate, frame or flow control (a
                                       pseudo-terminal keeps 8 data bits and no parity whatever
                                       it is asked); or a setting is no value. Nothing is sent */
#define API_COM_ERROR_WRITE (-4)    /* writing failed (a FIFO's reader gone too: no SIGPIPE reaches
                                       the host); part of the line may be on the wire; the port
                                       is reopened on the next call. A port open since an earlier
                                       call whose write fails before it takes a byte, as one whose
                                       device was unplugged and plugged back does (EIO, ENXIO; on
                                       Windows FALSE with no byte written and ERROR_BAD_COMMAND,
                                       _ACCESS_DENIED, _OPERATION_ABORTED, _GEN_FAILURE,
                                       _NOT_READY, _DEVICE_NOT_CONNECTED or _DEVICE_REMOVED),
                                       is opened again at once and the line sent on it once,
                                       within the write time-out: -4 only when that fails too,
                                       and -2 at once when the port no longer opens */
#define API_COM_ERROR_TIMEOUT (-5)  /* the port took no byte for API_COM_WRITE_TIMEOUT ms (on
                                       Windows also a USB driver's ERROR_SEM_TIMEOUT); part of
                                       the line may be on the wire, what the driver still held
                                       is dropped: of this line, and of earlier lines whose
                                       calls succeeded once the driver had taken them (not with
                                       API_COM_DRAIN=1); reopened on the next call */
#define API_COM_ERROR_IN_USE (-6)   /* another program has the port open (on POSIX a tty or FIFO:
                                       another process using this library, or a program that
                                       holds the tty in exclusive mode; a child made by fork, its
                                       parent); this library puts a real serial tty in
                                       exclusive mode, so other programs but root are refused
                                       it, and a pseudo-terminal not, so only users of the
                                       lock are refused that */

#include "api_com.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Why the process's last com_send to finish (on any thread) failed, as text: the step, the port
 * and the system's own words ("cannot open /dev/ttyUSB0: Permission denied", "COM3 is in use by
 * another program", "API_COM_BAUD=12345 is not a rate the library takes"); on Windows in the ANSI
 * code page. A control character of a value or a port name is written \r, \n, \t or \xHH.
 * Empty after a call that succeeded, and before the first. Copies at most size - 1 bytes of it
 * into text and a NUL after them (nothing when size is 0, when text may be null) and returns its
 * whole length: a result of size or more means it was cut short. Negative size, or a null text
 * with a size: API_COM_ERROR_ARGUMENT. Exported by the reference api_com alone; a host looks it
 * up (dlsym, GetProcAddress), since another api_com does not have it. Returns at once, also
 * while another thread's com_send waits on its port: that call's reason comes when it finishes,
 * and replaces this thread's own. */
API_COM_API int32_t API_COM_CALL api_com_last_error(char *text, int32_t size);

#ifdef __cplusplus
}
#endif

#endif /* API_COM_REFERENCE_H */
