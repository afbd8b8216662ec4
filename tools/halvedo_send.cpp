// halvedo-send: sends lines through Halvedo, loading it as a host does.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "api_com_reference.h"
#include "halvedo.h"
#include "input_buffer.h"
#include "send_platform.h"

namespace {

// After "usage: " and the name it is run by.
constexpr const char kUsage[] =
    " [-q] [--keep-going] [--library PATH] [--code-page N] [--] [TEXT...]\n";

constexpr const char kHelp[] =
    "\n"
    "Sends each TEXT through Halvedo as one line (CR LF, the text, 160 spaces), or, with no\n"
    "TEXT, each line of standard input (without its LF or CR LF end) as soon as its end has\n"
    "arrived. Each call's result is shown on standard error; on a terminal, so is the progress\n"
    "of lines of standard input that are not typed there.\n"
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
    "and when interrupted (Ctrl-C, SIGTERM, SIGHUP), and says at which line; the line in\n"
    "flight is finished. A second interrupt ends it at once: the line may then be cut short.\n"
    "Exit status: 0 when every line was sent with a result of 0 or more; 1 when a result was\n"
    "negative, a line held a NUL byte or was too long for memory, or standard input could not\n"
    "be read; 2 for a usage error or a library that cannot be loaded; interrupted, that of the\n"
    "interrupt (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP; STATUS_CONTROL_C_EXIT on\n"
    "Windows). On Windows an exception raised in the library's call ends it with a word on\n"
    "the line and the exception's code, such as 0xC0000017 for out of memory (3 for a C++\n"
    "exception's abort).\n";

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

// `text` with its control bytes as escapes (\r, \n, \t, \xNN): the reason and the settings
// it quotes come from outside, where a CR would send the terminal back over the line and an
// ESC begin a sequence. Other bytes, those of UTF-8 among them, are kept.
std::string escaped(const std::string &text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) shown += c;
    else if (c == '\r') shown += "\\r";
    else if (c == '\n') shown += "\\n";
    else if (c == '\t') shown += "\\t";
    else {
      static const char kDigits[] = "0123456789abcdef";
      shown += {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0xf]};
    }
  }
  return shown;
}

// What a negative result means: the reason the reference api_com gives for it, or else what
// its results mean, with what the user can check: the port or the settings it was given.
// Another api_com's results are its own.
std::string meaning_of(std::int32_t result) {
  const std::string reason = api_com_reason();
  const std::string hint =
      result == API_COM_ERROR_OPEN ? port_access_hint(setting("API_COM_PORT")) : std::string();
  if (!reason.empty()) return reason + hint;
  switch (result) {
    case API_COM_ERROR_ARGUMENT: return "a bad argument";
    case API_COM_ERROR_OPEN: return "the port cannot be opened" + port_tried() + hint;
    case API_COM_ERROR_SETTINGS: return settings_given();
    case API_COM_ERROR_WRITE:  // the one failure of standard output, the sink without a port
      return "writing to the port failed; part of the line may have been sent" +
             (setting("API_COM_PORT").empty() ? " (standard output: API_COM_PORT is not set)"
                                              : port_tried());
    case API_COM_ERROR_TIMEOUT:
      return "the port took no byte within API_COM_WRITE_TIMEOUT; part of the line may have been "
             "sent" + port_tried();
    case API_COM_ERROR_IN_USE: return "the port is in use by another program" + port_tried();
    default: return std::string();
  }
}

// The name it is run by, which begins its messages: halvedo-try runs it under its own.
// Looked up once, at the start: the exception filter writes it too, and may not call getenv.
const char *program_name = "halvedo-send";

int usage_error(const std::string &problem) {
  const std::string name = program_name;
  const std::string text = name + ": " + problem + "\nusage: " + name + kUsage + "Try '" + name +
                           " --help'.\n";
  write_error_output(text.data(), text.size());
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
      std::printf("usage: %s%s", program_name, kUsage);
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--keep-going") {
      options.keep_going = true;
    } else if ((value = option_value(arguments, i, "--library", joined))) {
      if (value->empty()) return usage_error("--library needs a path");
      if (!options.library.empty()) return usage_error("--library is given twice: name one library");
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
  // Every TEXT is converted before anything is sent: a refused one sends nothing. It is named
  // by its place among the TEXTs and on the command line, options counted.
  for (const std::size_t first_text = i; i < arguments.size(); ++i) {
    std::string bytes, why;
    if (!text_bytes(arguments[i], options.code_page, bytes, why))
      return usage_error("TEXT " + std::to_string(i - first_text + 1) + " (argument " +
                         std::to_string(i + 1) + "): " + why);
    options.texts.push_back(std::move(bytes));
  }
  return -1;
}

const char *plural(unsigned long count) { return count == 1 ? "" : "s"; }

// Standard error, written at once, as its call returns, as an unbuffered stream writes it (on
// Windows a long one in several pieces). Nothing is held that an ending could lose.
void say(const std::string &text) {
  if (!text.empty()) write_error_output(text.data(), text.size());
}

// The one line the exception filter or an interrupt's handler writes, put together in a fixed
// buffer: it may run on the last of a stack with the heap's lock held, or in a signal handler.
// Cut short rather than overrun.
class FailureText {
 public:
  void add(const char *part) {
    while (*part != '\0' && size_ < sizeof text_) text_[size_++] = *part++;
  }
  void add(unsigned long number) {
    char digits[24];
    char *begin = digits + sizeof digits;
    *--begin = '\0';
    do {
      *--begin = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number != 0);
    add(begin);
  }
  void write() const { write_error_output(text_, size_); }

 private:
  char text_[512];
  std::size_t size_ = 0;
};

class Sender {
 public:
  unsigned long lines() const { return lines_; }  // sent or tried
  // `echoing`: standard error is the terminal that standard input types on, whose echo of a
  // line begun and of Ctrl-C's ^C leaves the cursor inside a line (a line typed in part is the
  // terminal's until Enter, out of this program's sight).
  Sender(ComSend_Str_fn send, const Options &options, bool show_progress, bool echoing)
      : send_(send), options_(options), show_progress_(show_progress), echoing_(echoing) {}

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
    std::string shown;
    if (failed || !options_.quiet) {
      shown = clear_progress();
      const std::string meaning = failed ? escaped(meaning_of(result)) : std::string();
      shown += "line " + std::to_string(lines_) + ": result " + std::to_string(result) +
               (meaning.empty() ? "" : ": " + meaning) + "\n";
    }
    if (show_progress_) shown += progress();
    say(shown);
    return !failed || options_.keep_going;
  }

  // The next line could not be sent: tells why. The run stops.
  void refuse(const std::string &why) {
    say(clear_progress() + program_name + ": line " + std::to_string(lines_ + 1) + " " + why +
        ": not sent\n");
    refused_ = true;
  }

  // Standard input failed after the lines so far, maybe in the middle of the next one.
  void input_failed(const std::string &why, bool inside_a_line) {
    if (lines_ == 0 && !inside_a_line)
      say(clear_progress() + program_name + ": cannot read standard input: " + why + "\n");
    else
      say(clear_progress() + program_name + ": cannot read standard input after line " +
          std::to_string(lines_) + ": " + why +
          (inside_a_line ? "; the part of the next line that was read was not sent" : "") + "\n");
    refused_ = true;
  }

  // The run stops early at the line just handled (or refused); `left` says what was not sent,
  // when anything was. The status to end with.
  int stop(const std::string &left) {
    if (!left.empty())
      say(clear_progress() + program_name + ": stopped at line " +
          std::to_string(lines_ + (refused_ ? 1 : 0)) + ": " + left + "\n");
    return finish();
  }

  // An interrupt: where it stopped, and what was left.
  void interrupted(const std::string &left) {
    const bool below_the_echo = echoing_ && !noticed_.load();  // the notice ended a line
    say(clear_progress() + (below_the_echo ? "\n" : "") + program_name + ": interrupted " +
        (lines_ == 0 ? "before line 1" : "after line " + std::to_string(lines_)) +
        (left.empty() ? "" : ": ") + left + "\n");
    finish();
  }

  // A failure inside the library's call that no catch of ours takes (on Windows a structured
  // exception, or a C++ exception that unwinds into std::terminate), from the handler that the
  // platform calls on the failing thread, maybe on the last of its stack, just before the
  // program ends: the line it was in and `why`. No allocation, no stdio. False when no line
  // was in the library's hands: the failure is not the library's.
  bool failed_in_call(const char *why) {
    const unsigned long line = in_flight_.load();
    if (line == 0) return false;
    FailureText text;
    if (progress_size_.load() > 0) text.add("\n");  // below the progress line, not into it
    text.add(program_name);
    text.add(": line ");
    text.add(line);
    text.add(": not sent: ");
    text.add(why);
    text.add("; if com_send was writing it, part of it may be on the wire\n");
    text.write();
    return true;
  }

  // The first interrupt, from the platform's handler (a signal's, or the console's on a thread
  // of its own): the line in the library's hands, if any, is finished first, which a port that
  // takes nothing may make last until its time-out; said at once, so that the wait is no
  // mystery. No allocation, no stdio.
  void interrupt_noticed() {
    const unsigned long line = in_flight_.load();
    if (line == 0) return;  // a wait for input, which ends at once
    FailureText text;
    if (progress_size_.load() > 0 || echoing_) text.add("\n");  // below, not into the line shown
    text.add(program_name);
    text.add(": interrupted: finishing line ");
    text.add(line);
    text.add("; interrupt again to stop at once (the line may then be cut short)\n");
    text.write();
    noticed_.store(true);
  }

  // The status to end with. A quiet run on a terminal leaves its progress line as a summary.
  int finish() {
    if (show_progress_ && options_.quiet && lines_ > 0)
      say(clear_progress() + progress() + "\n");
    else
      say(clear_progress());
    progress_size_.store(0);
    return failed_ == 0 && !refused_ ? 0 : 1;
  }

 private:
  // "N lines: S sent, F failed", in the last one's place: a quiet run shows no result between.
  std::string progress() {
    const unsigned long sent = lines_ - failed_;
    std::string text = std::to_string(lines_) + " line" + plural(lines_) + ": " +
                       std::to_string(sent) + " sent";
    if (failed_ > 0) text += ", " + std::to_string(failed_) + " failed";
    const bool over_the_last = progress_size_.load() > 0;
    progress_size_.store(text.size());
    return over_the_last ? "\r" + text : text;
  }
  // Overwrites the progress line with spaces: no escape codes, which not every console reads.
  std::string clear_progress() {
    const std::size_t shown = progress_size_.load();
    if (shown == 0) return std::string();
    progress_size_.store(0);
    return "\r" + std::string(shown, ' ') + "\r";
  }

  ComSend_Str_fn send_;
  const Options &options_;
  bool show_progress_;
  bool echoing_;
  std::atomic<bool> noticed_{false};  // the first interrupt's notice was written
  unsigned long lines_ = 0;  // handed to the library
  unsigned long failed_ = 0;
  bool refused_ = false;
  // Read by the exception filter, which may run on a thread of the library's.
  std::atomic<unsigned long> in_flight_{0};  // the line in the library's hands
  std::atomic<std::size_t> progress_size_{0};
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
      const long got = read_input(buffer_.data() + filled_, buffer_.size() - 1 - filled_);
      if (got == kInputFailed) return Next::failed;
      if (got == kInputInterrupted) return Next::interrupted;
      if (got == 0) at_end_ = true;
      filled_ += static_cast<std::size_t>(got);
      // An interrupt that came as the read ended: what it took is not sent, but counted.
      if (interrupted()) return Next::interrupted;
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
    const std::size_t grown = grown_buffer_size(buffer_.size(), buffer_.max_size());
    if (grown == 0) return false;
    try {
      buffer_.resize(grown);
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

// What was left when the run stopped with `input` read past its last line taken: the bytes
// read from line `first` on, not sent, when there are any, and `left`.
std::string left_of(const InputLines &input, unsigned long first, const std::string &left) {
  const std::size_t bytes = input.unsent();
  if (bytes == 0) return left;
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") + " read from line " +
         std::to_string(first) + (bytes == 1 ? " on was" : " on were") + " not sent, and " + left;
}

// An interrupt, noticed after the line in flight or in a wait for input: where it stopped and
// what was left, then the end the interrupt asks for.
[[noreturn]] void end_by_the_interrupt(Sender &sender, const std::string &left) {
  wait_for_the_interrupts_notice();
  sender.interrupted(left);
  end_interrupted();
}

Sender *running = nullptr;
bool failed_in_call(const char *why) { return running != nullptr && running->failed_in_call(why); }
void interrupt_noticed() {
  if (running != nullptr) running->interrupt_noticed();
}

int send_texts(Sender &sender, const Options &options) {
  const auto &texts = options.texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const unsigned long after = texts.size() - i - 1;
    const std::string left =
        after == 0 ? std::string()
                   : std::to_string(after) + (after == 1 ? " more line was" : " more lines were") +
                         " not sent";
    const bool go_on = sender.line(texts[i].c_str());
    if (interrupted()) end_by_the_interrupt(sender, left);
    if (!go_on) return sender.stop(left);
  }
  return sender.finish();
}

int send_input(Sender &sender) {
  static const char kRestNotRead[] = "the rest of standard input was not read";
  InputLines input;
  for (;;) {
    const char *text;
    std::size_t size;
    switch (input.next(text, size)) {
      case InputLines::Next::line: break;
      case InputLines::Next::end: return sender.finish();
      case InputLines::Next::interrupted:
        end_by_the_interrupt(sender, left_of(input, sender.lines() + 1, kRestNotRead));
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
      return sender.stop(left_of(input, sender.lines() + 2, kRestNotRead));
    }
    const bool go_on = sender.line(text);
    if (interrupted())
      end_by_the_interrupt(sender, left_of(input, sender.lines() + 1, kRestNotRead));
    if (!go_on) return sender.stop(left_of(input, sender.lines() + 1, kRestNotRead));
  }
}

}  // namespace

int main(int argc, char **argv) {
  hold_standard_streams();
  if (const char *name = std::getenv("HALVEDO_SEND_AS"); name != nullptr && *name != '\0')
    program_name = name;
  std::vector<std::string> arguments;
  std::string error;
  if (!command_line(argc, argv, arguments, error)) return usage_error(error);
  Options options;
  if (const int status = parse(arguments, options); status >= 0) return status;

  const ComSend_Str_fn send = load_com_send_str(options.library, error);
  if (send == nullptr) {
    const std::string text = std::string(program_name) + ": " + error + "\n";
    write_error_output(text.data(), text.size());
    return 2;
  }
  // No progress line among lines typed on the terminal: the echo of the next one would run
  // into it and leave it there, and each typed line's result shows already.
  const bool show_progress = stderr_is_console() && options.texts.empty() && !stdin_is_console();
  static Sender sender(send, options, show_progress, stderr_is_console() && stdin_is_console());
  running = &sender;
  watch_interrupts(interrupt_noticed);
  watch_failures(failed_in_call);
  return options.texts.empty() ? send_input(sender) : send_texts(sender, options);
}
