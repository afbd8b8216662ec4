// halvedo-send: sends lines through Halvedo, loading it as a host does.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "api_com_reference.h"
#include "halvedo.h"
#include "library.h"

namespace {

constexpr const char kUsage[] =
    "usage: halvedo-send [-q] [--keep-going] [--library PATH] [--code-page N] [--] [TEXT...]\n";

constexpr const char kHelp[] =
    "\n"
    "Sends each TEXT through Halvedo as one line (CR LF, the text, 160 spaces), or, with no\n"
    "TEXT, each line of standard input (without its LF or CR LF end) as soon as its end has\n"
    "arrived. Each call's result is shown on standard error; on a terminal, so is the progress\n"
    "of lines that are not typed there.\n"
    "\n"
    "  --library PATH  load this build of the library instead of the " HALVEDO_SEND_LIBRARY_NAME "\n"
    "                  beside this program (also --library=PATH)\n"
    "  --code-page N   Windows only: send each TEXT in code page N instead of the ANSI code\n"
    "                  page (also --code-page=N); a character with no byte there is refused.\n"
    "                  Elsewhere a TEXT's bytes go out as given, and the option is refused.\n"
    "  -q, --quiet     show only failures\n"
    "  --keep-going    go on after a line whose result is negative\n"
    "  --              the arguments after it are texts, even those that begin with -\n"
    "  -h, --help      show this help\n"
    "\n"
    "The communications library behind it decides where the bytes go; the reference one\n"
    "writes to the port in API_COM_PORT, or to standard output when that is unset, with\n"
    "  API_COM_BAUD           300 to 921600 (default 9600)\n"
    "  API_COM_FRAME          data bits, parity (N, E, O), stop bits: 8N1 (default), 7E1, 8O2...\n"
    "  API_COM_FLOW           none (default), xonxoff or rtscts\n"
    "  API_COM_DRAIN          1: each line's call returns once the driver's output queue is\n"
    "                         empty (on Windows also FlushFileBuffers); the last bytes may\n"
    "                         still be in the UART or USB adapter, except on Linux where the\n"
    "                         driver answers TIOCSERGETLSR (the serial core, some adapters)\n"
    "  API_COM_WRITE_TIMEOUT  milliseconds the port may take nothing (default 10000)\n"
    "Lines of standard input go out as their bytes are; one that holds a NUL byte is not sent.\n"
    "\n"
    "It stops at the first negative result (unless --keep-going), at a line it cannot send,\n"
    "and when interrupted (Ctrl-C), and says at which line; the line in flight is finished.\n"
    "A second Ctrl-C ends it at once (on POSIX after the results so far and the line it may\n"
    "have cut short, once a write of results under way is done or has stalled for a second).\n"
    "Exit status: 0 when every line was sent with a result of 0 or more; 1 when a result was\n"
    "negative, a line held a NUL byte or standard input could not be read; 2 for a usage error\n"
    "or a library that cannot be loaded; interrupted, that of the interrupt (130 for SIGINT,\n"
    "143 for SIGTERM; STATUS_CONTROL_C_EXIT on Windows). On Windows an exception raised in the\n"
    "library's call ends it after the results so far and a word on the line: its code, such\n"
    "as 0xC0000017 for out of memory (3 for a C++ exception's abort).\n";

struct Options {
  std::string library;
  unsigned code_page = 0;  // 0: the platform's own
  bool quiet = false;
  bool keep_going = false;
  std::vector<std::string> texts;  // the bytes each goes out as
};

// A setting of the reference api_com as it takes it: without the spaces and tabs around it.
std::string setting(const char *name) {
  const char *value = std::getenv(name);
  std::string text = value != nullptr ? value : "";
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == text.npos) return std::string();
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// The port the reference api_com tried: " (API_COM_PORT=...)", empty when it is unset.
std::string port_tried() {
  constexpr std::size_t kLongestPortName = 1023;  // a longer one is no port's name
  const char *value = std::getenv("API_COM_PORT");
  if (value != nullptr && std::strlen(value) > kLongestPortName)
    return " (API_COM_PORT is " + std::to_string(std::strlen(value)) +
           " bytes long, longer than any port name)";
  const std::string port = setting("API_COM_PORT");
  return port.empty() ? std::string() : " (API_COM_PORT=" + port + ")";
}

// The line settings to check: those that are set, or that none is.
std::string settings_given() {
  static const char *const kNames[] = {"API_COM_BAUD", "API_COM_FRAME", "API_COM_FLOW",
                                       "API_COM_DRAIN", "API_COM_WRITE_TIMEOUT"};
  std::string given, names;
  for (const char *name : kNames) {
    const std::string value = setting(name);
    if (!value.empty()) given += (given.empty() ? "" : ", ") + std::string(name) + "=" + value;
    names += (names.empty() ? "" : ", ") + std::string(name);
  }
  if (given.empty()) return "the port refuses the default settings (none of " + names + " is set)";
  return "a setting is not one the library takes, or the port refuses it: " + given;
}

// A port the system would not open for the user ("cannot open /dev/ttyUSB0: Permission
// denied"): on POSIX a tty's group (dialout, uucp) is the one to join. (Windows' words for it
// are its own, never the C library's.)
std::string access_hint(const std::string &reason) {
  const std::string denied = std::string(": ") + std::strerror(EACCES);
  const std::string port = setting("API_COM_PORT");
  if (port.empty() || reason.compare(0, 12, "cannot open ") != 0 || reason.size() < denied.size() ||
      reason.compare(reason.size() - denied.size(), denied.size(), denied) != 0)
    return std::string();
  return " (ls -l " + port + " shows the group to join)";
}

// What a negative result means: the reason the reference api_com gives for it, or else what
// its results mean, with what the user can check: the port or the settings it was given.
// Another api_com's results are its own.
std::string meaning_of(std::int32_t result) {
  const std::string reason = api_com_reason();
  if (!reason.empty()) return reason + access_hint(reason);
  switch (result) {
    case API_COM_ERROR_ARGUMENT: return "a bad argument";
    case API_COM_ERROR_OPEN: return "the port cannot be opened" + port_tried();
    case API_COM_ERROR_SETTINGS: return settings_given();
    case API_COM_ERROR_WRITE:  // the one failure of standard output, the sink without a port
      return "writing to the port failed; part of the line may have been sent" +
             (setting("API_COM_PORT").empty() ? " (standard output: API_COM_PORT is not set)"
                                              : port_tried());
    case API_COM_ERROR_TIMEOUT:
      return "no byte left the port within API_COM_WRITE_TIMEOUT; part of the line may have been "
             "sent" + port_tried();
    case API_COM_ERROR_IN_USE: return "the port is in use by another program" + port_tried();
    default: return std::string();
  }
}

int usage_error(const std::string &problem) {
  std::fprintf(stderr, "halvedo-send: %s\n%sTry 'halvedo-send --help'.\n", problem.c_str(), kUsage);
  return 2;
}

// The value of an option that takes one, as `--name VALUE` or `--name=VALUE`; null when
// `arguments[i]` is not that option. Empty when it has none.
const std::string *option_value(const std::vector<std::string> &arguments, std::size_t &i,
                                const std::string &name, std::string &joined) {
  const std::string &arg = arguments[i];
  if (arg == name) {
    static const std::string none;
    return i + 1 < arguments.size() ? &arguments[++i] : &none;
  }
  if (arg.compare(0, name.size() + 1, name + "=") != 0) return nullptr;
  joined = arg.substr(name.size() + 1);
  return &joined;
}

bool parse_code_page(const std::string &value, unsigned &code_page) {
  if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != value.npos)
    return false;
  code_page = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
  return code_page > 0;
}

// Returns -1 when the options are good, or the exit status to end with.
int parse(const std::vector<std::string> &arguments, Options &options) {
  std::size_t i = 0;
  std::vector<std::size_t> texts;  // the arguments' positions
  for (; i < arguments.size(); ++i) {
    const std::string &arg = arguments[i];
    std::string joined;
    const std::string *value;
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;  // a text; "-" too
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--keep-going") {
      options.keep_going = true;
    } else if ((value = option_value(arguments, i, "--library", joined))) {
      if (value->empty()) return usage_error("--library needs a path");
      options.library = *value;
    } else if ((value = option_value(arguments, i, "--code-page", joined))) {
      std::string why;
      if (!parse_code_page(*value, options.code_page))
        return usage_error("--code-page needs a code page number, such as 1252 or 65001" +
                           (value->empty() ? std::string() : ", not " + *value));
      if (!code_page_usable(options.code_page, why)) return usage_error("--code-page: " + why);
    } else {
      return usage_error("unknown option " + arg);
    }
  }
  // Every TEXT is converted before anything is sent: a refused one sends nothing.
  for (; i < arguments.size(); ++i) {
    std::string bytes, why;
    if (!text_bytes(arguments[i], options.code_page, bytes, why))
      return usage_error("argument " + std::to_string(i + 1) + ": " + why);
    options.texts.push_back(std::move(bytes));
  }
  return -1;
}

const char *plural(unsigned long count) { return count == 1 ? "" : "s"; }

// Writes `number` in decimal so that it ends just before `end`; returns where it begins.
char *decimal_before(char *end, unsigned long number) {
  do {
    *--end = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  return end;
}

// A line put together on the stack, without allocation or stdio, by a handler that may run
// between any two of the program's steps: cut short rather than overrun.
class HandlerText {
 public:
  void add(const char *part, std::size_t length) {
    if (length > sizeof text_ - size_) length = sizeof text_ - size_;
    std::memcpy(text_ + size_, part, length);
    size_ += length;
  }
  void add(const char *part) { add(part, std::strlen(part)); }
  void add(unsigned long number) {
    char digits[24];
    const char *begin = decimal_before(digits + sizeof digits, number);
    add(begin, static_cast<std::size_t>(digits + sizeof digits - begin));
  }
  void add_spaces(std::size_t count) {
    while (count-- > 0) add(" ", 1);
  }
  void write() const { write_error_output(text_, size_); }

 private:
  char text_[512];
  std::size_t size_ = 0;
};

// Standard error while lines are sent: results are many small writes, held back in a buffer of
// the program's own unless a person watches them come. A second interrupt writes what is held
// from its signal handler, which may run between any two of the program's steps: the length
// held grows only once the bytes are in, and it is reset only inside a write.
class ErrorOutput {
 public:
  // At exit() too, which a library may call: what is held goes out, as stdio's would.
  ~ErrorOutput() { flush(); }
  void hold(bool on) { hold_ = on; }

  void put(const char *text, std::size_t size) {
    if (size > sizeof buffer_ - filled_.load()) {
      write_out(buffer_, filled_.load());
      if (size > sizeof buffer_) {
        write_out(text, size);
        return end_if_waiting();
      }
    }
    const std::size_t filled = filled_.load();
    std::memcpy(buffer_ + filled, text, size);
    filled_.store(filled + size);  // published once the bytes are in
    if (!hold_) write_out(buffer_, filled + size);
    end_if_waiting();  // with this text held too
  }
  void put(const std::string &text) { put(text.data(), text.size()); }

  // Writes what is held: before a wait, at the end. A second interrupt that came meanwhile
  // ends the program once it is out.
  void flush() {
    write_out(buffer_, filled_.load());
    end_if_waiting();
  }
  // While a report is put together, a second interrupt that waited ends the program only once
  // the whole of it is held.
  void defer_ending(bool on) { deferring_ = on; }

  // For a second interrupt, in its handler: writes what is held back. False while a write of
  // ours is under way: what it holds may be partly out, and the rest cannot pass it.
  bool write_held() {
    if (writing_.load()) return false;
    if (const std::size_t filled = filled_.load(); filled > 0) write_error_output(buffer_, filled);
    return true;
  }

 private:
  void write_out(const char *text, std::size_t size) {
    writing_.store(true);
    if (size > 0) write_error_output(text, size);
    filled_.store(0);
    writing_.store(false);
  }

  void end_if_waiting() {
    if (!deferring_) end_if_an_interrupt_waits();
  }

  static_assert(std::atomic<std::size_t>::is_always_lock_free &&
                std::atomic<bool>::is_always_lock_free, "read from a signal handler");
  char buffer_[1 << 16];
  std::atomic<std::size_t> filled_{0};
  std::atomic<bool> writing_{false};
  bool hold_ = true;
  bool deferring_ = false;
};
ErrorOutput error_output;

// "line N: result R", the line a run prints for every line it sends: put together by hand, at a
// fraction of what fprintf's formatting costs a line.
void print_result(unsigned long line, std::int32_t result) {
  char text[48];
  char *at = text + sizeof text;
  *--at = '\n';
  const std::int64_t wide = result;
  at = decimal_before(at, static_cast<unsigned long>(wide < 0 ? -wide : wide));
  if (result < 0) *--at = '-';
  constexpr char kResult[] = ": result ";
  at -= sizeof kResult - 1;
  std::memcpy(at, kResult, sizeof kResult - 1);
  at = decimal_before(at, line);
  constexpr char kLine[] = "line ";
  at -= sizeof kLine - 1;
  std::memcpy(at, kLine, sizeof kLine - 1);
  error_output.put(at, static_cast<std::size_t>(text + sizeof text - at));
}

class Sender {
 public:
  unsigned long lines() const { return lines_.load(); }  // sent or tried
  Sender(ComSend_Str_fn send, const Options &options, bool show_progress)
      : send_(send), options_(options), show_progress_(show_progress) {}

  // Sends one line; false when the run is to stop here.
  bool line(const char *text) {
    std::int32_t result;
    in_flight_.store(lines_ + 1);
    try {
      result = send_(text);
    } catch (const std::bad_alloc &) {  // Linux's out of memory; Windows' is no C++ exception
      in_flight_.store(0);
      refuse("is too long for the memory left: the library could not make its line");
      return false;
    }
    ++lines_;
    in_flight_.store(0);
    const bool failed = result < 0;
    if (failed) ++failed_;
    if (failed || !options_.quiet) {
      clear_progress();
      const std::string meaning = failed ? meaning_of(result) : std::string();
      if (!meaning.empty())
        error_output.put("line " + std::to_string(lines_) + ": result " + std::to_string(result) +
                         ": " + meaning + "\n");
      else
        print_result(lines_, result);
    }
    if (show_progress_) show_progress();
    return !failed || options_.keep_going;
  }

  // The next line could not be sent: tells why. The run stops.
  void refuse(const std::string &why) {
    clear_progress();
    error_output.put("halvedo-send: line " + std::to_string(lines_ + 1) + " " + why + ": not sent\n");
    refused_ = true;
  }

  // Standard input failed after the lines so far, maybe in the middle of the next one.
  void input_failed(const std::string &why, bool inside_a_line) {
    clear_progress();
    error_output.put("halvedo-send: cannot read standard input after line " + std::to_string(lines_) +
                     ": " + why +
                     (inside_a_line ? "; the part of the next line that was read was not sent" : "") +
                     "\n");
    refused_ = true;
  }

  // The run stops early at the line just handled (or refused); `left` says what was not sent,
  // when anything was. The status to end with.
  int stop(const char *left) {
    clear_progress();
    if (*left != '\0')
      error_output.put("halvedo-send: stopped at line " + std::to_string(lines_ + (refused_ ? 1 : 0)) +
                       ": " + left + "\n");
    return finish();
  }

  // An interrupt: where it stopped, and what was left.
  void interrupted(const char *left) {
    if (reported_.load()) return;  // once, also when a second interrupt asks for it again
    error_output.defer_ending(true);
    clear_progress();
    error_output.put(std::string("halvedo-send: interrupted ") +
                     (lines_ == 0 ? "before line 1" : "after line " + std::to_string(lines_)) +
                     (*left != '\0' ? ": " : "") + left + "\n");
    reported_.store(true);
    error_output.defer_ending(false);
    finish();
  }

  // A second interrupt, from its signal handler (no allocation, no stdio): the results held
  // back, then the line it cut, if one was in flight. False while a write of ours is under way:
  // then they wait for its end.
  bool last_words() {
    if (!error_output.write_held()) return false;
    if (reported_.load()) return true;  // the first one's report says it all
    HandlerText text;
    clear_progress(text);
    text.add("halvedo-send: interrupted again ");
    if (const unsigned long line = in_flight_.load(); line != 0) {
      text.add("while sending line ");
      text.add(line);
      text.add(": it may be cut short, part of it already on the wire\n");
    } else if (const unsigned long done = lines_.load(); done == 0) {
      text.add("before line 1\n");
    } else {
      text.add("after line ");
      text.add(done);
      text.add("\n");
    }
    text.write();
    return true;
  }

  // A failure inside the library's call that no catch of ours takes (on Windows a structured
  // exception, or a C++ exception that unwinds into std::terminate), from the handler that the
  // platform calls on the failing thread, maybe on the last of its stack, just before the
  // program ends: the results held back, then the line it was in and `why`. No allocation, no
  // stdio. False when no line was in the library's hands: the failure is not the library's.
  bool failed_in_call(const char *why) {
    const unsigned long line = in_flight_.load();
    if (line == 0) return false;
    error_output.write_held();
    HandlerText text;
    clear_progress(text);
    text.add("halvedo-send: line ");
    text.add(line);
    text.add(": not sent: ");
    text.add(why);
    text.add("; if com_send was writing it, part of it may be on the wire\n");
    text.write();
    return true;
  }

  int finish() {
    clear_progress();
    error_output.flush();
    return failed_ == 0 && !refused_ ? 0 : 1;
  }

 private:
  static constexpr std::size_t kLongestProgress = 128;
  void show_progress() {
    char text[kLongestProgress];
    const unsigned long lines = lines_, sent = lines - failed_;
    int size = std::snprintf(text, sizeof text, "%lu line%s: %lu sent", lines, plural(lines), sent);
    if (failed_ > 0 && size > 0 && static_cast<std::size_t>(size) < sizeof text)
      std::snprintf(text + size, sizeof text - size, ", %lu failed", failed_);
    const std::size_t shown = size > 0 ? std::strlen(text) : 0;
    // In the last one's place: a quiet run shows no result between them.
    if (progress_size_ > 0) error_output.put("\r", 1);
    error_output.put(text, shown);
    error_output.flush();
    progress_size_.store(shown);
  }
  // Overwrites the progress line with spaces: no escape codes, which not every console reads.
  void clear_progress() {
    if (progress_size_ == 0) return;
    error_output.put("\r" + std::string(progress_size_, ' ') + "\r");
    progress_size_.store(0);
  }
  // The same, in a handler's words.
  void clear_progress(HandlerText &text) const {
    if (const std::size_t shown = progress_size_.load(); shown > 0 && shown < kLongestProgress) {
      text.add("\r", 1);
      text.add_spaces(shown);
      text.add("\r", 1);
    }
  }

  ComSend_Str_fn send_;
  const Options &options_;
  bool show_progress_;
  // Read by a second interrupt's handler too.
  std::atomic<unsigned long> lines_{0};      // handed to the library
  std::atomic<unsigned long> in_flight_{0};  // the line in the library's hands
  std::atomic<bool> reported_{false};        // the first interrupt's report is held
  std::atomic<std::size_t> progress_size_{0};
  unsigned long failed_ = 0;
  bool refused_ = false;
};

// Standard input, line by line, its bytes as they are. Each line is handed over as soon as its
// end has arrived: reads take what is there, and wait only when no whole line is buffered.
class InputLines {
 public:
  enum class Next { line, end, failed, interrupted, too_long };

  // The next line without its LF or CR LF end, NUL-terminated in place, valid until the next
  // call. At the end a last line without its LF is still a line; a part of a line that a
  // failure or an interrupt cut short is not.
  Next next(const char *&text, std::size_t &size) {
    for (;;) {
      char *data = buffer_.data();
      if (const void *end = std::memchr(data + scanned_, '\n', filled_ - scanned_)) {
        const std::size_t at = static_cast<const char *>(end) - data;
        return take(at, at + 1, text, size);
      }
      scanned_ = filled_;
      if (at_end_) return start_ < filled_ ? take(filled_, filled_, text, size) : Next::end;
      if (!make_room()) return Next::too_long;
      // The results so far are shown before a wait for more: buffered, but never held back.
      error_output.flush();
      const long got = read_input(buffer_.data() + filled_, buffer_.size() - 1 - filled_);
      if (got == kInputFailed) return Next::failed;
      if (got == kInputInterrupted) return Next::interrupted;
      if (got == 0) at_end_ = true;
      filled_ += static_cast<std::size_t>(got);
    }
  }
  // Whether part of a line has been read and not handed over.
  bool holds_part_of_a_line() const { return start_ < filled_; }
  std::size_t unsent() const { return filled_ - start_; }  // bytes read after the last line taken

 private:
  static constexpr std::size_t kSize = 65536;

  Next take(std::size_t end, std::size_t next, const char *&text, std::size_t &size) {
    char *line = buffer_.data() + start_;
    size = end - start_;
    if (next > end && size > 0 && line[size - 1] == '\r') --size;  // CR LF; a last line has no end
    line[size] = '\0';  // the LF's place, or the spare byte after what was read
    text = line;
    start_ = scanned_ = next;
    return Next::line;
  }
  // Moves the part of a line left to the front; grows the buffer for a line longer than it.
  bool make_room() {
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, filled_ - start_);
      filled_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    }
    if (filled_ < buffer_.size() - 1) return true;
    try {
      buffer_.resize((buffer_.size() - 1) * 2 + 1);
    } catch (const std::bad_alloc &) {
      return false;
    }
    return true;
  }

  std::vector<char> buffer_ = std::vector<char>(kSize + 1);  // a spare byte for the last NUL
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // searched for LF up to here
  std::size_t filled_ = 0;
  bool at_end_ = false;
};

// What an interrupt reports, wherever it is noticed.
Sender *running = nullptr;
const char *left_when_interrupted = "";
const InputLines *reading = nullptr;  // standard input, while its lines are sent
void report_interrupt() {
  if (reading != nullptr && reading->unsent() > 0) {  // read, but not sent
    static std::string left;
    const std::size_t bytes = reading->unsent();
    left = std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") + " read from line " +
           std::to_string(running->lines() + 1) + " on were not sent, and " + left_when_interrupted;
    return running->interrupted(left.c_str());
  }
  running->interrupted(left_when_interrupted);
}
bool last_words() { return running->last_words(); }
bool failed_in_call(const char *why) { return running != nullptr && running->failed_in_call(why); }

int send_texts(Sender &sender, const Options &options) {
  static std::string left;
  const auto &texts = options.texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const unsigned long after = texts.size() - i - 1;
    left = after == 0 ? std::string()
                      : std::to_string(after) + (after == 1 ? " more line was" : " more lines were") +
                            " not sent";
    left_when_interrupted = left.c_str();
    const bool go_on = sender.line(texts[i].c_str());
    if (interrupted()) {
      report_interrupt();
      end_interrupted();
    }
    if (!go_on) return sender.stop(left.c_str());
  }
  return sender.finish();
}

int send_input(Sender &sender) {
  static const char kRestNotRead[] = "the rest of standard input was not read";
  left_when_interrupted = kRestNotRead;
  static InputLines input;
  reading = &input;
  for (;;) {
    const char *text;
    std::size_t size;
    switch (input.next(text, size)) {
      case InputLines::Next::line: break;
      case InputLines::Next::end: return sender.finish();
      case InputLines::Next::interrupted:
        report_interrupt();
        end_interrupted();
      case InputLines::Next::failed:
        sender.input_failed(input_error(), input.holds_part_of_a_line());
        return sender.finish();
      case InputLines::Next::too_long:
        sender.refuse("is too long to hold in memory");
        return sender.stop(kRestNotRead);
    }
    if (const void *nul = std::memchr(text, '\0', size)) {
      const auto offset = static_cast<const char *>(nul) - text;
      sender.refuse("holds a NUL byte at offset " + std::to_string(offset));
      return sender.stop(kRestNotRead);
    }
    const bool go_on = sender.line(text);
    if (interrupted()) {
      report_interrupt();
      end_interrupted();
    }
    if (!go_on) return sender.stop(kRestNotRead);
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> arguments;
  std::string error;
  if (!command_line(argc, argv, arguments, error)) return usage_error(error);
  Options options;
  if (const int status = parse(arguments, options); status >= 0) return status;

  const ComSend_Str_fn send = load_com_send_str(options.library, error);
  if (send == nullptr) {
    std::fprintf(stderr, "halvedo-send: %s\n", error.c_str());
    return 2;
  }
  const bool console = stderr_is_console();
  error_output.hold(!console);

  // No progress line among lines typed on the terminal: the echo of the next one would run
  // into it and leave it there, and each typed line's result shows already.
  static Sender sender(send, options, console && options.texts.empty() && !stdin_is_console());
  running = &sender;
  watch_interrupts(report_interrupt, last_words);
  watch_failures(failed_in_call);
  return options.texts.empty() ? send_input(sender) : send_texts(sender, options);
}
