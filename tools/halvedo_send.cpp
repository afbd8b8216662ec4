// halvedo-send: sends lines through Halvedo, loading it as a host does.
#include <getopt.h>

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
    "of lines of standard input that are not typed there, unless standard output is one too.\n"
    "\n"
    "  --library PATH  load this build of the library instead of the " HALVEDO_SEND_LIBRARY_NAME "\n"
    "                  beside this program (also --library=PATH)\n"
    "  --code-page N   Windows only: send each TEXT, and each line typed at the console, in code\n"
    "                  page N instead of the ANSI code page (also --code-page=N); a character\n"
    "                  with no byte there is refused. Elsewhere a TEXT's bytes go out as given,\n"
    "                  and the option is refused.\n"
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
    "Lines of standard input go out as their bytes are, but for a UTF-8 byte-order mark at the\n"
    "start of a pipe or a file, which is dropped; on Windows lines typed at the console are\n"
    "converted as a TEXT is.\n"
    "A line that holds a NUL byte is not sent. Typed input ends with Ctrl-D at the start of a\n"
    "line (on Windows a line of Ctrl-Z alone).\n"
    "\n"
    "It stops at the first negative result (unless --keep-going), at a line it cannot send,\n"
    "and when interrupted (Ctrl-C, SIGTERM, SIGHUP), and says at which line; the line in\n"
    "flight is finished. A second interrupt ends it at once: the line may then be cut short.\n"
    "Exit status: 0 when every line was sent with a result of 0 or more; 1 when a result was\n"
    "negative, a line held a NUL byte or was too long to send, standard input could not be\n"
    "read or standard output written; 2 for a usage error or a library that cannot be loaded;\n"
    "interrupted, that of the interrupt (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP;\n"
    "STATUS_CONTROL_C_EXIT on Windows). On Windows an exception raised in the library's call\n"
    "ends it with a word on the line and the exception's code, such as 0xC0000017 for out of\n"
    "memory (3 for a C++ exception's abort).\n";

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

// The name it is run by, which begins its messages: its file's, or halvedo-try's, which runs
// it under its own. Set once, at the start: the exception filter writes it too.
const char *program_name = "halvedo-send";

// The last component of `path`, without a ".exe" (Windows runs a program by either).
std::string file_name(const std::string &path) {
  std::string name = path.substr(path.find_last_of("/\\") + 1);
  if (name.size() > 4) {
    std::string extension = name.substr(name.size() - 4);
    for (char &c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (extension == ".exe") name.resize(name.size() - 4);
  }
  return name;
}

int usage_error(const std::string &problem) {
  const std::string name = program_name;
  const std::string text = name + ": " + problem + "\nusage: " + name + kUsage + "Try '" + name +
                           " --help'.\n";
  write_stderr(text.data(), text.size());
  return 2;
}

// Standard output failed: said as cat says it.
int output_failed(int error) {
  const std::string why = output_error(error);  // first: on Windows the system's last error
  const std::string text =
      std::string(program_name) + ": cannot write to standard output: " + why + "\n";
  write_stderr(text.data(), text.size());
  return 1;
}

bool parse_code_page(const char *value, unsigned &code_page) {
  const std::string text = value;
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos)
    return false;
  code_page = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
  return code_page > 0;
}

// Returns -1 when the options are good, or the exit status to end with. `arguments` begins
// with the program's name.
int parse(std::vector<std::string> &arguments, Options &options) {
  enum { kLibrary = 256, kCodePage, kKeepGoing };
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},       {"quiet", no_argument, nullptr, 'q'},
      {"keep-going", no_argument, nullptr, kKeepGoing},
      {"library", required_argument, nullptr, kLibrary},
      {"code-page", required_argument, nullptr, kCodePage}, {nullptr, 0, nullptr, 0}};
  std::vector<char *> argv;
  for (std::string &argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  const int argc = static_cast<int>(arguments.size());
  const std::string no_code_page = "--code-page needs a code page number, such as 1252 or 65001";
  opterr = 0;  // its errors are said here, with the usage
  // '+': the options end at the first TEXT; ':': a missing value is told apart.
  for (int before = optind, c;
       (c = getopt_long(argc, argv.data(), "+:hq", kOptions, nullptr)) != -1; before = optind) {
    const std::string given = argv[optind - 1];
    // Short options given together are letters. glibc takes a dash among them for an unknown
    // option '-', MinGW's parser the rest for a long option by its prefix (-q-k: --keep-going).
    const std::string current = argv[before];  // the argument being read (optind moves past it)
    if (current.size() > 1 && current[0] == '-' && current[1] != '-' &&
        current.find('-', 1) != current.npos)
      return usage_error("unknown option " + current);
    switch (c) {
      case 'h':
        std::printf("usage: %s%s", program_name, kUsage);
        std::fputs(kHelp, stdout);
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) return output_failed(errno);
        return 0;
      case 'q': options.quiet = true; break;
      case kKeepGoing: options.keep_going = true; break;
      case kLibrary:
        if (*optarg == '\0') return usage_error("--library needs a path");
        if (!options.library.empty()) return usage_error("--library is given twice: name one library");
        options.library = optarg;
        break;
      case kCodePage: {
        std::string why;
        if (!parse_code_page(optarg, options.code_page))
          return usage_error(no_code_page +
                             (*optarg == '\0' ? std::string() : ", not " + std::string(optarg)));
        if (!code_page_usable(options.code_page, why)) return usage_error("--code-page: " + why);
        break;
      }
      default:  // ':' or '?': glibc's and MinGW's differ on which a value given too is
        if (optopt == 'h' || optopt == 'q' || optopt == kKeepGoing)
          return usage_error(given.substr(0, given.find('=')) + " takes no value");
        if (optopt == kLibrary) return usage_error("--library needs a path");
        if (optopt == kCodePage) return usage_error(no_code_page);
        return usage_error("unknown option " +
                           (optopt != 0 ? "-" + std::string(1, static_cast<char>(optopt)) : given));
    }
  }
  // Every TEXT is converted before anything is sent: a refused one sends nothing. It is named
  // by its place among the TEXTs and on the command line, options counted.
  for (int i = optind; i < argc; ++i) {
    std::string bytes, why;
    if (!encode_text(arguments[i], options.code_page, bytes, why))
      return usage_error("TEXT " + std::to_string(i - optind + 1) + " (argument " +
                         std::to_string(i) + "): " + why);
    options.texts.push_back(std::move(bytes));
  }
  return -1;
}

const char *plural(unsigned long count) { return count == 1 ? "" : "s"; }

// Standard error, written at once, as its call returns, as an unbuffered stream writes it (on
// Windows a long one in several pieces). Nothing is held that an ending could lose.
void say(const std::string &text) {
  if (!text.empty()) write_stderr(text.data(), text.size());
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
  void write() const { write_stderr(text_, size_); }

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
      shown = clear_progress() + "line " + std::to_string(lines_) + ": result " +
              std::to_string(result);
      if (failed) shown += reason(result);
      shown += "\n";
    }
    if (show_progress_) shown += progress();
    say(shown);
    stopped_by_failure_ = failed && !options_.keep_going;
    return !stopped_by_failure_;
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
  // when anything was. After a failure, the lines reported sent may be short of the device: a
  // result says the port took a line, which its driver may still hold when the device goes.
  // The status to end with.
  int stop(const std::string &left) {
    std::string said = left;
    if (stopped_by_failure_ && lines_ > failed_)
      said += std::string(said.empty() ? "" : "; ") + not_all_reached();
    if (!said.empty())
      say(clear_progress() + program_name + ": stopped at line " +
          std::to_string(lines_ + (refused_ ? 1 : 0)) + ": " + said + "\n");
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
  // exception), from the handler that the
  // platform calls on the failing thread, maybe on the last of its stack, just before the
  // program ends: the line it was in and `why`. No allocation, no stdio. False when no line
  // was in the library's hands: the failure is not the library's.
  bool crashed(const char *why) {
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
  void notice() {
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

  // After a negative result: ": " and the reason the api_com gives for it, with the group to
  // join where that helps, or nothing. A device's own api_com gives none (no
  // api_com_last_error), and its results mean what it says they mean: that is said once.
  std::string reason(std::int32_t result) {
    std::string text;
    gives_reasons_ = api_com_reason(text);
    if (!gives_reasons_) {
      if (no_reason_said_) return std::string();
      no_reason_said_ = true;
      return "\n" + std::string(program_name) +
             ": this api_com gives no reason for a result: what its results mean is the device's "
             "to say";
    }
    if (result == API_COM_ERROR_OPEN) text += group_hint(setting("API_COM_PORT"));
    if (text.empty()) return std::string();
    // A write that failed or timed out, and the run goes on: what a stop would say of the
    // lines before it.
    const bool written = result == API_COM_ERROR_WRITE || result == API_COM_ERROR_TIMEOUT;
    if (written && options_.keep_going && lines_ > failed_) text += "; " + not_all_reached();
    return ": " + escaped(text);
  }
  std::string not_all_reached() const {
    return std::string("the lines reported sent may not all have reached the device") +
           (gives_reasons_ ? ", unless API_COM_DRAIN=1 on a port that reports its queue" : "");
  }

  ComSend_Str_fn send_;
  const Options &options_;
  bool show_progress_;
  bool echoing_;
  std::atomic<bool> noticed_{false};  // the first interrupt's notice was written
  unsigned long lines_ = 0;  // handed to the library
  unsigned long failed_ = 0;
  bool refused_ = false;
  bool stopped_by_failure_ = false;
  bool gives_reasons_ = false;  // known once a result was negative
  bool no_reason_said_ = false;
  // Read by the exception filter, which may run on a thread of the library's.
  std::atomic<unsigned long> in_flight_{0};  // the line in the library's hands
  std::atomic<std::size_t> progress_size_{0};
};

// The longest text the library can frame: its line, 162 bytes more, is counted in 32 bits.
constexpr std::size_t kLongestLine = INT32_MAX - 162;

// Standard input, line by line, its bytes as they are. Each line is handed over as soon as its
// end has arrived: reads take what is there, and wait only when no whole line is buffered. A
// line that cannot be sent is refused as soon as that is known, its NUL byte as it is read, a
// line too long once it is, without reading the rest of it.
class InputLines {
 public:
  enum class Next { line, end, failed, interrupted, refused };

  // `marked`: the input may begin with a byte-order mark, as a pipe or a file may; typed text
  // is text (on Windows converted from characters, where ï»¿ in 1252 is those very bytes).
  explicit InputLines(bool marked)
      : buffer_(static_cast<char *>(std::malloc(size_))), bom_skipped_(!marked) {}
  ~InputLines() { std::free(buffer_); }
  InputLines(const InputLines &) = delete;
  InputLines &operator=(const InputLines &) = delete;

  // The next line without its LF or CR LF end, NUL-terminated in place, valid until the next
  // call. At the end a last line without its LF is still a line; a part of a line that a
  // failure or an interrupt cut short is not. Refused: refusal() says why.
  Next next(const char *&text, std::size_t &size) {
    if (buffer_ == nullptr) return refuse("is too long to hold in memory", filled_);
    for (;;) {
      if (skip_bom()) {
        const auto found = static_cast<const char *>(std::memchr(buffer_ + scanned_, '\n', filled_ - scanned_));
        const std::size_t end = found != nullptr ? found - buffer_ : filled_;
        if (const void *nul = std::memchr(buffer_ + scanned_, '\0', end - scanned_)) {
          const std::size_t at = static_cast<const char *>(nul) - buffer_;
          return refuse("holds a NUL byte at offset " + std::to_string(at - start_),
                        found != nullptr ? end + 1 : filled_);
        }
        if (found != nullptr) return take(end, end + 1, text, size);
        scanned_ = filled_;
        if (at_end_) return start_ < filled_ ? take(filled_, filled_, text, size) : Next::end;
      }
      if (!make_room()) {
        if (filled_ - start_ > kLongestLine + 1) return refuse("is too long to send", filled_);
        return refuse("is too long to hold in memory", filled_);
      }
      const long got = read_input(buffer_ + filled_, size_ - 1 - filled_);
      if (got == kInputFailed) return Next::failed;
      if (got == kInputInterrupted) return Next::interrupted;
      if (got == kInputRefused) return refuse(input_error(), filled_);
      if (got == 0) at_end_ = true;
      filled_ += static_cast<std::size_t>(got);
      // An interrupt that came as the read ended: what it took is not sent, but counted.
      if (interrupted()) return Next::interrupted;
    }
  }
  const std::string &refusal() const { return refusal_; }
  // Whether part of a line has been read and not handed over.
  bool mid_line() const { return start_ < filled_; }
  bool ended() const { return at_end_; }  // its end was read
  std::size_t unsent() const { return filled_ - start_; }  // bytes read after the last line taken

 private:
  Next take(std::size_t end, std::size_t next, const char *&text, std::size_t &size) {
    char *line = buffer_ + start_;
    size = end - start_;
    if (next > end && size > 0 && line[size - 1] == '\r') --size;  // CR LF; a last line has no end
    start_ = scanned_ = next;
    if (size > kLongestLine) return refuse("is too long to send", next);
    line[size] = '\0';  // the LF's place, or the spare byte after what was read
    text = line;
    return Next::line;
  }
  // The next line cannot be sent, for `why`; what was read of the lines after it begins at
  // `next`.
  Next refuse(const std::string &why, std::size_t next) {
    refusal_ = why;
    start_ = scanned_ = next;
    return Next::refused;
  }
  // A UTF-8 byte-order mark at the very start of the input (a file a Windows editor saved) is
  // no text of the first line. False while too little was read to tell.
  bool skip_bom() {
    if (bom_skipped_) return true;
    static const char kMark[] = "\xEF\xBB\xBF";
    const std::size_t size = filled_ < 3 ? filled_ : 3;
    if (std::memcmp(buffer_, kMark, size) != 0 || at_end_ || filled_ >= 3) {
      bom_skipped_ = true;
      if (filled_ >= 3 && std::memcmp(buffer_, kMark, 3) == 0) start_ = scanned_ = 3;
      return true;
    }
    return false;
  }
  // Moves the part of a line left to the front; grows the buffer for a line longer than it, up
  // to the longest line that can be sent and its CR LF. realloc, not a vector: a buffer of
  // gigabytes grows without being filled, or copied where the system can move its pages.
  bool make_room() {
    if (start_ > 0) {
      std::memmove(buffer_, buffer_ + start_, filled_ - start_);
      filled_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    }
    if (filled_ < size_ - 1) return true;
    const std::size_t grown = grown_buffer_size(size_, kLongestLine + 3);
    if (grown == 0) return false;
    char *larger = static_cast<char *>(std::realloc(buffer_, grown));
    if (larger == nullptr) return false;
    buffer_ = larger;
    size_ = grown;
    return true;
  }

  std::size_t size_ = 65536 + 1;  // a spare byte for the last NUL
  char *buffer_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // searched for LF and NUL up to here
  std::size_t filled_ = 0;
  bool at_end_ = false;
  bool bom_skipped_ = false;
  std::string refusal_;
};

// What was left when the run stopped with `input` read past its last line taken: the bytes
// read from line `first` on, not sent, when there are any, and the rest unless its end was read.
std::string leftover(const InputLines &input, unsigned long first) {
  const std::string rest = input.ended() ? "" : "the rest of standard input was not read";
  const std::size_t bytes = input.unsent();
  if (bytes == 0) return rest;
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") + " read from line " +
         std::to_string(first) + (bytes == 1 ? " on was" : " on were") + " not sent" +
         (rest.empty() ? "" : ", and " + rest);
}

// An interrupt, noticed after the line in flight or in a wait for input: where it stopped and
// what was left, then the end the interrupt asks for.
[[noreturn]] void quit(Sender &sender, const std::string &left) {
  wait_for_notice();
  sender.interrupted(left);
  end_interrupted();
}

Sender *running = nullptr;
bool crashed(const char *why) { return running != nullptr && running->crashed(why); }
void notice_interrupt() {
  if (running != nullptr) running->notice();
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
    if (interrupted()) quit(sender, left);
    if (!go_on) return sender.stop(left);
  }
  return sender.finish();
}

int send_input(Sender &sender) {
  InputLines input(!stdin_is_console());
  for (;;) {
    const char *text;
    std::size_t size;
    switch (input.next(text, size)) {
      case InputLines::Next::line: break;
      case InputLines::Next::end: return sender.finish();
      case InputLines::Next::interrupted:
        quit(sender, leftover(input, sender.lines() + 1));
      case InputLines::Next::failed:
        sender.input_failed(input_error(), input.mid_line());
        return sender.finish();
      case InputLines::Next::refused:
        sender.refuse(input.refusal());
        return sender.stop(leftover(input, sender.lines() + 2));
    }
    const bool go_on = sender.line(text);
    if (interrupted())
      quit(sender, leftover(input, sender.lines() + 1));
    if (!go_on) return sender.stop(leftover(input, sender.lines() + 1));
  }
}

}  // namespace

int main(int argc, char **argv) {
  reopen_closed_stderr();
  std::vector<std::string> arguments;
  std::string error;
  const bool read = command_line(argc, argv, arguments, error);
  static std::string name;
  if (const char *as = std::getenv("HALVEDO_SEND_AS"); as != nullptr && *as != '\0') name = as;
  else if (!arguments.empty() && !file_name(arguments[0]).empty()) name = file_name(arguments[0]);
  if (!name.empty()) program_name = name.c_str();
  if (!read) return usage_error(error);
  if (arguments.empty()) arguments.push_back(program_name);
  Options options;
  if (const int status = parse(arguments, options); status >= 0) return status;
  set_input_code_page(options.code_page);

  const ComSend_Str_fn send = load_library(options.library, error);
  if (send == nullptr) {
    const std::string text = std::string(program_name) + ": " + error + "\n";
    write_stderr(text.data(), text.size());
    return 2;
  }
  // No progress line among lines typed on the terminal: the echo of the next one would run
  // into it and leave it there, and each typed line's result shows already. Nor where standard
  // output is a terminal too: its place over the last one would be over the lines shown there.
  const bool show_progress = stderr_is_console() && options.texts.empty() && !stdin_is_console() &&
                             !stdout_is_console();
  static Sender sender(send, options, show_progress, stderr_is_console() && stdin_is_console());
  running = &sender;
  watch_interrupts(notice_interrupt);
  watch_failures(crashed);
  return options.texts.empty() ? send_input(sender) : send_texts(sender, options);
}
